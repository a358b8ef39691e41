// The bandwidth test as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::bwtest {

// Builds the bandwidth-test manager (bwtest.json) and binds its endpoints;
// once every area is built it gives the server the users manager's login
// (with its throttle) for tests that are not anonymous and starts it when
// enabled; at shutdown it ends a running test and stops the server.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::bwtest
