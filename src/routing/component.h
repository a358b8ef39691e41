// The static routing area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"
#include "ops/rename_rank.h"

namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::routing {

// Where static routing stands among the areas told of an interface rename.
inline constexpr ops::RenameRank kRenameRank{500};

class RoutingManager;

// Makes the routing manager a participant of interface renames: the stored
// routes' interface and gateway fields follow the link's new name.
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, RoutingManager& routing);

// Builds the routing manager (table-name file, the three settings files),
// pushes the stored routes and rules into the kernel and starts the route
// notifications, the 2 s health checks and the 3 s re-check; joins the
// interface renames; binds the route, policy rule and table endpoints.
// Stop ends the background tasks; routes and rules stay installed.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::routing
