// What the VPN area's handler files share.
#pragma once

#include <optional>

#include "api/message.h"
#include "api/record_routes.h"
#include "core/error.h"
#include "core/json.h"
#include "core/strings.h"
#include "vpn/records.h"

namespace quenzo::vpn {

// The session is of the read role: secrets are blanked in its answers.
inline bool ReadRole(const api::Request& r) {
  auto session = api::GetSessionFromContext(r.Context());
  return session && session->role == "read";
}

// A value of the wrong form, a name that names nothing and a conflict with
// what is stored are the caller's mistakes whatever the route; otherwise
// the route's own status for a manager error.
inline int StatusOf(const core::Error& e, int otherwise) {
  if (e.Is(core::ErrorKind::kInvalid)) {
    return 400;
  }
  if (e.Is(core::ErrorKind::kNotFound)) {
    return 404;
  }
  return e.Is(core::ErrorKind::kConflict) ? 409 : otherwise;
}

// StatusOf with 500 for the rest: a failed write or host program.
inline int ManagerStatus(const core::Error& e) { return StatusOf(e, 500); }

// The delete and state routes of the records named by their name, and by
// their id.
inline constexpr api::RecordAnswers kByName{.key = "name", .status = &ManagerStatus};
inline constexpr api::RecordAnswers kByID{.status = &ManagerStatus};

}  // namespace quenzo::vpn
