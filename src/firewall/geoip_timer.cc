#include "firewall/geoip_timer.h"

#include <algorithm>
#include <utility>

namespace quenzo::firewall {

OneShotTimer::OneShotTimer(std::function<void()> fire)
    : fire_(std::move(fire)), thread_([this](std::stop_token stop) { Loop(stop); }) {}

OneShotTimer::~OneShotTimer() { Stop(); }

void OneShotTimer::Arm(Clock::duration delay) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    // A delay past what the clock can hold waits as long as it can.
    const auto now = Clock::now();
    due_ = delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
    ++generation_;
  }
  cv_.notify_all();
}

void OneShotTimer::Disarm() {
  {
    std::lock_guard lock(mu_);
    due_.reset();
    ++generation_;
  }
  cv_.notify_all();
}

void OneShotTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.reset();
  }
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void OneShotTimer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::uint64_t seen = generation_;
    if (!due_) {
      cv_.wait(lock, stop, [&] { return generation_ != seen; });
      continue;
    }
    if (Clock::now() < *due_) {
      // In steps of at most an hour: the clock's largest time point is no
      // safe argument for a timed wait.
      const auto until = std::min(*due_, Clock::now() + std::chrono::hours(1));
      cv_.wait_until(lock, stop, until, [&] { return generation_ != seen; });
      continue;
    }
    due_.reset();
    ++generation_;
    lock.unlock();
    fire_();
    lock.lock();
  }
}

}  // namespace quenzo::firewall
