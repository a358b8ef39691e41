// The management services area as a component of the daemon.
#pragma once

#include <memory>
#include <string>

#include "app/component.h"

namespace quenzo::services {

// Builds the services manager (the built-in table, then services.json) and
// binds the service endpoints. The listeners register their hooks with the
// manager; stopping the component stops the hooks, so that no hook restarts
// a listener while the daemon shuts down. http_addr is where the HTTP
// listener is (empty: not known), shown beside the www service's port.
std::unique_ptr<app::Component> NewComponent(std::string http_addr = {});

}  // namespace quenzo::services
