// The VRRP endpoints as free functions over the VRRP manager; the VRRP
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::vrrp {

class Manager;

void handleListVRRPInstances(Manager& m, api::Request& r, api::Response& w);
void handleSaveVRRPInstance(Manager& m, api::Request& r, api::Response& w);
void handleDeleteVRRPInstance(Manager& m, api::Request& r, api::Response& w);
void handleToggleVRRPState(Manager& m, api::Request& r, api::Response& w);
void handleGetVRRPSummary(Manager& m, api::Request& r, api::Response& w);

// Binds every handler above to its route.
core::Result<void> BindRoutes(api::Binder& binder, Manager& m);

}  // namespace quenzo::vrrp
