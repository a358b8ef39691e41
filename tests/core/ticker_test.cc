#include "core/ticker.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace quenzo::core {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// Deadlines stay on the grid of the start, whatever a pass took.
TEST(TickerTest, NextDeadlineKeepsTheGridAndSkipsMissedTicks) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    Clock::duration now;   // when the tick due at t0 + 1 s is taken
    Clock::duration want;  // the deadline after it
  };
  const Case cases[] = {
      {"taken on time", 1s, 2s},
      {"taken late within the period", 1s + 400ms, 2s},
      {"taken just before the next deadline", 2s - 1ns, 2s},
      {"taken exactly at the next deadline: it is missed", 2s, 3s},
      {"two deadlines missed: skipped, not run in a burst", 3s + 500ms, 4s},
      {"taken early", 900ms, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ticker::NextDeadline(t0 + 1s, 1s, t0 + c.now) - t0, c.want);
  }
}

TEST(TickerTest, APassedDeadlineIsTakenAtOnceAndTheNextIsOnTheGrid) {
  // Started two and a half periods ago: the first tick is overdue.
  const auto period = 1h;
  const Clock::time_point start = Clock::now() - 2 * period - period / 2;
  Ticker ticker(period, start);
  EXPECT_EQ(ticker.next_due(), start + period);
  EXPECT_TRUE(ticker.Wait({}));
  EXPECT_EQ(ticker.next_due(), start + 3 * period);
}

// Stopping never waits out a period.
TEST(TickerTest, AStopEndsTheWait) {
  Ticker ticker(24h);
  std::stop_source source;
  std::jthread waiter([&] { EXPECT_FALSE(ticker.Wait(source.get_token())); });
  source.request_stop();
  waiter.join();  // returns at once, not after a day

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(Ticker(1ms, Clock::now() - 1s).Wait(stopped.get_token()));
}

}  // namespace
}  // namespace quenzo::core
