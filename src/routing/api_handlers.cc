// The static route, policy rule and routing table endpoints. Errors are
// {"error":true,"message":...} objects, successes the list or a
// {"success":true,...} object. Each handler decodes its input and makes one
// call of the routing manager, which checks every value and makes every
// other decision: a value it refuses answers 400 naming the field, an id
// that names nothing 404, a failure of the host 500, each with its message,
// and then nothing was stored, written or applied.

#include "routing/api_handlers.h"

#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "routing/routing_manager.h"

namespace quenzo::routing {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

void HandleListRoutes(RoutingManager& m, Request&, Response& w) {
  // A full Internet table is a million entries: the listing writes its
  // answer from its compact form instead of a record per entry.
  std::string body = m.SnapshotRoutes().ToJSON();
  w.headers.Remove("Content-Length");
  api::SetHeader(w, "Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(body);
}

void HandleSaveRoute(RoutingManager& m, Request& r, Response& w) {
  auto route = api::ReadBody<RouteItem>(r, w);
  if (!route) {
    return;
  }
  // The id the route is stored under: a new one for a route sent without
  // id or with a listed kernel route's id.
  auto id = m.SaveRoute(std::move(*route));
  if (!id) {
    WriteError(w, api::ErrorStatus(id.error()), id.error().Message());
    return;
  }
  // A route the kernel refused stays stored (and is installed once the
  // kernel takes it); the answer says so instead of passing for installed.
  if (auto refused = m.RouteInstallError(*id)) {
    WriteJSON(w, 200, SuccessBody({{"id", *id}, {"install_error", *refused}}));
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", *id}}));
}

void HandleDeleteRoute(RoutingManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&m](std::string_view id) { return m.DeleteRoute(id); });
}

void HandleSetRouteState(RoutingManager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, {}, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetRouteState(id, disabled); });
}

void HandleListPolicyRules(RoutingManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListPolicyRules()); }

void HandleSavePolicyRule(RoutingManager& m, Request& r, Response& w) {
  auto rule = api::ReadBody<PolicyRuleItem>(r, w);
  if (!rule) {
    return;
  }
  auto id = m.SavePolicyRule(std::move(*rule));
  if (!id) {
    WriteError(w, api::ErrorStatus(id.error()), id.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", *id}}));
}

void HandleDeletePolicyRule(RoutingManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&m](std::string_view id) { return m.DeletePolicyRule(id); });
}

void HandleListRoutingTables(RoutingManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListTables()); }

void HandleSaveRoutingTable(RoutingManager& m, Request& r, Response& w) {
  auto table = api::ReadBody<RoutingTableItem>(r, w, {.unread = "table name is required"});
  if (!table) {
    return;
  }
  if (table->name.empty()) {
    WriteError(w, 400, "table name is required");
    return;
  }
  std::string name = table->name;
  if (auto done = m.SaveTable(std::move(*table)); !done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"name", name}}));
}

std::span<const api::RouteRow<RoutingManager>> Routes() {
  static constexpr api::RouteRow<RoutingManager> kRoutes[] = {
      {"GET /api/routes", HandleListRoutes},
      {"POST /api/routes", HandleSaveRoute},
      {"DELETE /api/routes/{id}", HandleDeleteRoute},
      {"POST /api/routes/{id}/state", HandleSetRouteState},
      {"GET /api/routing/rules", HandleListPolicyRules},
      {"POST /api/routing/rules", HandleSavePolicyRule},
      {"DELETE /api/routing/rules/{id}", HandleDeletePolicyRule},
      {"GET /api/routing/tables", HandleListRoutingTables},
      {"POST /api/routing/tables", HandleSaveRoutingTable},
  };
  return kRoutes;
}

}  // namespace quenzo::routing
