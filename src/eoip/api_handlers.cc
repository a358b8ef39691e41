// The EoIP endpoints. Errors are {"error":true,"message":...}; successes the
// list itself or {"success":true,...} with the tunnel's id (and name or
// flag). A body that does not decode answers 400 "invalid request body"; a
// value the manager refuses (ErrorKind::kInvalid, the message naming the key)
// answers 400 and nothing was stored; every other failure 500 with the
// manager's text. The state route reads its body leniently: a missing or
// unreadable body means "disabled": false.

#include "eoip/api_handlers.h"

#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "eoip/manager.h"

namespace quenzo::eoip {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::writeError;
using api::writeJSON;

namespace {

void WriteFailure(Response& w, const core::Error& e) {
  writeError(w, e.Kind() == core::ErrorKind::kInvalid ? 400 : 500, e.Message());
}

}  // namespace

void handleListEoIP(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.List()); }

void handleSaveEoIP(Manager& m, Request& r, Response& w) {
  auto inst = core::json::Decode<EoIPInstance>(r.body);
  if (!inst) {
    writeError(w, 400, "invalid request body");
    return;
  }
  if (auto saved = m.Save(*inst); !saved) {
    WriteFailure(w, saved.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", inst->id}, {"name", inst->name}}));
}

void handleDeleteEoIP(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (auto done = m.Delete(id); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void handleSetEoIPState(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  const bool disabled = api::DisabledFlag(r);
  if (auto done = m.SetState(id, disabled); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"disabled", disabled}, {"id", id}}));
}

core::Result<void> BindRoutes(api::Binder& binder, Manager& m) {
  static constexpr api::Binder::Row<Manager> kRows[] = {
      {"handleListEoIP", handleListEoIP},
      {"handleSaveEoIP", handleSaveEoIP},
      {"handleDeleteEoIP", handleDeleteEoIP},
      {"handleSetEoIPState", handleSetEoIPState},
  };
  return binder.BindAll<Manager>(m, kRows);
}

}  // namespace quenzo::eoip
