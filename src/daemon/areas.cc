#include "daemon/areas.h"

// Every area's component.h (generated from the folders of src/).
#include "daemon/area_components.h"

namespace quenzo::daemon {

// One line per area, in build order (areas.h says why the order matters;
// the comments say what each area does to the host as it is built).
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
  areas.Add(services::NewComponent(options.http_addr));      // the services table and its hooks
  areas.Add(certs::NewComponent());                          // certificates: the one that can end the daemon
  areas.Add(system::NewComponent());                         // system status and identity
}

}  // namespace quenzo::daemon
