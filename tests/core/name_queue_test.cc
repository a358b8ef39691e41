// The per-name work queue: a name asked for again while it waits is done
// once, one name is never worked on twice at once while other names go side
// by side, and a stop drops what waits and stops what runs.
#include "core/name_queue.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace quenzo::core {
namespace {

TEST(NameQueueTest, ANameWaitingIsDoneOnceAndNeverTwiceAtOnce) {
  std::mutex mu;
  std::map<std::string, int> done;
  std::map<std::string, int> running;
  int most_of_a = 0;
  std::promise<void> a_started;
  std::promise<void> b_done;
  std::promise<void> release_a;
  std::shared_future<void> released = release_a.get_future().share();
  bool first_a = true;
  NameQueue queue(2, [&](const std::string& name, std::stop_token) {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      most_of_a = std::max(most_of_a, name == "a" ? ++running[name] : 0);
      if (name == "a" && first_a) {
        first_a = false;
        hold = true;
      }
    }
    if (hold) {
      a_started.set_value();
      released.wait();
    }
    std::lock_guard lock(mu);
    if (name == "a") {
      --running[name];
    }
    if (++done[name] == 1 && name == "b") {
      b_done.set_value();
    }
  });
  queue.Push("a");
  a_started.get_future().wait();
  // "a" runs on one worker: asked for twice more, it waits once; "b" goes
  // on the other worker meanwhile.
  queue.Push("a");
  queue.Push("a");
  queue.Push("b");
  b_done.get_future().wait();
  release_a.set_value();
  queue.WaitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(done, (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(most_of_a, 1);
}

TEST(NameQueueTest, StopDropsWhatWaitsAndStopsWhatRuns) {
  std::promise<void> started;
  std::atomic<bool> saw_stop = false;
  std::atomic<int> others = 0;
  NameQueue queue(1, [&](const std::string& name, std::stop_token stop) {
    if (name != "long") {
      ++others;
      return;
    }
    started.set_value();
    // Only the stop token ends this wait: the mutex exists for the wait alone.
    std::mutex m;
    std::condition_variable_any cv;
    // cppcheck-suppress localMutex
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    saw_stop = stop.stop_requested();
  });
  queue.Push("long");
  started.get_future().wait();
  queue.Push("next");
  queue.Stop();
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(others, 0);
  queue.Push("after");
  queue.WaitIdle();
  EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace quenzo::core
