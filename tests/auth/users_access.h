// What the auth tests observe inside a users manager without the daemon
// needing it: the sessions held (the clean-up task's work shows only there)
// and the login throttle every comparison passes.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "auth/users.h"

namespace quenzo::auth {

struct ManagerTestAccess {
  // The number of sessions held, expired ones not yet cleaned up included.
  static std::size_t SessionCount(const Manager& m) {
    std::shared_lock lock(m.mu_);
    return m.sessions_.size();
  }
  static LoginThrottle& Throttle(Manager& m) { return m.throttle_; }
};

}  // namespace quenzo::auth
