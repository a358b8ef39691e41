// Lets go of something kept for reuse once it has gone unused for a while: a
// cache that makes repeated requests cheap while they come, and that a lone
// request, or the end of a burst, should not pin for the rest of the
// process's life.
//
//   core::ReleaseWhenIdle keeper(std::chrono::seconds(3), [this] { DropCache(); });
//   keeper.Touch();  // on every use of the cache
//
// release runs on a task of the keeper's own (started by the first Touch),
// never under the keeper's lock: it may take the lock its caller holds
// around Touch. A Touch that comes while release runs arms it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace quenzo::core {

class ReleaseWhenIdle {
 public:
  using Clock = std::chrono::steady_clock;

  ReleaseWhenIdle(Clock::duration linger, std::function<void()> release);
  // Stops the task without a last release.
  ~ReleaseWhenIdle();
  ReleaseWhenIdle(const ReleaseWhenIdle&) = delete;
  ReleaseWhenIdle& operator=(const ReleaseWhenIdle&) = delete;

  // The kept thing was used now: release runs once linger has passed
  // without another Touch.
  void Touch();

 private:
  void Run(std::stop_token stop);

  const Clock::duration linger_;
  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_;  // none: nothing is kept
  std::jthread task_;                     // last: stopped before the rest goes
};

}  // namespace quenzo::core
