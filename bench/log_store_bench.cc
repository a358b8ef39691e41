// The log store against the plainest structure that does the same job: a
// deque of timestamped entries trimmed to 2000, searched by lower-casing
// each entry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/format.h"
#include "logging/log_store.h"

namespace log_store_bench {
namespace {

// The interface number is i % 16, so "eth3" occurs in one message of 16: 250 of the 4000, and 125
// of the last 2000.
std::vector<std::string> Messages() {
  std::vector<std::string> out;
  for (int i = 0; i < 4000; ++i) {
    out.push_back(
        quenzo::core::Sprintf("[NetSync] Restored IP 10.%d.%d.1/24 on interface eth%d", i % 250, i % 7, i % 16));
  }
  return out;
}

void LogAdd_ours(benchmark::State& state) {
  // Built before the timed loop, so the formatting is not measured.
  auto messages = Messages();
  quenzo::logging::Logger store;
  std::size_t i = 0;
  for (auto _ : state) {
    store.Add("system,info", messages[i++ % messages.size()]);
  }
}
BENCHMARK(LogAdd_ours)->Name("log/add/ours");

struct PlainEntry {
  std::int64_t id;
  std::chrono::system_clock::time_point time;
  std::string topics;
  std::string message;
};

void LogAdd_reference(benchmark::State& state) {
  auto messages = Messages();
  std::deque<PlainEntry> store;
  std::int64_t id = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    store.push_back({++id, std::chrono::system_clock::now(), "system,info", messages[i++ % messages.size()]});
    // Checked after each push, so the deque briefly holds 2001 entries and one pop brings it back
    // to 2000.
    if (store.size() > 2000) {
      store.pop_front();
    }
  }
}
BENCHMARK(LogAdd_reference)->Name("log/add/reference");

void LogList_ours(benchmark::State& state) {
  auto messages = Messages();
  quenzo::logging::Logger store;
  for (const auto& m : messages) {
    store.Add("system,info", m);
  }
  for (auto _ : state) {
    auto got = store.List(100, "eth3");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(LogList_ours)->Name("log/filtered-list/ours");

void LogList_reference(benchmark::State& state) {
  auto messages = Messages();
  // Needs at least 2000 messages, or the start iterator would fall before begin().
  std::deque<std::string> store(messages.end() - 2000, messages.end());
  for (auto _ : state) {
    std::vector<std::string> got;
    std::string needle = "eth3";
    // Walks from the newest entry back, so the limit keeps the newest matches. With 125 matches
    // present, it stops at the hundredth, message 2403, after 1597 entries.
    for (auto it = store.rbegin(); it != store.rend() && got.size() < 100; ++it) {
      // Lower-cases a copy, so the result keeps the original text.
      std::string lower = *it;
      // The unsigned char parameter matters: std::tolower is undefined for negative values other
      // than EOF.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find(needle) != std::string::npos) {
        got.push_back(*it);
      }
    }
    // Matches were gathered newest first; this returns them oldest first.
    std::reverse(got.begin(), got.end());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(LogList_reference)->Name("log/filtered-list/reference");

}  // namespace
}  // namespace log_store_bench
