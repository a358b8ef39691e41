// The interfaces area as a component of the daemon.
#pragma once

#include <memory>
#include <string>

#include "app/component.h"

namespace quenzo::network {

// Builds the interface metadata (from metadata_path, the daemon's -meta),
// the interfaces manager with its address-restore task and traffic sampler,
// the Debian files writer and the interface operations layer, in that order;
// binds the interface, role-tag, VLAN, Debian and rename endpoints.
std::unique_ptr<app::Component> NewComponent(std::string metadata_path);

}  // namespace quenzo::network
