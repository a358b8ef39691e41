/*
 * Shares one batch of numbered items between the calling thread and a helper thread through a
 * single atomic word. Run publishes the batch under a new generation and wakes the helper; both
 * sides then claim chunks in Claim until the position reaches the size. Finished items are counted
 * in done_, which Run waits on, so it returns only after the helper's last chunk has ended as
 * well.
 */
#include "zororov/batch_helper.h"

#include <algorithm>
#include <utility>

namespace quenzo::zororov {

namespace {

constexpr std::uint64_t kGenerationShift = 16;
constexpr std::uint64_t kSizeShift = 8;
constexpr std::uint64_t kByte = 0xff;
// The generation that tells the helper to end.
constexpr std::uint64_t kStopGeneration = 0xffffffffffffULL;

std::uint64_t Generation(std::uint64_t s) { return s >> kGenerationShift; }
std::size_t Size(std::uint64_t s) { return static_cast<std::size_t>((s >> kSizeShift) & kByte); }
std::size_t Next(std::uint64_t s) { return static_cast<std::size_t>(s & kByte); }

}  // namespace

// helper_ is the last member, so its thread starts only after the fields HelperLoop reads exist.
BatchHelper::BatchHelper(Work work, std::size_t min_shared)
    : work_(std::move(work)),
      min_shared_(std::max<std::size_t>(min_shared, 1)),
      helper_([this](std::stop_token stop) { HelperLoop(stop); }) {}

BatchHelper::~BatchHelper() {
  helper_.request_stop();
  // A stop request alone does not wake a thread waiting on state_, so the word has to change and
  // be notified before the join.
  state_.store(kStopGeneration << kGenerationShift, std::memory_order_release);
  state_.notify_all();
  helper_.join();
}

std::size_t BatchHelper::Claim(std::size_t part, std::uint64_t seen) {
  std::size_t did = 0;
  std::uint64_t s = seen;
  for (;;) {
    const std::size_t size = Size(s);
    const std::size_t next = Next(s);
    if (next >= size) {
      return did;
    }
    const std::size_t end = std::min(size, next + kChunk);
    // Only the low byte changes: a batch of 20 is claimed up to 8, then 16, then 20.
    const std::uint64_t claimed = (s & ~kByte) | end;
    if (!state_.compare_exchange_weak(s, claimed, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (Generation(s) != Generation(seen)) {
        return did;  // a later batch: not what this call was asked for
      }
      continue;
    }
    for (std::size_t i = next; i < end; ++i) {
      work_(part, i);
    }
    did += end - next;
    s = claimed;
    // fetch_add returns the old count, so just the thread that finishes the batch's last items
    // sees the sum reach size and wakes Run.
    if (done_.fetch_add(static_cast<std::uint32_t>(end - next), std::memory_order_acq_rel) + (end - next) == size) {
      done_.notify_one();
    }
  }
}

void BatchHelper::Run(std::size_t n) {
  if (n < min_shared_ || n > kMaxBatch) {
    for (std::size_t i = 0; i < n; ++i) {
      work_(0, i);
    }
    return;
  }
  // The previous batch is wholly done (Run waited for it), so no claim of
  // it can still count into done_.
  done_.store(0, std::memory_order_relaxed);
  const std::uint64_t before = state_.load(std::memory_order_relaxed);
  const std::uint64_t published = ((Generation(before) + 1) << kGenerationShift) | (n << kSizeShift);
  state_.store(published, std::memory_order_release);
  state_.notify_one();
  Claim(0, published);
  for (std::uint32_t d = done_.load(std::memory_order_acquire); d < n; d = done_.load(std::memory_order_acquire)) {
    done_.wait(d, std::memory_order_acquire);
  }
}

void BatchHelper::HelperLoop(std::stop_token stop) {
  std::uint64_t seen = 0;
  while (!stop.stop_requested()) {
    // If chunks were claimed after seen was loaded, this returns at once; Claim then finds nothing
    // left and the next wait sleeps.
    state_.wait(seen, std::memory_order_acquire);
    seen = state_.load(std::memory_order_acquire);
    if (Generation(seen) == kStopGeneration) {
      return;
    }
    Claim(1, seen);
  }
}

}  // namespace quenzo::zororov
