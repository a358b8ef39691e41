// The bridges area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"
#include "ops/rename_rank.h"

namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::bridge {

// Where the bridges stand among the areas told of an interface rename.
inline constexpr ops::RenameRank kRenameRank{100};

class BridgeManager;

// Makes the bridge manager a participant of the interface operations: an
// address added to or removed from a bridge's link is kept in the bridge's
// settings too, and a rename reaches its ports and members.
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, BridgeManager& bridges);

// Builds the bridge manager, which loads and applies every stored bridge;
// joins the interface address changes (a bridge keeps its own addresses) and
// renames; binds the bridge endpoints.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::bridge
