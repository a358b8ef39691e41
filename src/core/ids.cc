/*
 * Hands out clock readings that strictly increase within the process. Each unit has its own atomic
 * holding the last result, which NextAfter moves forward without a lock.
 */
#include "core/ids.h"

#include <atomic>
#include <chrono>

namespace quenzo::core {

namespace {

std::int64_t NextAfter(std::atomic<std::int64_t>& last, std::int64_t now) {
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    // With 100 as the last result, a clock at 100 or set back to 90 yields 101.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

std::atomic<std::int64_t> g_last_nanos{0};
std::atomic<std::int64_t> g_last_millis{0};

}  // namespace

std::int64_t UniqueUnixNanos() {
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return NextAfter(g_last_nanos, now);
}

std::int64_t UniqueUnixMillis() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return NextAfter(g_last_millis, now);
}

std::string UnixNanoID(std::string_view prefix) {
  std::string id(prefix);
  id += '-';
  id += std::to_string(UniqueUnixNanos());
  return id;
}

}  // namespace quenzo::core
