// The way from a body producer (api::Response::producer), running on a
// worker, to the connection that sends what it writes. The producer's small
// writes are gathered into pieces; at most a few pieces wait for the
// connection, and a producer that gets further ahead waits for the client:
// the body is never held whole, whatever its size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"

namespace quenzo::http {

class BodyPipe final : public api::BodySink {
 public:
  // Writes are gathered into pieces of about this size.
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  // Pieces that may wait for the connection before Write waits.
  static constexpr std::size_t kMaxQueued = 4;

  // wake is called (folded: once until the next Take) when a piece is
  // queued or the producer finished; it must only schedule the
  // connection's work.
  explicit BodyPipe(std::function<void()> wake);

  // --- producer side (a worker) ---
  bool Write(std::string_view bytes) override;
  std::stop_token StopToken() const override { return ended_.get_token(); }
  // The producer returned: what was gathered is queued, and complete tells
  // whether the body is whole.
  void Finish(bool complete);

  // --- connection side ---
  struct Batch {
    std::vector<std::string> pieces;  // oldest first
    bool finished = false;            // nothing more will come
    bool complete = false;            // ... and the body is whole
  };
  // Takes what is queued, letting a waiting producer go on.
  Batch Take();
  // The answer ended (sent, or given up): Write fails from now on, a
  // waiting producer returns and the stop token stops.
  void End();

 private:
  // Moves the gathered bytes to the queue; the caller holds mu_.
  void QueueGathered(std::unique_lock<std::mutex>& lock);
  void Wake(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable taken_;
  std::string gathered_;
  std::vector<std::string> queued_;
  bool finished_ = false;
  bool complete_ = false;
  bool ended_flag_ = false;
  bool wake_pending_ = false;
  std::function<void()> wake_;
  std::stop_source ended_;
};

}  // namespace quenzo::http
