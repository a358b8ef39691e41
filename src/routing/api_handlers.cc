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
#include "routing/routing_manager.h"

namespace quenzo::routing {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::writeError;
using api::writeJSON;

void handleListRoutes(RoutingManager& m, Request&, Response& w) {
  // A full Internet table is a million entries: the listing writes its
  // answer from its compact form instead of a record per entry.
  std::string body = m.SnapshotRoutes().ToJSON();
  w.headers.Remove("Content-Length");
  api::SetHeader(w, "Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(body);
}

void handleSaveRoute(RoutingManager& m, Request& r, Response& w) {
  auto route = core::json::DecodeBody<RouteItem>(r.body);
  if (!route) {
    writeError(w, 400, api::BodyRefusal(route.error()));
    return;
  }
  // The id the route is stored under: a new one for a route sent without
  // id or with a listed kernel route's id.
  auto id = m.SaveRoute(std::move(*route));
  if (!id) {
    writeError(w, api::ErrorStatus(id.error()), id.error().Message());
    return;
  }
  // A route the kernel refused stays stored (and is installed once the
  // kernel takes it); the answer says so instead of passing for installed.
  if (auto refused = m.RouteInstallError(*id)) {
    writeJSON(w, 200, SuccessBody({{"id", *id}, {"install_error", *refused}}));
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", *id}}));
}

void handleDeleteRoute(RoutingManager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (auto done = m.DeleteRoute(id); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void handleSetRouteState(RoutingManager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  // An empty body enables the route; one that does not decode is refused.
  const std::optional<bool> flag = api::DisabledFlag(r);
  if (!flag) {
    writeError(w, 400, "invalid request body");
    return;
  }
  const bool disabled = *flag;
  if (auto done = m.SetRouteState(id, disabled); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"disabled", disabled}, {"id", id}}));
}

void handleListPolicyRules(RoutingManager& m, Request&, Response& w) { writeJSON(w, 200, m.ListPolicyRules()); }

void handleSavePolicyRule(RoutingManager& m, Request& r, Response& w) {
  auto rule = core::json::DecodeBody<PolicyRuleItem>(r.body);
  if (!rule) {
    writeError(w, 400, api::BodyRefusal(rule.error()));
    return;
  }
  auto id = m.SavePolicyRule(std::move(*rule));
  if (!id) {
    writeError(w, api::ErrorStatus(id.error()), id.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", *id}}));
}

void handleDeletePolicyRule(RoutingManager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (auto done = m.DeletePolicyRule(id); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void handleListRoutingTables(RoutingManager& m, Request&, Response& w) { writeJSON(w, 200, m.ListTables()); }

void handleSaveRoutingTable(RoutingManager& m, Request& r, Response& w) {
  auto table = core::json::DecodeBody<RoutingTableItem>(r.body);
  if (!table) {
    writeError(w, 400, api::BodyRefusal(table.error(), "invalid request body", "table name is required"));
    return;
  }
  if (table->name.empty()) {
    writeError(w, 400, "table name is required");
    return;
  }
  std::string name = table->name;
  if (auto done = m.SaveTable(std::move(*table)); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"name", name}}));
}

std::span<const api::RouteRow<RoutingManager>> Routes() {
  static constexpr api::RouteRow<RoutingManager> kRoutes[] = {
      {"GET /api/routes", handleListRoutes},
      {"POST /api/routes", handleSaveRoute},
      {"DELETE /api/routes/{id}", handleDeleteRoute},
      {"POST /api/routes/{id}/state", handleSetRouteState},
      {"GET /api/routing/rules", handleListPolicyRules},
      {"POST /api/routing/rules", handleSavePolicyRule},
      {"DELETE /api/routing/rules/{id}", handleDeletePolicyRule},
      {"GET /api/routing/tables", handleListRoutingTables},
      {"POST /api/routing/tables", handleSaveRoutingTable},
  };
  return kRoutes;
}

}  // namespace quenzo::routing
