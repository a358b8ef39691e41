// System status, and the host name and time zone, which the identity manager
// reads and changes on the host.
#include "system/api_handlers.h"

#include "api/answer.h"
#include "api/bodies.h"
#include "network/interfaces.h"
#include "system/identity.h"
#include "system/status.h"

namespace quenzo::system {

using api::Request;
using api::Response;
using api::SortedObject;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

void HandleSystemStatus(SystemEndpoints& m, Request&, Response& w) {
  SystemStatus status = m.status.GetStatus();
  // The counts change only with the picture of the links: kept with it, so
  // the status neither builds nor walks the interface listing (whose
  // traffic counters move every second). A failing picture leaves them 0.
  if (auto counts = m.interfaces.CountInterfaces(); counts) {
    status.total_ifaces = counts->total;
    status.up_ifaces = counts->up;
    status.down_ifaces = counts->down;
    status.vlan_ifaces = counts->vlan;
  }
  WriteJSON(w, 200, status);
}

void HandleGetSystemSettings(SystemEndpoints& m, Request&, Response& w) {
  const SystemSettings now = m.identity.GetSettings();
  WriteJSON(w, 200, SortedObject({{"hostname", now.hostname}, {"timezone", now.timezone}}));
}

void HandleSaveSystemSettings(SystemEndpoints& m, Request& r, Response& w) {
  auto body = api::ReadBody<SystemSettings>(r, w);
  if (!body) {
    return;
  }
  // Both values are checked before anything changes; the answer tells what
  // the host has afterwards, so a setting that did not take effect shows.
  auto after = m.identity.Save(*body);
  if (!after) {
    WriteError(w, after.error().Is(core::ErrorKind::kInvalid) ? 400 : 500, after.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"hostname", after->hostname}, {"timezone", after->timezone}}));
}

std::span<const api::RouteRow<SystemEndpoints>> Routes() {
  static constexpr api::RouteRow<SystemEndpoints> kRoutes[] = {
      {"GET /api/system/status", HandleSystemStatus, api::Access::kNotRead, 0, true},
      {"GET /api/system/settings", HandleGetSystemSettings},
      {"POST /api/system/settings", HandleSaveSystemSettings},
  };
  return kRoutes;
}

}  // namespace quenzo::system
