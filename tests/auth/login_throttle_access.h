// How many comparisons wait at a login throttle's gate: what the tests wait
// for before they let the held places go, so the order of the waiters is known.
#pragma once

#include <cstddef>
#include <mutex>

#include "auth/login_throttle.h"

namespace quenzo::auth {

struct LoginThrottleTestAccess {
  // Comparisons waiting for the gate now.
  static std::size_t Waiting(const LoginThrottle& t) {
    std::lock_guard lock(t.gate_mu_);
    return t.queue_.size();
  }
};

}  // namespace quenzo::auth
