// How many readers wait in a traffic queue: the tests wait for a reader to be
// blocked in Pop before they close or fill the queue.
#pragma once

#include <cstddef>
#include <mutex>

#include "network/traffic.h"

namespace quenzo::network {

struct TrafficQueueTestAccess {
  // How many readers wait in Pop now.
  static std::size_t Waiting(const TrafficQueue& q) {
    std::lock_guard lock(q.mu_);
    return q.waiting_;
  }
};

}  // namespace quenzo::network
