// The log listing as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::logging {

// Offers the process's log store and binds the log listing endpoint.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::logging
