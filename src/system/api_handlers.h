// System status and the host name and time zone as free functions; the system
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::network {
class Manager;
}

namespace quenzo::system {

class StatusReader;
class IdentityManager;

// What the system endpoints use.
struct SystemEndpoints {
  StatusReader& status;
  // The interface counts of the status come from its listing.
  network::Manager& interfaces;
  IdentityManager& identity;
};

void HandleSystemStatus(SystemEndpoints& m, api::Request& r, api::Response& w);
void HandleGetSystemSettings(SystemEndpoints& m, api::Request& r, api::Response& w);
void HandleSaveSystemSettings(SystemEndpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<SystemEndpoints>> Routes();

}  // namespace quenzo::system
