// A one-shot timer on a thread of its own: Arm(delay) schedules one call of
// the function, replacing a pending one; Disarm drops it. The call runs on
// the timer's thread without any of the timer's locks held, so it may arm
// the timer again. The waits are on absolute steady-clock deadlines and a
// stop token interrupts them: Stop (and the destructor) never waits out a
// delay, only a call that is running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace quenzo::firewall {

class OneShotTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OneShotTimer(std::function<void()> fire);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void Arm(Clock::duration delay);
  void Disarm();
  // Ends the thread; later Arm calls do nothing.
  void Stop();

 private:
  // What the tests observe inside (tests/firewall/geoip_timer_access.h).
  friend struct OneShotTimerTestAccess;

  void Loop(std::stop_token stop);

  const std::function<void()> fire_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_;
  std::uint64_t generation_ = 0;  // changes with every Arm and Disarm
  bool stopped_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace quenzo::firewall
