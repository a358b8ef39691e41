#include "daemon/areas.h"

#include <map>
#include <string_view>
#include <typeinfo>
#include <utility>

// Every area's component.h (generated from the folders of src/).
#include "daemon/area_components.h"

namespace quenzo::daemon {

std::string AreaOf(const app::Component& component) {
  const std::string type = app::TypeName(typeid(component));
  std::string_view name = type;
  constexpr std::string_view kRoot = "quenzo::";
  if (name.starts_with(kRoot)) {
    name.remove_prefix(kRoot.size());
  }
  return std::string(name.substr(0, name.find("::")));
}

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

core::Result<std::vector<api::BoundRoute>> DeclaredRoutes() {
  app::Assembly areas;
  AddAreas(areas, {});
  api::Binder binder;
  if (auto bound = areas.BindAll(binder); !bound) {
    return core::Fail(bound.error());
  }
  return binder.Take();
}

core::Result<std::vector<AreaRoutes>> DeclaredRoutesByArea() {
  app::Assembly areas;
  AddAreas(areas, {});
  std::map<std::string, std::vector<api::BoundRoute>> by_area;
  for (const auto& component : areas.components()) {
    api::Binder binder;
    if (auto bound = component->Bind(binder); !bound) {
      return core::Fail(core::Errorf("%s: %w", component->Name(), bound.error()));
    }
    std::vector<api::BoundRoute>& routes = by_area[AreaOf(*component)];
    for (api::BoundRoute& route : binder.Take()) {
      routes.push_back(std::move(route));
    }
  }
  std::vector<AreaRoutes> out;
  for (auto& [area, routes] : by_area) {
    out.push_back({area, std::move(routes)});
  }
  return out;
}

}  // namespace quenzo::daemon
