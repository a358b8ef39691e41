// The static route, policy rule and routing table endpoints as free
// functions over the routing manager; the static routing component binds
// them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::routing {

class RoutingManager;

void handleListRoutes(RoutingManager& m, api::Request& r, api::Response& w);
void handleSaveRoute(RoutingManager& m, api::Request& r, api::Response& w);
void handleDeleteRoute(RoutingManager& m, api::Request& r, api::Response& w);
void handleSetRouteState(RoutingManager& m, api::Request& r, api::Response& w);
void handleListPolicyRules(RoutingManager& m, api::Request& r, api::Response& w);
void handleSavePolicyRule(RoutingManager& m, api::Request& r, api::Response& w);
void handleDeletePolicyRule(RoutingManager& m, api::Request& r, api::Response& w);
void handleListRoutingTables(RoutingManager& m, api::Request& r, api::Response& w);
void handleSaveRoutingTable(RoutingManager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<RoutingManager>> Routes();

}  // namespace quenzo::routing
