// The EoIP endpoints. Errors are {"error":true,"message":...}; successes the
// list itself or {"success":true,...} with the tunnel's id (and name or
// flag). A body that does not decode answers 400 "invalid request body"; a
// value the manager refuses (ErrorKind::kInvalid, the message naming the key)
// answers 400 and nothing was stored, an id that names nothing 404; every
// other failure 500 with the manager's text. The state route's body must
// give its flag (400 otherwise).

#include "eoip/api_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "eoip/manager.h"

namespace quenzo::eoip {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

void WriteFailure(Response& w, const core::Error& e) { WriteError(w, api::ErrorStatus(e), e.Message()); }

}  // namespace

void HandleListEoIP(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.List()); }

void HandleSaveEoIP(Manager& m, Request& r, Response& w) {
  auto inst = api::ReadBody<EoIPInstance>(r, w);
  if (!inst) {
    return;
  }
  if (auto saved = m.Save(*inst); !saved) {
    WriteFailure(w, saved.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", inst->id}, {"name", inst->name}}));
}

void HandleDeleteEoIP(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&m](std::string_view id) { return m.Delete(id); });
}

void HandleSetEoIPState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, {}, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetState(id, disabled); });
}

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/vpn/eoip", HandleListEoIP},
      {"POST /api/vpn/eoip", HandleSaveEoIP},
      {"DELETE /api/vpn/eoip/{id}", HandleDeleteEoIP},
      {"POST /api/vpn/eoip/{id}/state", HandleSetEoIPState},
  };
  return kRoutes;
}

}  // namespace quenzo::eoip
