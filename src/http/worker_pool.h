// The threads that run the handlers: a fixed number, fed from one queue. A
// worker that runs out of work looks for more for a few microseconds before
// it sleeps, and a task posted meanwhile wakes no one: under load, requests
// pass from the event loops to the workers without a system call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenzo::http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(std::size_t threads);
  // Join.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; never blocks. After Join the task is dropped.
  void Post(Task task);
  // Runs what is queued, then ends the threads.
  void Join();

 private:
  void Run();
  bool Spin();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> spinning_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quenzo::http
