#include "tools/run_limit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::tools {
namespace {

// Slots per session and in all: the session's own bound is said first, a
// full router refuses every session, and a slot given back (destroyed or
// released) makes room again.
TEST(RunLimit, PerSessionAndInAll) {
  RunLimit limit({.per_session = 2, .total = 3});
  std::vector<RunLimit::Slot> held;
  for (const char* session : {"a", "a"}) {
    auto slot = limit.Acquire(session);
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }
  auto third = limit.Acquire("a");
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(ErrSessionRunsFull()));
  EXPECT_EQ(third.error().Message(),
            "too many diagnostics running for this session; wait for one to end (at most 2 at once)");

  auto b = limit.Acquire("b");
  ASSERT_TRUE(b.has_value());
  auto c = limit.Acquire("c");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrAllRunsFull()));
  EXPECT_EQ(c.error().Message(),
            "too many diagnostics running on the router; try again when one has ended (at most 3 at once)");
  EXPECT_EQ(limit.Running(), 3U);

  b->reset();
  EXPECT_TRUE(limit.Acquire("c").has_value()) << "the released slot, given back again at once";
  held.pop_back();
  auto again = limit.Acquire("a");
  EXPECT_TRUE(again.has_value());
  RunLimit::Slot copy = *again;
  again->reset();
  EXPECT_EQ(limit.Running(), 2U) << "the copy still holds the slot";
  copy.reset();
  EXPECT_EQ(limit.Running(), 1U);
}

}  // namespace
}  // namespace quenzo::tools
