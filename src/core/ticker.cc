#include "core/ticker.h"

#include <algorithm>

namespace quenzo::core {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : period_(std::max(period, Clock::duration(1))), next_(start + period_) {}

bool Ticker::Wait(std::stop_token stop) {
  const Clock::time_point due = next_;
  if (Clock::now() < due) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, due, [] { return false; });
  }
  if (stop.stop_requested()) {
    return false;
  }
  next_ = NextDeadline(due, period_, Clock::now());
  return true;
}

Ticker::Clock::time_point Ticker::NextDeadline(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  if (now < due) {
    return due + period;
  }
  // The deadlines up to now are missed; the first one after now is next.
  const auto missed = (now - due) / period;
  return due + (missed + 1) * period;
}

}  // namespace quenzo::core
