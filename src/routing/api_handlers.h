// The static route, policy rule and routing table endpoints as free
// functions over the routing manager; the static routing component binds
// them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::routing {

class RoutingManager;

void HandleListRoutes(RoutingManager& m, api::Request& r, api::Response& w);
void HandleSaveRoute(RoutingManager& m, api::Request& r, api::Response& w);
void HandleDeleteRoute(RoutingManager& m, api::Request& r, api::Response& w);
void HandleSetRouteState(RoutingManager& m, api::Request& r, api::Response& w);
void HandleListPolicyRules(RoutingManager& m, api::Request& r, api::Response& w);
void HandleSavePolicyRule(RoutingManager& m, api::Request& r, api::Response& w);
void HandleDeletePolicyRule(RoutingManager& m, api::Request& r, api::Response& w);
void HandleListRoutingTables(RoutingManager& m, api::Request& r, api::Response& w);
void HandleSaveRoutingTable(RoutingManager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<RoutingManager>> Routes();

}  // namespace quenzo::routing
