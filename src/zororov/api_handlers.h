// The ZoroROV endpoints: tunnels with their live figures, the totals, a new
// pre-shared key, save, delete, state, start and stop.
#pragma once

#include "api/binder.h"
#include "api/message.h"
#include "core/error.h"

namespace quenzo::zororov {

class Manager;

void HandleListZoroROVTunnels(Manager& m, api::Request& r, api::Response& w);
void HandleGetZoroROVStats(Manager& m, api::Request& r, api::Response& w);
void HandleGenerateZoroROVKey(Manager& m, api::Request& r, api::Response& w);
void HandleSaveZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);
void HandleSetZoroROVTunnelState(Manager& m, api::Request& r, api::Response& w);
void HandleStartZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);
void HandleStopZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::zororov
