// The ZoroROV endpoints: tunnels with their live figures, the totals, a new
// pre-shared key, save, delete, state, start and stop.
#pragma once

#include "api/binder.h"
#include "api/message.h"
#include "core/error.h"

namespace quenzo::zororov {

class Manager;

void handleListZoroROVTunnels(Manager& m, api::Request& r, api::Response& w);
void handleGetZoroROVStats(Manager& m, api::Request& r, api::Response& w);
void handleGenerateZoroROVKey(Manager& m, api::Request& r, api::Response& w);
void handleSaveZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);
void handleDeleteZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);
void handleSetZoroROVTunnelState(Manager& m, api::Request& r, api::Response& w);
void handleStartZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);
void handleStopZoroROVTunnel(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::zororov
