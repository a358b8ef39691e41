/*
 * Runs a release callback after a quiet period. Touch sets a deadline under the lock and starts
 * the thread on first use; Run sleeps until that deadline, clears it and calls the callback
 * unlocked.
 */
#include "core/idle_release.h"

namespace quenzo::core {

ReleaseWhenIdle::ReleaseWhenIdle(Clock::duration linger, std::function<void()> release)
    : linger_(linger), release_(std::move(release)) {}

ReleaseWhenIdle::~ReleaseWhenIdle() {
  task_.request_stop();
  if (task_.joinable()) {
    // Waits for a release already running, so the callback must not destroy its own keeper.
    task_.join();
  }
}

void ReleaseWhenIdle::Touch() {
  std::lock_guard lock(mu_);
  const bool idle = !due_.has_value();
  due_ = Clock::now() + linger_;
  if (!task_.joinable()) {
    // No wake-up is needed when a deadline was already set: Run reads due_ again once its wait
    // ends.
    task_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  } else if (idle) {
    cv_.notify_all();
  }
}

void ReleaseWhenIdle::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [this] { return due_.has_value(); });
      continue;
    }
    // A Touch meanwhile moves the deadline on: wait for the new one.
    const Clock::time_point due = *due_;
    if (Clock::now() < due) {
      cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    // Cleared before unlocking, so a Touch during release_ sets a new deadline that survives.
    due_.reset();
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace quenzo::core
