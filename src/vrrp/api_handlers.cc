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
#include "api/record_routes.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {

using api::PlainTextError;
using api::Request;
using api::Response;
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

// Plain-text errors, {"success":true} alone.
constexpr api::RecordAnswers kInstances{
    .shape = api::ErrorShape::kPlain, .missing = "missing instance ID", .success = &api::BareSuccess};

void HandleDeleteVRRPInstance(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, kInstances, [&m](std::string_view id) { return m.Delete(id); });
}

void HandleToggleVRRPState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, kInstances, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.ToggleState(id, disabled); });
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
