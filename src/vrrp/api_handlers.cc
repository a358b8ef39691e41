// The VRRP endpoints. Errors are plain text (the message and a newline),
// successes JSON: the list, the instance as stored, the summary or
// {"success":true}. Each handler decodes its input and makes one call of the
// VRRP manager, which checks every value: whatever it refuses answers 500
// with its message, and then nothing was stored, written or applied.

#include "vrrp/api_handlers.h"

#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {

using api::PlainTextError;
using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteJSON;

void HandleListVRRPInstances(Manager& m, Request& r, Response& w) {
  std::vector<VRRPInstance> instances = m.List();
  // The read role sees no password: blank, its key is left out.
  if (auto session = api::GetSessionFromContext(r.Context()); session && session->role == "read") {
    for (VRRPInstance& inst : instances) {
      inst.auth_password.clear();
    }
  }
  WriteJSON(w, 200, instances);
}

void HandleSaveVRRPInstance(Manager& m, Request& r, Response& w) {
  auto inst = api::ReadBody<VRRPInstance>(r, w, {.shape = api::ErrorShape::kPlain});
  if (!inst) {
    return;
  }
  // The answer is the instance as stored: its id and the defaults filled in.
  auto saved = m.Save(std::move(*inst));
  if (!saved) {
    PlainTextError(w, api::ErrorStatus(saved.error()), saved.error().Message());
    return;
  }
  WriteJSON(w, 200, *saved);
}

void HandleDeleteVRRPInstance(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (id.empty()) {
    PlainTextError(w, 400, "missing instance ID");
    return;
  }
  if (auto done = m.Delete(id); !done) {
    PlainTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

void HandleToggleVRRPState(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (id.empty()) {
    PlainTextError(w, 400, "missing instance ID");
    return;
  }
  auto disabled = api::StateFlag(r, api::StateKey::kDisabled);
  if (!disabled) {
    PlainTextError(w, 400, disabled.error().Message());
    return;
  }
  if (auto done = m.ToggleState(id, *disabled); !done) {
    PlainTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

void HandleGetVRRPSummary(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSummary()); }

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/vrrp/instances", HandleListVRRPInstances},
      {"POST /api/vrrp/instances", HandleSaveVRRPInstance},
      {"DELETE /api/vrrp/instances/{id}", HandleDeleteVRRPInstance},
      {"POST /api/vrrp/instances/{id}/state", HandleToggleVRRPState},
      {"GET /api/vrrp/summary", HandleGetVRRPSummary},
  };
  return kRoutes;
}

}  // namespace quenzo::vrrp
