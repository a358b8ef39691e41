// The VRRP endpoints as free functions over the VRRP manager; the VRRP
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::vrrp {

class Manager;

void HandleListVRRPInstances(Manager& m, api::Request& r, api::Response& w);
void HandleSaveVRRPInstance(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteVRRPInstance(Manager& m, api::Request& r, api::Response& w);
void HandleToggleVRRPState(Manager& m, api::Request& r, api::Response& w);
void HandleGetVRRPSummary(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::vrrp
