// The per-name locks: one mutex per name while anyone keeps it, none left
// once no one does, and one name never held by two at once while other
// names go side by side.
#include "core/name_locks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::core {
namespace {

TEST(NameLocksTest, EntriesLiveOnlyWhileKept) {
  NameLocks locks;
  auto a1 = locks.Get("a");
  auto a2 = locks.Get("a");
  auto b = locks.Get("b");
  EXPECT_EQ(a1, a2) << "one mutex per name while it is kept";
  EXPECT_NE(a1, b);
  EXPECT_EQ(locks.Size(), 2U);
  a1.reset();
  EXPECT_EQ(locks.Size(), 2U) << "a is still kept by a2";
  a2.reset();
  EXPECT_EQ(locks.Size(), 1U);
  b.reset();
  EXPECT_EQ(locks.Size(), 0U);

  // A name asked for again after it went gets a fresh entry, and a pointer
  // that outlives its owner is still released safely.
  auto again = std::make_unique<NameLocks>();
  auto kept = again->Get("a");
  EXPECT_EQ(again->Size(), 1U);
  again.reset();
  kept.reset();
}

TEST(NameLocksTest, ANameIsNeverHeldTwiceWhileOthersGoOn) {
  NameLocks locks;
  // Holders come and go, so entries are dropped and made again all along.
  std::map<std::string, std::atomic<int>> inside;
  inside["a"] = 0;
  inside["b"] = 0;
  std::atomic<int> overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, name = std::string(t % 2 == 0 ? "a" : "b")] {
      for (int i = 0; i < 500; ++i) {
        auto lock = locks.Get(name);
        std::lock_guard hold(*lock);
        if (inside[name].fetch_add(1) != 0) {
          ++overlaps;
        }
        std::this_thread::yield();
        inside[name].fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(locks.Size(), 0U) << "no entry outlives its last holder";

  // While a is held, b is taken and given back by another thread.
  auto a = locks.Get("a");
  std::lock_guard hold_a(*a);
  auto other = std::async(std::launch::async, [&] {
    auto b = locks.Get("b");
    std::lock_guard hold_b(*b);
    return locks.Get("a") == a;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(other.get()) << "a second asker of a held name gets the held mutex";
}

}  // namespace
}  // namespace quenzo::core
