#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quenzo::http {
namespace {

using namespace std::chrono_literals;

// A task posted just as a worker stops looking for work and goes to sleep
// must still run: each round waits for its task, so the workers fall idle
// between posts, some asleep, some still spinning.
TEST(WorkerPool, NoPostedTaskIsLost) {
  WorkerPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int round = 0; round < 2000; ++round) {
    pool.Post([&] {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done == round + 1; })) << "task of round " << round << " never ran";
    if (round % 7 == 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));  // let the spinners give up
    }
  }
}

TEST(WorkerPool, PostsFromManyThreadsAllRunBeforeJoinReturns) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          pool.Post([&] { ran.fetch_add(1); });
        }
      });
    }
    for (auto& p : posters) {
      p.join();
    }
    pool.Join();
    EXPECT_EQ(ran.load(), 20000);
    pool.Post([&] { ran.fetch_add(1); });  // after Join: dropped
  }
  EXPECT_EQ(ran.load(), 20000);
}

}  // namespace
}  // namespace quenzo::http
