/*
 * Runs a handler over names on background threads, one thread at a time per name. A name moves
 * from queued_ to busy_ and out again under mu_. One condition variable serves both idle workers
 * and WaitIdle, hence notify_all throughout.
 */
#include "core/name_queue.h"

#include <algorithm>
#include <utility>

namespace quenzo::core {

NameQueue::NameQueue(int workers, Handler handle) : worker_count_(std::max(1, workers)), handle_(std::move(handle)) {}

NameQueue::~NameQueue() { Stop(); }

void NameQueue::Push(const std::string& name) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    return;
  }
  if (workers_.empty()) {
    for (int i = 0; i < worker_count_; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
    }
  }
  // Only waiting names are compared: a name being handled is queued again, so a request made
  // meanwhile still gets its own run.
  if (std::find(queued_.begin(), queued_.end(), name) == queued_.end()) {
    queued_.push_back(name);
  }
  cv_.notify_all();
}

bool NameQueue::Ready() const {
  return std::any_of(queued_.begin(), queued_.end(), [this](const std::string& n) { return !busy_.contains(n); });
}

void NameQueue::Work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The first waiting name that no other worker is on.
    auto next =
        std::find_if(queued_.begin(), queued_.end(), [this](const std::string& n) { return !busy_.contains(n); });
    if (next == queued_.end()) {
      cv_.wait(lock, stop, [this] { return Ready(); });
      continue;
    }
    std::string name = std::move(*next);
    queued_.erase(next);
    busy_.insert(name);
    lock.unlock();
    // Runs unlocked, so the handler may call Push and other workers can take other names.
    handle_(name, stop);
    lock.lock();
    busy_.erase(name);
    // The name may have been queued again while busy, and WaitIdle may now be done.
    cv_.notify_all();
  }
}

void NameQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_ || (queued_.empty() && busy_.empty()); });
}

void NameQueue::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queued_.clear();
    // Moved out under the lock but joined after it, since a worker needs mu_ to finish.
    workers = std::move(workers_);
    workers_.clear();
  }
  for (std::jthread& w : workers) {
    w.request_stop();
  }
  cv_.notify_all();
  workers.clear();  // joins
}

}  // namespace quenzo::core
