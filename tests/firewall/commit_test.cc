// Firewall changes through the commit over its settings files: a failed
// write or a refused ruleset leaves every file, the records and the host as
// they were.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall_manager.h"
#include "firewall/firewall_test_support.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

// A namespace of its own: the test programs are built a few sources at a
// time as one file.
namespace quenzo::firewall::commit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::Slurp;

// A rename that moves a filter rule and a NAT rule writes two files. When
// the second cannot be written, the first is put back and nothing reaches
// iptables; when iptables-restore refuses the ruleset (it runs on the files
// already written), both are put back. Either way the records are as before.
TEST(FirewallCommitTest, AFailedWriteOrApplyPutsEveryFileBack) {
  logging::GetLogger();
  struct Case {
    const char* name;
    bool nat_unwritable;
    bool restore_refuses;
    bool stands;
  };
  const std::vector<Case> cases = {
      {"the second file cannot be written", true, false, false},
      {"iptables-restore refuses the ruleset", false, true, false},
      {"everything goes through", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir{"quenzo-firewall"};
    const fs::path folder = dir / "firewall";
    const fs::path meta = dir / "meta.json";
    ASSERT_TRUE(host::WriteFileAtomic(meta, R"({"interfaces":{"ether2":{"role":"LAN"}}})", 0644));
    host::FakeRunner runner;
    FirewallManager m(runner, FirewallOptions{.folder = folder, .metadata_path = meta.string()});
    ASSERT_TRUE(m.SaveFilterRule({.id = "lan", .chain = "input", .action = "accept", .in_interface = "ether2"}));
    ASSERT_TRUE(m.SaveNATRule({.id = "out", .chain = "srcnat", .action = "masquerade", .out_interface = "ether2"}));
    const std::string filter_before = Slurp(folder / "filter.json");
    const std::string nat_before = Slurp(folder / "nat.json");
    const auto filter_rules = m.ListFilterRules();
    const auto nat_rules = m.ListNATRules();
    if (c.nat_unwritable) {
      fs::remove(folder / "nat.json");
      fs::create_directory(folder / "nat.json");  // a folder in the file's place fails the write
    }
    std::vector<std::string> nat_at_apply;
    runner.Expect("iptables-restore").Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
      nat_at_apply.push_back(Slurp(folder / "nat.json"));
      if (c.restore_refuses && nat_at_apply.size() == 1) {  // the change, not the tables put back
        return host::CommandResult{.exit_code = 4, .output = "iptables-restore: line 3 failed\n"};
      }
      return host::CommandResult{};
    });
    runner.ClearCalls();

    m.RenameInterface("ether2", "lan9");

    if (c.stands) {
      for (const FilterRule& r : m.ListFilterRules()) {
        if (r.id == "lan") {
          EXPECT_EQ(r.in_interface, "lan9");
        }
      }
      EXPECT_EQ(nat_at_apply.size(), 1U);
      EXPECT_THAT(Slurp(folder / "filter.json"), HasSubstr("lan9"));
      EXPECT_THAT(Slurp(folder / "nat.json"), HasSubstr("lan9"));
      continue;
    }
    EXPECT_EQ(m.ListFilterRules(), filter_rules);
    EXPECT_EQ(m.ListNATRules(), nat_rules);
    EXPECT_EQ(Slurp(folder / "filter.json"), filter_before);
    if (c.nat_unwritable) {
      EXPECT_TRUE(nat_at_apply.empty()) << "nothing reaches the host after a failed write";
      EXPECT_EQ(runner.Count("ipset"), 0U);
    } else {
      EXPECT_EQ(Slurp(folder / "nat.json"), nat_before);
      ASSERT_FALSE(nat_at_apply.empty());
      EXPECT_THAT(nat_at_apply.front(), HasSubstr("lan9")) << "the ruleset is applied after the save";
    }
  }
}

}  // namespace
}  // namespace quenzo::firewall::commit
