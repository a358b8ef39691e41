// Waiting in tests for a condition itself, never for a fixed time: the suite
// runs on busy two-core machines, where any fixed pause is sometimes too short.
//
//   ASSERT_TRUE(testutil::Eventually([&] { return manager.List().size() == 2; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quenzo::testutil {

// Asks cond until it answers true (returns true) or the limit has passed
// (returns false, after one last ask). The pause between asks is short and
// grows a little, so a condition that is met at once costs nothing and a slow
// one does not spin a core.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return cond();
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) {
      pause *= 2;
    }
  }
  return true;
}

}  // namespace quenzo::testutil
