#include "core/idle_release.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace quenzo::core {
namespace {

using namespace std::chrono_literals;

// Released once unused, and again after each later use.
TEST(ReleaseWhenIdleTest, ReleasesAfterEachUseOnceIdle) {
  std::atomic<int> released{0};
  ReleaseWhenIdle keeper(1ms, [&] { released.fetch_add(1); });
  EXPECT_EQ(released.load(), 0);  // nothing used, nothing to release
  keeper.Touch();
  EXPECT_TRUE(testutil::Eventually([&] { return released.load() == 1; }));
  keeper.Touch();
  keeper.Touch();
  EXPECT_TRUE(testutil::Eventually([&] { return released.load() == 2; }));
}

// The release takes the lock the user holds around Touch (the cache's own):
// it never runs under the keeper's lock, so neither side waits for the other.
TEST(ReleaseWhenIdleTest, ReleaseMayTakeTheLockHeldAroundTouch) {
  std::mutex cache_mu;
  int cache = 0;
  std::atomic<int> released{0};
  ReleaseWhenIdle keeper(0ms, [&] {
    std::lock_guard lock(cache_mu);
    cache = 0;
    released.fetch_add(1);
  });
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(cache_mu);
    cache = 1;
    keeper.Touch();
  }
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(cache_mu);
    return cache == 0;
  }));
  EXPECT_GE(released.load(), 1);
}

// A keeper that goes while something is kept stops at once, without waiting
// out the linger and without releasing.
TEST(ReleaseWhenIdleTest, GoesWithoutWaitingOrReleasing) {
  std::atomic<int> released{0};
  {
    ReleaseWhenIdle keeper(24h, [&] { released.fetch_add(1); });
    keeper.Touch();
  }
  EXPECT_EQ(released.load(), 0);
}

}  // namespace
}  // namespace quenzo::core
