/*
 * Table-driven checks of the helpers that prepare a benchmark run and sum up its results. One half
 * covers input: CPU ranges as text, and the settings read through a lookup function, which either
 * yield usable values or an error naming the variable at fault. The other half covers output: the
 * median of the ratios taken round by round, and the line that prints them. Each case carries its
 * own data, so the tests share no state and need no order.
 */
#include "common/bench_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenzo::bench {
namespace {

// Marks a failed round in the inputs and "no ratio" in the expected results. NaN never equals
// itself, so it has to be tested with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BenchRun, ParseCpuSet) {
  struct Case {
    const char* text;
    int cpus;
    // First and last CPU, both inclusive; nullopt means the text must be refused.
    std::optional<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {"3", 8, std::pair{3, 3}},   {"0-3", 8, std::pair{0, 3}}, {"4-7", 8, std::pair{4, 7}},
      {"5-5", 8, std::pair{5, 5}}, {"8", 8, std::nullopt},  // CPUs count from 0
      {"4-8", 8, std::nullopt},                             // past the last CPU
      {"5-2", 8, std::nullopt},                             // backwards
      {"", 8, std::nullopt},       {"-3", 8, std::nullopt},     {"2-", 8, std::nullopt},
      {"1,3", 8, std::nullopt},  // lists are not taken: a set is one range
      {"a-b", 8, std::nullopt},    {" 1", 8, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseCpuSet(c.text, c.cpus);
    // Fatal on purpose: the lines below dereference both optionals, which is valid only when the
    // two agree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(got->first, c.want->first) << c.text;
      EXPECT_EQ(got->last, c.want->second) << c.text;
    }
  }
}

TEST(BenchRun, SettingsFromTheEnvironment) {
  struct Case {
    std::string name;
    int cpus;
    std::map<std::string, std::string> env;
    std::string server, client;  // expected CPU sets; empty: an error
    int rounds;
    std::string error;  // a part of the expected error; empty when none
  };
  // By default the clients get the lower half, rounded down, and the server the rest: 3 CPUs give
  // 0 and 1-2. With a single CPU both sides get 0.
  const Case cases[] = {
      {"defaults split the machine", 8, {}, "4-7", "0-3", 3, ""},
      {"one CPU is shared", 1, {}, "0", "0", 3, ""},
      {"odd count", 3, {}, "1-2", "0", 3, ""},
      {"given sets", 8, {{"QUENZO_BENCH_SERVER_CPUS", "6-7"}, {"QUENZO_BENCH_CLIENT_CPUS", "2"}}, "6-7", "2", 3, ""},
      {"rounds", 8, {{"QUENZO_BENCH_ROUNDS", "5"}}, "4-7", "0-3", 5, ""},
      {"too few rounds", 8, {{"QUENZO_BENCH_ROUNDS", "2"}}, "", "", 3, "QUENZO_BENCH_ROUNDS=2"},
      {"rounds not a number", 8, {{"QUENZO_BENCH_ROUNDS", "3x"}}, "", "", 3, "QUENZO_BENCH_ROUNDS=3x"},
      {"server past the machine", 4, {{"QUENZO_BENCH_SERVER_CPUS", "2-4"}}, "", "", 3, "QUENZO_BENCH_SERVER_CPUS=2-4"},
      {"client not a set", 8, {{"QUENZO_BENCH_CLIENT_CPUS", "0,1"}}, "", "", 3, "QUENZO_BENCH_CLIENT_CPUS=0,1"},
      // The old name of the load generators' CPUs is refused rather than
      // ignored: a run meant for given CPUs would run on others.
      {"old name", 8, {{"QUENZO_BENCH_WRK_CPUS", "0-1"}}, "", "", 3, "QUENZO_BENCH_CLIENT_CPUS"},
  };
  for (const Case& c : cases) {
    // An unset variable is a null pointer, as with getenv. The returned text belongs to c.env,
    // which outlives the call.
    const auto got = ReadRunSettings(c.cpus, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // An empty server set marks an error case. Its rounds value is not compared, and the loop must
    // move on because there are no settings to read.
    if (c.server.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->server.Text(), c.server) << c.name;
    EXPECT_EQ(got->client.Text(), c.client) << c.name;
    EXPECT_EQ(got->rounds, c.rounds) << c.name;
  }
}

TEST(BenchRun, MedianOfPerRoundRatios) {
  struct Case {
    std::string name;
    std::vector<double> ours, reference;
    double want;  // NaN: no ratio
  };
  // Worked case: with the NaN round dropped, 10/10 and 30/10 leave 1 and 3, whose mean is 2.0.
  const Case cases[] = {
      {"odd count", {2, 3, 4}, {4, 3, 2}, 1.0},
      {"even count takes the mean of the middle two", {1, 2, 3, 4}, {1, 1, 1, 1}, 2.5},
      // Each side's median would give 20 / 20 = 1: a slow round of the
      // reference paired with a fast one of ours.
      {"rounds stay paired", {10, 20, 30}, {30, 10, 20}, 1.5},
      {"a failed round has no ratio", {10, kNaN, 30}, {10, 10, 10}, 2.0},
      {"nor has a zero reference", {10, 20, 30}, {10, 0, 10}, 2.0},
      {"rounds measured on one side only are dropped", {1, 2, 3, 4}, {1, 1, 1}, 2.0},
      {"no round measured both", {kNaN}, {1}, kNaN},
      {"nothing measured", {}, {}, kNaN},
  };
  for (const Case& c : cases) {
    const double got = MedianRatio(c.ours, c.reference);
    // EXPECT_DOUBLE_EQ fails even when both sides are NaN, hence the separate branch.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    } else {
      EXPECT_DOUBLE_EQ(got, c.want) << c.name;
    }
  }
}

TEST(BenchRun, RatioLineShowsEveryRoundAndTheMedian) {
  // The ratios are printed in round order, 10/30, 20/10, 30/20, while the median is the middle of
  // the sorted 0.33, 1.50, 2.00.
  EXPECT_EQ(RatioLine({10, 20, 30}, {30, 10, 20}), "0.33 2.00 1.50, median 1.50");
  EXPECT_EQ(RatioLine({kNaN}, {1}), "no round measured both");
}

}  // namespace
}  // namespace quenzo::bench
