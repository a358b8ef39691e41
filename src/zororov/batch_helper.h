// A second thread for the per-packet work of one batch (sealing, opening,
// compressing): the task that owns the batch publishes it and works on it
// itself, the helper takes chunks of it too, and Run returns once every
// packet is done. Chunks are claimed one at a time from a shared position,
// so a helper that is slow to wake (a busy machine) costs nothing: the
// owner then simply does the whole batch. What depends on the packets'
// order (counters, the replay window, the send) stays with the owner,
// before and after Run.
//
// A task that is keeping up takes small batches and works alone; one whose
// batches come full is behind, and only then is the helper woken.
//
// The work is called as work(part, index) with part 0 for the owner and 1
// for the helper, so that each keeps its own cipher context and scratch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace quenzo::zororov {

class BatchHelper {
 public:
  using Work = std::function<void(std::size_t part, std::size_t index)>;
  static constexpr std::size_t kChunk = 8;
  static constexpr std::size_t kMaxBatch = 255;

  // Batches below min_shared packets are done by the owner alone: waking
  // the helper costs more than it takes over unless the owner is behind.
  BatchHelper(Work work, std::size_t min_shared);
  ~BatchHelper();
  BatchHelper(const BatchHelper&) = delete;
  BatchHelper& operator=(const BatchHelper&) = delete;

  // Calls work for every index in [0, n) exactly once, on either thread;
  // returns when all are done. One owner thread calls it. A batch above
  // kMaxBatch is done by the owner alone.
  void Run(std::size_t n);

 private:
  void HelperLoop(std::stop_token stop);
  // Claims and does chunks of the batch the state names; returns how many
  // packets this call did.
  std::size_t Claim(std::size_t part, std::uint64_t seen);

  const Work work_;
  const std::size_t min_shared_;
  // generation << 16 | size << 8 | next index: one word, so that a claim
  // can never mix one batch's size with another's position.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint32_t> done_{0};
  std::jthread helper_;
};

}  // namespace quenzo::zororov
