// What the bandwidth-test protocol tests read inside: a rate limiter's
// tokens, and whether a stream reader is inside a line (the state a read that
// ends mid-line leaves for the next one).
#pragma once

#include "bwtest/protocol.h"

namespace quenzo::bwtest {

struct RateLimiterTestAccess {
  // The bytes that may go now without waiting.
  static double Tokens(const RateLimiter& l) { return l.tokens_; }
};

struct StreamReaderTestAccess {
  // True while a line has begun but not ended.
  static bool InLine(const StreamReader& r) { return r.in_line_; }
};

}  // namespace quenzo::bwtest
