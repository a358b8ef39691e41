// The ZoroROV area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::zororov {

// Builds the ZoroROV manager and starts the enabled tunnels; offers it;
// binds the ZoroROV endpoints; Stop ends every tunnel's datapath.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::zororov
