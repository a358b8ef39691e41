// What the auth lab tests share: the daemon's files in its sandbox.
#pragma once

namespace quenzo::auth::lab_support {

// The administrator's first password, written by the daemon at first start.
inline constexpr const char* kPasswordFile = "/etc/norvane-router/admin-password";

}  // namespace quenzo::auth::lab_support
