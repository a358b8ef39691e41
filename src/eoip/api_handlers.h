// The EoIP endpoints: list, save, delete and state of the tunnels.
#pragma once

#include "api/binder.h"
#include "api/message.h"
#include "core/error.h"

namespace quenzo::eoip {

class Manager;

void HandleListEoIP(Manager& m, api::Request& r, api::Response& w);
void HandleSaveEoIP(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteEoIP(Manager& m, api::Request& r, api::Response& w);
void HandleSetEoIPState(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::eoip
