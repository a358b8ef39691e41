// The live packet and byte counters of the compiled rules, read back from
// `iptables-save -c` and summed per rule id (a rule with several lines, one
// per interface pair, reports its total).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::firewall {

struct RuleCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const RuleCounters&, const RuleCounters&) = default;
};

using CounterTable = std::map<std::string, RuleCounters, std::less<>>;

// The counters in an `iptables-save -c` listing: lines "[P:B] ... --comment
// "id:ID" ...". Policy lines (":CHAIN ..."), lines without an id comment and
// malformed counters are skipped; a counter that does not read counts 0.
// Reading stops at a line longer than 64 KiB.
CounterTable ParseRuleCounters(std::string_view listing);

// Runs `iptables-save -c` and parses it; its failure is the error
// ("failed to read rule counters: exit status 1").
core::Result<CounterTable> ReadRuleCounters(host::CommandRunner& runner);

}  // namespace quenzo::firewall
