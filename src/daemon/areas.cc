#include "daemon/areas.h"

#include "auth/component.h"
#include "bridge/component.h"
#include "bwtest/component.h"
#include "certs/component.h"
#include "dhcp/component.h"
#include "dns/component.h"
#include "dynamicrouting/component.h"
#include "eoip/component.h"
#include "firewall/component.h"
#include "logging/component.h"
#include "network/component.h"
#include "routing/component.h"
#include "services/component.h"
#include "system/component.h"
#include "tools/component.h"
#include "vpn/component.h"
#include "vrrp/component.h"
#include "zororov/component.h"

namespace quenzo::daemon {

void AddAreas(app::Assembly& areas, const AreaOptions& options) {
  areas.Add(logging::NewComponent());
  areas.Add(network::NewComponent(options.metadata_path));   // metadata, interfaces, Debian files, interface operations
  areas.Add(vpn::NewComponent());                            // the VPN facade; its kinds load and start
  areas.Add(eoip::NewComponent());                           // EoIP tunnels start; offers their clamped links
  areas.Add(zororov::NewComponent());                        // ZoroROV tunnels start
  areas.Add(firewall::NewComponent(options.metadata_path));  // applies the rule set; GeoIP tasks start
  areas.Add(routing::NewComponent());                        // static routing: applies, starts its workers
  areas.Add(dynamicrouting::NewComponent());                 // loads or writes defaults, applies BIRD's file
  areas.Add(bridge::NewComponent());                         // loads and applies every stored bridge
  areas.Add(dhcp::NewClientComponent());                     // the sync task when its file was read
  areas.Add(dhcp::NewServerComponent());                     // its dnsmasq drop-in, restarts dnsmasq
  areas.Add(vrrp::NewComponent());                           // notify script, load, keepalived
  areas.Add(bwtest::NewComponent());                         // the bandwidth-test server, once logins can be checked
  areas.Add(tools::NewComponent());                          // the diagnostic tools; their programs end at shutdown
  areas.Add(dns::NewComponent());                            // its drop-in, resolv.conf, restarts dnsmasq
  areas.Add(auth::NewComponent(options.admin_password));     // users, sessions, the initial administrator
  areas.Add(services::NewComponent());                       // the services table and its hooks
  areas.Add(certs::NewComponent());                          // certificates: the one that can end the daemon
  areas.Add(system::NewComponent());                         // system status and identity
}

core::Result<std::vector<api::BoundRoute>> DeclaredRoutes() {
  app::Assembly areas;
  AddAreas(areas, {});
  api::Binder binder;
  if (auto bound = areas.BindAll(binder); !bound) {
    return core::Fail(bound.error());
  }
  return binder.Take();
}

}  // namespace quenzo::daemon
