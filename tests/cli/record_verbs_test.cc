#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"

namespace quenzo::cli {
namespace {

// Three menus of named records: one that removes and switches them, one
// that only removes them, one that only switches them.
struct RecordMenus {
  Executor exec;
  std::vector<std::string> calls;  // "remove r1", "enable r1", "disable r1"

  RecordMenus() {
    const auto remove = [this](const std::string& word) {
      calls.push_back("remove " + word);
      return CommandOutput{GreenLine(word + " removed.")};
    };
    const auto set_enabled = [this](const std::string& word, bool enabled) {
      calls.push_back((enabled ? "enable " : "disable ") + word);
      return CommandOutput{GreenLine(word + (enabled ? " enabled." : " disabled."))};
    };
    const auto menu = [](std::vector<Verb> verbs) {
      return Menu{.print = [](const CommandRequest&) { return CommandOutput{"table\n"}; },
                  .verbs = std::move(verbs),
                  .usage = "Usage: the menu's words"};
    };
    exec.table().Add(MenuRow({{"both"}}, menu(RecordStateVerbs("/both", "<id|name>", {}, remove, set_enabled))));
    exec.table().Add(MenuRow({{"gone"}}, menu(RecordStateVerbs("/gone", "<name>", {}, remove, nullptr))));
    exec.table().Add(MenuRow({{"switched"}}, menu(RecordStateVerbs("/switched", "<name>", {}, nullptr, set_enabled))));
  }
};

// Each verb takes the record as its first word, says how it is used without
// one, and a menu offers only the verbs it was given.
TEST(RecordStateVerbs, EachVerbTakesTheRecordOrSaysItsUsage) {
  struct Case {
    std::string line;
    std::string out;
    std::string call;  // empty: nothing ran
  };
  const std::vector<Case> cases = {
      {"both remove r1", GreenLine("r1 removed."), "remove r1"},
      {"both rem r1", GreenLine("r1 removed."), "remove r1"},
      {"both delete r1", GreenLine("r1 removed."), "remove r1"},
      {"both enable r1", GreenLine("r1 enabled."), "enable r1"},
      {"both DISABLE r1", GreenLine("r1 disabled."), "disable r1"},
      {"both remove", RedLine("Usage: /both remove <id|name>"), ""},
      {"both enable", RedLine("Usage: /both enable <id|name>"), ""},
      {"both disable", RedLine("Usage: /both disable <id|name>"), ""},
      {"gone remove w1", GreenLine("w1 removed."), "remove w1"},
      {"gone remove", RedLine("Usage: /gone remove <name>"), ""},
      {"gone enable w1", RedLine("Usage: the menu's words"), ""},
      {"switched disable s1", GreenLine("s1 disabled."), "disable s1"},
      {"switched enable", RedLine("Usage: /switched enable <name>"), ""},
      {"switched remove s1", RedLine("Usage: the menu's words"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordMenus m;
    const CommandOutput out = m.exec.Execute(c.line, Actor{"admin", "full", "", ""});
    EXPECT_EQ(out.text, c.out);
    if (c.call.empty()) {
      EXPECT_TRUE(m.calls.empty());
    } else {
      EXPECT_EQ(m.calls, std::vector<std::string>{c.call});
    }
  }
}

}  // namespace
}  // namespace quenzo::cli
