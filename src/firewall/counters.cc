/*
 * Sums the packet and byte counts of an iptables-save listing into a table keyed by rule id. One
 * function runs the tool and hands its text to the parser, which takes only lines that carry both
 * a counter and an id comment. A failed run gives an error and no table, so a caller can tell it
 * from a ruleset without such lines.
 */
#include "firewall/counters.h"

#include <charconv>
#include <chrono>

#include "core/strings.h"

namespace quenzo::firewall {

namespace {

constexpr std::size_t kMaxCounterLine = 64 * 1024;

std::uint64_t Count(std::string_view s) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

}  // namespace

CounterTable ParseRuleCounters(std::string_view listing) {
  constexpr std::string_view kMarker = "--comment \"id:";
  CounterTable table;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) {
      end = listing.size();
    }
    if (end - pos > kMaxCounterLine) {
      break;
    }
    std::string_view line = core::TrimSpace(listing.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with('[')) {
      continue;
    }
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) {
      continue;
    }
    std::string_view counts = line.substr(1, close - 1);
    std::size_t colon = counts.find(':');
    // Exactly one colon may stand between the brackets: "[12:3400]" gives 12 packets and 3400
    // bytes, while "[1:2:3]" is skipped.
    if (colon == std::string_view::npos || counts.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    std::size_t mark = line.find(kMarker);
    if (mark == std::string_view::npos) {
      continue;
    }
    std::string_view rest = line.substr(mark + kMarker.size());
    std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) {
      continue;
    }
    auto it = table.find(rest.substr(0, quote));
    // An id gets its entry at its first line, even with both counts 0, so a rule without traffic
    // is still in the table.
    if (it == table.end()) {
      it = table.emplace(std::string(rest.substr(0, quote)), RuleCounters{}).first;
    }
    // Added, not assigned: the lines [2:100] and [3:150] of one rule give 5 packets and 250 bytes.
    it->second.packets += Count(counts.substr(0, colon));
    it->second.bytes += Count(counts.substr(colon + 1));
  }
  return table;
}

core::Result<CounterTable> ReadRuleCounters(host::CommandRunner& runner) {
  host::Command cmd{.program = "iptables-save",
                    .args = {"-c"},
                    .output = host::Command::Output::kStdout,
                    .timeout = std::chrono::seconds(60)};
  auto out = host::Output(runner, cmd);
  if (!out) {
    return core::Fail(core::Errorf("failed to read rule counters: %w", out.error()));
  }
  return ParseRuleCounters(*out);
}

}  // namespace quenzo::firewall
