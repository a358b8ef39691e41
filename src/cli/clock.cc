#include "cli/clock.h"

#include <condition_variable>
#include <mutex>

namespace quenzo::cli {

namespace {

class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  core::Time WallNow() const override { return core::Time::Now(); }
  bool SleepUntil(time_point t, std::stop_token stop) const override {
    // Nothing but a stop request wakes the wait: sleepers share the mutex,
    // which every wait releases while it waits.
    static std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace quenzo::cli
