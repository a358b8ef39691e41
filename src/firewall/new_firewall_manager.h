// The firewall as the daemon builds it: the GeoIP country manager first (its
// start-up task and refresh timer start at once and may run beside the
// firewall's first apply), then the firewall manager that owns it and
// reaches it through GeoIP().
//
//   auto firewall = firewall::NewFirewallManager();   // settings of the environment
//   firewall->GeoIP()->ListCountries();
#pragma once

#include <memory>

#include "firewall/firewall_manager.h"
#include "firewall/geoip_manager.h"

namespace quenzo::firewall {

// options.geoip is replaced by the new GeoIP manager.
std::unique_ptr<FirewallManager> NewFirewallManager(host::CommandRunner& runner = host::DefaultRunner(),
                                                    FirewallOptions options = {},
                                                    GeoIPOptions geoip = GeoIPOptions::FromEnvironment());

}  // namespace quenzo::firewall
