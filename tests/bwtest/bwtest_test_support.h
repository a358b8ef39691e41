// Helpers the bandwidth-test unit tests share.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quenzo::bwtest::test_support {

// Polls a condition until it holds or the timeout passes (an absolute
// deadline); false when it never held.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quenzo::bwtest::test_support
