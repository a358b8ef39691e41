// What the VPN area's handler files share.
#pragma once

#include "api/message.h"
#include "core/error.h"
#include "core/json.h"
#include "vpn/records.h"

namespace quenzo::vpn {

// The session is of the read role: secrets are blanked in its answers.
inline bool ReadRole(const api::Request& r) {
  auto session = api::getSessionFromContext(r.Context());
  return session && session->role == "read";
}

// A value of the wrong form is the caller's mistake whatever the route;
// otherwise the route's own status for a manager error.
inline int StatusOf(const core::Error& e, int otherwise) { return e.Is(core::ErrorKind::kInvalid) ? 400 : otherwise; }

// The state routes read {"enabled": ...} leniently: a missing or malformed
// body counts as false.
inline bool EnabledFlag(const api::Request& r) {
  EnabledStateBody body;
  (void)core::json::DecodeInto(r.body, body);
  return body.enabled;
}

}  // namespace quenzo::vpn
