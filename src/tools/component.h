// The diagnostic tools as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::tools {

// Builds the tools manager and binds the ping, traceroute, DNS lookup, port
// probe and MTR endpoints; at shutdown every program still running ends.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::tools
