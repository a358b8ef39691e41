// System status and the host's identity as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::system {

// Builds the status reader and the identity manager (host name and time
// zone) and binds their endpoints; the status counts interfaces through the
// interfaces manager, which an earlier component offers.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::system
