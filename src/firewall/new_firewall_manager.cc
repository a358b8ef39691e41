/*
 * Builds the GeoIP manager first and puts it into the options, which then move into the firewall
 * manager; both get the same runner.
 */
#include "firewall/new_firewall_manager.h"

#include <utility>

namespace quenzo::firewall {

std::unique_ptr<FirewallManager> NewFirewallManager(host::CommandRunner& runner, FirewallOptions options,
                                                    GeoIPOptions geoip) {
  options.geoip = std::make_shared<GeoIPManager>(runner, std::move(geoip));
  return std::make_unique<FirewallManager>(runner, std::move(options));
}

}  // namespace quenzo::firewall
