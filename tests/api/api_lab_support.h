// What the API lab tests of one program share: the daemon's listening port,
// the administrator's password they start it with, and reading an answer.
#pragma once

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::api::lab_support {

inline constexpr const char* kAdminPassword = "lab-admin-pass-1";
inline constexpr int kPort = 8080;

// The answer's body as JSON; null when it is not JSON.
inline core::json::Value Json(const lab::HttpResponse& r) {
  auto v = core::json::Parse(r.body);
  return v ? *v : core::json::Value();
}

}  // namespace quenzo::api::lab_support
