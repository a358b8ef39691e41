// Whether a one-shot timer holds a pending call: a disarmed or stopped timer
// shows it at once, without waiting to see that nothing fires.
#pragma once

#include <mutex>

#include "firewall/geoip_timer.h"

namespace quenzo::firewall {

struct OneShotTimerTestAccess {
  // Whether a call is pending.
  static bool Armed(const OneShotTimer& t) {
    std::lock_guard lock(t.mu_);
    return t.due_.has_value();
  }
};

}  // namespace quenzo::firewall
