/*
 * Passes bytes from a producer thread to a connection through a short queue guarded by mu_. Write
 * and Finish fill the queue and call wake, which the connection answers with Take. Take makes room
 * for a blocked Write, and End shuts the pipe for both sides.
 */
#include "http/body_pipe.h"

#include <utility>

namespace quenzo::http {

BodyPipe::BodyPipe(std::function<void()> wake) : wake_(std::move(wake)) {}

bool BodyPipe::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (ended_flag_ || finished_) {
    return false;
  }
  gathered_.append(bytes);
  if (gathered_.size() < kPieceBytes) {
    return true;
  }
  taken_.wait(lock, [&] { return ended_flag_ || queued_.size() < kMaxQueued; });
  if (ended_flag_) {
    return false;
  }
  QueueGathered(lock);
  return true;
}

void BodyPipe::Finish(bool complete) {
  std::unique_lock lock(mu_);
  if (ended_flag_ || finished_) {
    return;
  }
  finished_ = true;
  complete_ = complete;
  // This does not wait for room, so the queue can hold one piece more than kMaxQueued.
  QueueGathered(lock);
}

void BodyPipe::QueueGathered(std::unique_lock<std::mutex>& lock) {
  if (!gathered_.empty()) {
    queued_.push_back(std::move(gathered_));
    gathered_ = std::string();
    gathered_.reserve(kPieceBytes + kPieceBytes / 4);
  }
  Wake(lock);
}

void BodyPipe::Wake(std::unique_lock<std::mutex>& lock) {
  if (wake_pending_ || !wake_) {
    return;
  }
  wake_pending_ = true;
  // Copied under the lock because End may clear wake_ once it is released; callers must not touch
  // guarded state after Wake returns.
  std::function<void()> wake = wake_;
  lock.unlock();
  wake();
}

BodyPipe::Batch BodyPipe::Take() {
  Batch b;
  {
    std::lock_guard lock(mu_);
    b.pieces.swap(queued_);
    b.finished = finished_ && !ended_flag_;
    b.complete = complete_;
    wake_pending_ = false;
  }
  taken_.notify_all();
  return b;
}

void BodyPipe::End() {
  {
    std::lock_guard lock(mu_);
    ended_flag_ = true;
    queued_.clear();
    gathered_.clear();
    wake_ = nullptr;
  }
  taken_.notify_all();
  // Stop callbacks run inside request_stop, so it is called without mu_.
  ended_.request_stop();
}

}  // namespace quenzo::http
