// The API routes the daemon's areas declare, as the daemon serves them,
// taken without building any area: the areas are added as the daemon adds
// them and only bound, so no handler runs (they reach managers that do not
// exist). For the checks of the route table and the route benchmarks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "api/binder.h"
#include "app/assembly_access.h"
#include "app/component.h"
#include "core/error.h"
#include "daemon/areas.h"

namespace quenzo::daemon {

// Every route, bound as the daemon binds them (AddAreas, BindAll).
inline core::Result<std::vector<api::BoundRoute>> DeclaredRoutes() {
  app::Assembly areas;
  AddAreas(areas, {});
  api::Binder binder;
  if (auto bound = areas.BindAll(binder); !bound) {
    return core::Fail(bound.error());
  }
  return binder.Take();
}

// The routes of one area: its folder's name under src/ ("dhcp") and the
// routes its components declare.
struct AreaRoutes {
  std::string area;
  std::vector<api::BoundRoute> routes;
};

// The area a component belongs to: the module namespace its type is declared
// in ("quenzo::dhcp::ServerComponent" is the DHCP area's), which is also its
// folder under src/ and tests/.
inline std::string AreaOf(const app::Component& component) {
  const std::string type = app::TypeName(typeid(component));
  std::string_view name = type;
  constexpr std::string_view kRoot = "quenzo::";
  if (name.starts_with(kRoot)) {
    name.remove_prefix(kRoot.size());
  }
  return std::string(name.substr(0, name.find("::")));
}

// DeclaredRoutes, grouped by area, the areas in name order. Each area's
// components are bound on their own: a pattern two areas declare is the
// whole table's check (DeclaredRoutes), not this one's.
inline core::Result<std::vector<AreaRoutes>> DeclaredRoutesByArea() {
  app::Assembly areas;
  AddAreas(areas, {});
  std::map<std::string, std::vector<api::BoundRoute>> by_area;
  for (const auto& component : app::AssemblyTestAccess::Components(areas)) {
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
