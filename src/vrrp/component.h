// The VRRP area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"
#include "ops/rename_rank.h"

namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::vrrp {

// Where VRRP stands among the areas told of an interface rename.
inline constexpr ops::RenameRank kRenameRank{400};

class Manager;

// Makes the VRRP manager a participant of interface renames: instances on
// the renamed link follow its new name, and keepalived is given the new
// configuration.
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, Manager& vrrp);

// Builds the VRRP manager (notify script, vrrp.json) and applies the stored
// instances to keepalived; joins the interface renames; binds the VRRP
// endpoints.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::vrrp
