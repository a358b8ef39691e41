// The EoIP endpoints. Errors are {"error":true,"message":...}; successes the
// list itself or {"success":true,...} with the tunnel's id (and name or
// flag). A body that does not decode answers 400 "invalid request body"; a
// value the manager refuses (ErrorKind::kInvalid, the message naming the key)
// answers 400 and nothing was stored, an id that names nothing 404; every
// other failure 500 with the manager's text. The state route's missing body
// means "disabled": false; one that is there must decode (400 otherwise).

#include "eoip/api_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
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
  const std::string id(r.PathValue("id"));
  if (auto done = m.Delete(id); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", id}}));
}

void HandleSetEoIPState(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  const auto flag = api::StateFlag(r, api::StateKey::kDisabled);
  if (!flag) {
    WriteError(w, 400, flag.error().Message());
    return;
  }
  const bool disabled = *flag;
  if (auto done = m.SetState(id, disabled); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"disabled", disabled}, {"id", id}}));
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
