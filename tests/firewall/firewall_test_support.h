// Helpers the firewall area's unit tests share. The test programs are built a
// few sources at a time as one file, so a helper every source defined for
// itself would clash there; each lives here once instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "firewall/compiler.h"
#include "host/settings_file.h"
#include "testing/wait.h"

namespace quenzo::firewall::test_support {

// A file's text, or "<missing>" when it cannot be read, so a comparison
// shows what was there rather than failing on the read.
inline std::string Slurp(const std::filesystem::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// The rule lines (not chain declarations) that one rule gives in the
// ruleset compiled from it alone, as the apply compiles every ruleset.
template <class Rule>
std::vector<std::string> CompiledLines(const Rule& rule, const InterfaceRoles& roles) {
  std::vector<FilterRule> filter;
  std::vector<NATRule> nat;
  std::vector<MangleRule> mangle;
  if constexpr (std::is_same_v<Rule, FilterRule>) {
    filter.push_back(rule);
  } else if constexpr (std::is_same_v<Rule, NATRule>) {
    nat.push_back(rule);
  } else {
    mangle.push_back(rule);
  }
  const CompiledRuleset c = CompileRuleset(filter, nat, mangle, roles);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (const std::string& id : c.line_ids) {
    const std::size_t end = c.payload.find('\n', pos);
    const std::string line = c.payload.substr(pos, end - pos);
    pos = end + 1;
    if (id == rule.id && line.starts_with("-A ")) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace quenzo::firewall::test_support
