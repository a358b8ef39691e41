// The bridge endpoints as free functions over the bridge manager; the bridge
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::bridge {

class BridgeManager;

void handleBridgeSummary(BridgeManager& m, api::Request& r, api::Response& w);
void handleListBridges(BridgeManager& m, api::Request& r, api::Response& w);
void handleSaveBridge(BridgeManager& m, api::Request& r, api::Response& w);
void handleDeleteBridge(BridgeManager& m, api::Request& r, api::Response& w);
void handleSetBridgeState(BridgeManager& m, api::Request& r, api::Response& w);
void handleAddBridgeIP(BridgeManager& m, api::Request& r, api::Response& w);
void handleDeleteBridgeIP(BridgeManager& m, api::Request& r, api::Response& w);
void handleListBridgePorts(BridgeManager& m, api::Request& r, api::Response& w);
void handleSaveBridgePort(BridgeManager& m, api::Request& r, api::Response& w);
void handleDeleteBridgePort(BridgeManager& m, api::Request& r, api::Response& w);
void handleSetBridgePortState(BridgeManager& m, api::Request& r, api::Response& w);
void handleListBridgeVLANs(BridgeManager& m, api::Request& r, api::Response& w);
void handleSaveBridgeVLAN(BridgeManager& m, api::Request& r, api::Response& w);
void handleDeleteBridgeVLAN(BridgeManager& m, api::Request& r, api::Response& w);
void handleSetBridgeVLANState(BridgeManager& m, api::Request& r, api::Response& w);
void handleListBridgeHosts(BridgeManager& m, api::Request& r, api::Response& w);
void handleFlushBridgeHosts(BridgeManager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<BridgeManager>> Routes();

}  // namespace quenzo::bridge
