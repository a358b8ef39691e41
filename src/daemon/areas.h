// The daemon's areas: one component each (two for DHCP), in the order they
// are built.
#pragma once

#include <string>
#include <vector>

#include "api/binder.h"
#include "app/component.h"
#include "auth/users.h"
#include "core/error.h"

namespace quenzo::daemon {

struct AreaOptions {
  std::string metadata_path;                 // the interfaces' and firewall's metadata file
  auth::AdminPasswordSource admin_password;  // asked only when the default administrator is created
  // Where the HTTP listener is, as shown ("0.0.0.0:8080"): the www service's
  // own port is not that listener's, and its listings say where it is.
  std::string http_addr{};
};

// Adds every area to the assembly, in build order. Most areas apply their
// stored state to the host as they are built, so the order decides what the
// host looks like after start; shutdown stops them in reverse order.
void AddAreas(app::Assembly& areas, const AreaOptions& options);

// The area a component belongs to: the module namespace its type is declared
// in ("quenzo::dhcp::ServerComponent" is the DHCP area's), which is also its
// folder under src/ and tests/.
std::string AreaOf(const app::Component& component);

// The API routes every area declares, as the daemon serves them, taken
// without building any area: the handlers reach managers that do not exist
// and must not run. For the checks of the route table.
core::Result<std::vector<api::BoundRoute>> DeclaredRoutes();

// The routes of one area: its folder's name under src/ ("dhcp") and the
// routes its components declare.
struct AreaRoutes {
  std::string area;
  std::vector<api::BoundRoute> routes;
};

// DeclaredRoutes, grouped by area, the areas in name order. Each area's
// components are bound on their own: a pattern two areas declare is the
// whole table's check (DeclaredRoutes), not this one's.
core::Result<std::vector<AreaRoutes>> DeclaredRoutesByArea();

}  // namespace quenzo::daemon
