// The period of a background task, kept on absolute steady-clock deadlines.
//
//   core::Ticker ticker(std::chrono::seconds(3));
//   while (ticker.Wait(stop)) {   // false at once when stop is requested
//     OnePass();
//   }
//
// Tick n is due at start + n * period, whatever the passes took, so the
// period does not drift by the length of each pass. A pass that ran past one
// or more deadlines gets the next tick at once, and the deadlines it missed
// are skipped instead of being run in a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quenzo::core {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is due one period after start.
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Waits until the next deadline; returns at once when it has passed
  // already. False, at once, when stop is requested before or meanwhile.
  bool Wait(std::stop_token stop);

  // When the next tick is due.
  Clock::time_point next_due() const { return next_; }

  // The deadline that follows due when the tick due at due is taken at now:
  // the first of due + k * period (k >= 1) that lies after now.
  static Clock::time_point NextDeadline(Clock::time_point due, Clock::duration period, Clock::time_point now);

 private:
  const Clock::duration period_;
  Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // never notified: only the deadline or a stop ends a wait
};

}  // namespace quenzo::core
