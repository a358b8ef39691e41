// The dynamic routing area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::dynamicrouting {

// Builds the dynamic routing manager, which loads dynamic.json (or writes
// the defaults) and installs and loads the routing daemon's configuration;
// offers it to later components and binds the BGP, OSPF and routing filter
// endpoints. The area keeps no task, so there is nothing to stop. Interface
// renames do not reach it: OSPF templates keep the names they were given.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::dynamicrouting
