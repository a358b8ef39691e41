// The live packet and byte counters of the compiled rules, read back from
// `iptables-save -c` and summed per rule id (a rule with several lines, one
// per interface pair, reports its total).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::firewall {

struct RuleCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const RuleCounters&, const RuleCounters&) = default;
};

// Looked up by std::string_view without making a string.
struct CounterKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CounterTable = std::unordered_map<std::string, RuleCounters, CounterKeyHash, std::equal_to<>>;

// The counters in an `iptables-save -c` listing: lines "[P:B] ... --comment
// "id:ID" ...". Policy lines (":CHAIN ..."), lines without an id comment and
// malformed counters are skipped; a counter that does not read counts 0.
// Reading stops at a line longer than 64 KiB.
CounterTable ParseRuleCounters(std::string_view listing);

// Runs `iptables-save -c` and parses it; its failure is the error
// ("failed to read rule counters: exit status 1").
core::Result<CounterTable> ReadRuleCounters(host::CommandRunner& runner);

}  // namespace quenzo::firewall
