// A frame ring's counts of frames skipped and of frames the kernel dropped.
#pragma once

#include <cstdint>

#include "host/frame_ring.h"

namespace quenzo::host {

struct FrameRingTestAccess {
  static std::uint64_t Skipped(const FrameRing& r) { return r.skipped_; }
  static std::uint64_t Losses(const FrameRing& r) { return r.losses_; }
};

}  // namespace quenzo::host
