// How often a runtime gave freed memory back to the system after a burst of
// connections or a large answer: the tests' sign that a large answer's
// memory does not stay with the process.
#pragma once

#include <atomic>
#include <cstddef>

#include "http/internal.h"
#include "http/runtime.h"

namespace quenzo::http {

struct RuntimeTestAccess {
  static std::size_t Trims(const Runtime& r) { return r.impl_->trims.load(std::memory_order_relaxed); }
};

}  // namespace quenzo::http
