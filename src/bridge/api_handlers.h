// The bridge endpoints as free functions over the bridge manager; the bridge
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::bridge {

// Declares one function per bridge endpoint: the summary, bridges and their addresses, ports, VLAN
// entries and forwarding-table hosts. Each works on the manager it is handed by reference, with
// the request to read and the response to fill. Routes() hands out the table that ties them to
// requests, as a read-only span that does not own its rows. The forward declaration is enough
// because the signatures name the manager only by reference or as a template argument.
class BridgeManager;

// These functions return nothing, so a new endpoint has to report its failures through w as well
// as its results.
void HandleBridgeSummary(BridgeManager& m, api::Request& r, api::Response& w);
void HandleListBridges(BridgeManager& m, api::Request& r, api::Response& w);
void HandleSaveBridge(BridgeManager& m, api::Request& r, api::Response& w);
void HandleDeleteBridge(BridgeManager& m, api::Request& r, api::Response& w);
void HandleSetBridgeState(BridgeManager& m, api::Request& r, api::Response& w);
void HandleAddBridgeIP(BridgeManager& m, api::Request& r, api::Response& w);
void HandleDeleteBridgeIP(BridgeManager& m, api::Request& r, api::Response& w);
void HandleListBridgePorts(BridgeManager& m, api::Request& r, api::Response& w);
void HandleSaveBridgePort(BridgeManager& m, api::Request& r, api::Response& w);
void HandleDeleteBridgePort(BridgeManager& m, api::Request& r, api::Response& w);
void HandleSetBridgePortState(BridgeManager& m, api::Request& r, api::Response& w);
void HandleListBridgeVLANs(BridgeManager& m, api::Request& r, api::Response& w);
void HandleSaveBridgeVLAN(BridgeManager& m, api::Request& r, api::Response& w);
void HandleDeleteBridgeVLAN(BridgeManager& m, api::Request& r, api::Response& w);
void HandleSetBridgeVLANState(BridgeManager& m, api::Request& r, api::Response& w);
void HandleListBridgeHosts(BridgeManager& m, api::Request& r, api::Response& w);
void HandleFlushBridgeHosts(BridgeManager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<BridgeManager>> Routes();

}  // namespace quenzo::bridge
