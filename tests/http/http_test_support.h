// Helpers the HTTP unit tests share.
#pragma once

#include <chrono>
#include <thread>

namespace quenzo::http::test_support {

// Polls a condition until it holds or the time passes (an absolute deadline,
// so a slow machine only makes the wait longer, never the verdict wrong).
template <class F>
bool Eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quenzo::http::test_support
