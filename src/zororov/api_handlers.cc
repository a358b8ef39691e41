// The ZoroROV endpoints. Errors are plain text (the message and a newline);
// successes JSON: the list, the totals, the tunnel as stored, {"key":...} or
// {"success":true}. A save body that does not decode answers 400 "invalid
// request body", a state body 400 "invalid JSON"; a value the manager refuses
// (ErrorKind::kInvalid, the message naming the key) answers 400 and nothing
// was stored, an id that names nothing 404, a conflict 409; every other
// failure 500 with the manager's text. The read role
// sees every pre-shared key as an empty text.

#include "zororov/api_handlers.h"

#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "zororov/manager.h"

namespace quenzo::zororov {

using api::PlainTextError;
using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteJSON;

namespace {

void WriteFailure(Response& w, const core::Error& e) { PlainTextError(w, api::ErrorStatus(e), e.Message()); }

// Plain-text errors, {"success":true} alone.
constexpr api::RecordAnswers kTunnels{
    .shape = api::ErrorShape::kPlain, .missing = "missing tunnel ID", .success = &api::BareSuccess};

// The {id} of the path, or an answer of 400 "missing tunnel ID".
std::optional<std::string> TunnelID(Request& r, Response& w) {
  std::string id(r.PathValue("id"));
  if (id.empty()) {
    PlainTextError(w, 400, "missing tunnel ID");
    return std::nullopt;
  }
  return id;
}

}  // namespace

void HandleListZoroROVTunnels(Manager& m, Request& r, Response& w) {
  std::vector<TunnelInstance> list = m.List();
  if (auto session = api::GetSessionFromContext(r.Context()); session && session->role == "read") {
    for (TunnelInstance& t : list) {
      t.psk.clear();
    }
  }
  WriteJSON(w, 200, list);
}

void HandleGetZoroROVStats(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSummaryStats()); }

void HandleGenerateZoroROVKey(Manager&, Request&, Response& w) {
  auto key = GenerateSecureKey();
  if (!key) {
    PlainTextError(w, 500, key.error().Message());
    return;
  }
  WriteJSON(w, 200, api::SortedObject({{"key", *key}}));
}

void HandleSaveZoroROVTunnel(Manager& m, Request& r, Response& w) {
  auto t = api::ReadBody<TunnelInstance>(r, w, {.shape = api::ErrorShape::kPlain});
  if (!t) {
    return;
  }
  auto saved = m.Save(std::move(*t));
  if (!saved) {
    WriteFailure(w, saved.error());
    return;
  }
  WriteJSON(w, 200, *saved);
}

void HandleDeleteZoroROVTunnel(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, kTunnels, [&m](std::string_view id) { return m.Delete(id); });
}

void HandleSetZoroROVTunnelState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, kTunnels, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.ToggleState(id, disabled); });
}

void HandleStartZoroROVTunnel(Manager& m, Request& r, Response& w) {
  auto id = TunnelID(r, w);
  if (!id) {
    return;
  }
  if (auto done = m.StartTunnel(*id); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

void HandleStopZoroROVTunnel(Manager& m, Request& r, Response& w) {
  auto id = TunnelID(r, w);
  if (!id) {
    return;
  }
  if (auto done = m.StopTunnel(*id); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/vpn/zororov/tunnels", HandleListZoroROVTunnels},
      {"GET /api/vpn/zororov/stats", HandleGetZoroROVStats},
      {"GET /api/vpn/zororov/genkey", HandleGenerateZoroROVKey},
      {"POST /api/vpn/zororov/tunnels", HandleSaveZoroROVTunnel},
      {"DELETE /api/vpn/zororov/tunnels/{id}", HandleDeleteZoroROVTunnel},
      {"POST /api/vpn/zororov/tunnels/{id}/state", HandleSetZoroROVTunnelState},
      {"POST /api/vpn/zororov/tunnels/{id}/start", HandleStartZoroROVTunnel},
      {"POST /api/vpn/zororov/tunnels/{id}/stop", HandleStopZoroROVTunnel},
  };
  return kRoutes;
}

}  // namespace quenzo::zororov
