// The time source of the command servers and shells: the steady clock for
// deadlines, pauses and the double-Tab interval, and the wall clock for what
// commands show. Tests give a clock that moves only when told to.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/time.h"

namespace quenzo::cli {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // The wall-clock time (certificate expiry, log stamps are the records' own).
  virtual core::Time WallNow() const = 0;
  // Waits until Now() reaches t; false when stop was requested first.
  virtual bool SleepUntil(time_point t, std::stop_token stop = {}) const = 0;
};

// The real clocks.
const Clock& SystemClock();

}  // namespace quenzo::cli
