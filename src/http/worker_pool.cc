#include "http/worker_pool.h"

#include <chrono>

namespace quenzo::http {

namespace {

// How long an idle worker looks for work before it sleeps, and how many
// look at once: enough to take the next request of a busy server, few
// enough to leave the cores to the event loops.
constexpr auto kSpinFor = std::chrono::microseconds(20);
constexpr int kMaxSpinning = 2;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return;
    }
    queue_.push_back(std::move(task));
  }
  queued_.fetch_add(1);
  // A spinning worker takes it; a worker that went to sleep after the load
  // above saw it spinning found the task under the lock before it slept.
  if (spinning_.load() == 0) {
    cv_.notify_one();
  }
}

bool WorkerPool::Spin() {
  int spinners = spinning_.load();
  while (spinners < kMaxSpinning && !spinning_.compare_exchange_weak(spinners, spinners + 1)) {
  }
  if (spinners >= kMaxSpinning) {
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64 && !found; ++i) {
      found = queued_.load(std::memory_order_relaxed) > 0;
      CpuRelax();
    }
  }
  spinning_.fetch_sub(1);
  return found;
}

void WorkerPool::Run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      if (queue_.empty() && !stopping_) {
        lock.unlock();
        Spin();
        lock.lock();
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      }
      if (queue_.empty()) {
        return;  // stopping, and nothing left
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1);
    }
    task();
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace quenzo::http
