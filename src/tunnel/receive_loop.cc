#include "tunnel/receive_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quenzo::tunnel {

void PauseBeforeRetry(std::stop_token stop) {
  // Nothing else waits on the mutex: it is there because the wait needs one.
  std::mutex m;
  std::condition_variable_any cv;
  // cppcheck-suppress localMutex
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
}

}  // namespace quenzo::tunnel
