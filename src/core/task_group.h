// Threads that belong to one owner (a server and its connections, the open
// streams of a tool), each given a stop token, all stopped and joined by
// the owner when it stops.
//
//   core::TaskGroup tasks;
//   tasks.Spawn([](std::stop_token stop) { while (!stop.stop_requested()) { ... } });
//   ...
//   tasks.StopAll();   // asks every task to stop, then waits for them
//
// A task that has finished is joined at the next Spawn, so a long-lived
// owner that spawns one task per request keeps only the running ones.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quenzo::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops and joins every task.
  ~TaskGroup();

  // Runs fn on a thread of its own; its token stops at StopAll. Returns the
  // task's stop source (to end that task alone), or a source without state
  // when the group was stopped for good (Close): fn then does not run.
  std::stop_source Spawn(std::function<void(std::stop_token)> fn);

  // Asks every running task to stop, then joins them. Spawn works again
  // afterwards.
  void StopAll();
  // StopAll, and Spawn refuses from now on.
  void Close();

  // Tasks not yet joined (running or finished since the last Spawn).
  std::size_t Size() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace quenzo::core
