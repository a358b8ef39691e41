// Work asked for by name and done on a few background workers: the start or
// stop of an interface, the dial or hang-up of a client. A name asked for
// again while it waits is done once (in whatever state its owner holds by
// then); one name is never worked on twice at once, so a later request waits
// for the earlier one to finish, while different names go side by side.
//
//   core::NameQueue queue(4, [this](const std::string& name, std::stop_token stop) { Reconcile(name, stop); });
//   queue.Push("wg0");   // returns at once
//   queue.WaitIdle();    // nothing waiting or running
//   queue.Stop();        // what waits is dropped, the running work is asked to stop
//
// The workers start with the first Push. The owner stops the queue before
// the members its handler uses go (declaring it last does that).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quenzo::core {

class NameQueue {
 public:
  using Handler = std::function<void(const std::string& name, std::stop_token stop)>;

  // workers below 1 count as 1.
  NameQueue(int workers, Handler handle);
  NameQueue(const NameQueue&) = delete;
  NameQueue& operator=(const NameQueue&) = delete;
  // Stop.
  ~NameQueue();

  // Queues the name unless it already waits; nothing after Stop.
  void Push(const std::string& name);
  // Waits until no name waits or is worked on (or the queue is stopped).
  void WaitIdle();
  // Drops what waits, asks the running work to stop (its token) and joins
  // the workers. Push does nothing afterwards.
  void Stop();

 private:
  void Work(std::stop_token stop);
  bool Ready() const;  // mu_ held: a waiting name no worker is on

  const int worker_count_;
  const Handler handle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queued_;
  std::set<std::string, std::less<>> busy_;
  std::vector<std::jthread> workers_;
  bool stopped_ = false;
};

}  // namespace quenzo::core
