// The VPN endpoints. Errors are {"error": true, "message": text}; successes
// the record, the list or {"success": true, ...}.
#include "vpn/api_handlers.h"

#include "api/answer.h"
#include "vpn/manager.h"

namespace quenzo::vpn {

using api::Request;
using api::Response;
using api::writeJSON;

void handleOverallVPNStatus(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, m.facade->GetOverallStatus()); }

core::Result<void> BindRoutes(api::Binder& binder, Endpoints& m) {
  static constexpr api::Binder::Row<Endpoints> kRows[] = {
      {"handleOverallVPNStatus", handleOverallVPNStatus},
  };
  return binder.BindAll<Endpoints>(m, kRows);
}

}  // namespace quenzo::vpn
