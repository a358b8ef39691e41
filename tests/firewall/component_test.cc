// The firewall as a participant of interface renames, over the real
// interfaces, metadata and firewall managers on a fake host: a rule that
// names the link follows it, and so does a rule that names an interface
// list, through the role that moved with the link's metadata.
#include "firewall/component.h"

#include <net/if.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall_manager.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "ops/interfaces_access.h"
#include "testing/fake_host.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class FirewallRename : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::GetLogger();
    fake_.netlink.AddLink(host::UpVeth("eth1"));
    fake_.netlink.AddLink(host::UpVeth("eth2"));
    metadata_ = std::make_unique<network::MetadataManager>(meta_.string());
    ASSERT_TRUE(metadata_->Set("eth2", "WAN", "uplink").has_value());
    interfaces_ = std::make_unique<network::Manager>(
        *metadata_, fake_.netlink,
        network::Manager::Options{.proc_net_dev = (dir_.path() / "proc_net_dev").string(), .start_tasks = false});
    ops_ = std::make_unique<ops::InterfaceOps>(*interfaces_, nullptr);
    firewall_ = std::make_unique<FirewallManager>(
        fake_.runner, FirewallOptions{.folder = dir_.path() / "firewall", .metadata_path = meta_.string()});
    ASSERT_TRUE(JoinInterfaceOps(*ops_, *firewall_).has_value());
  }

  // The payload of the last iptables-restore that committed.
  std::string LastPayload() const {
    std::string last;
    for (const auto& c : fake_.runner.Calls()) {
      if (c.program == "iptables-restore" && (c.args.empty() || c.args[0] != "--test")) {
        last = c.input.value_or("");
      }
    }
    return last;
  }

  testutil::TempDir dir_{"quenzo-firewall-rename"};
  std::filesystem::path meta_ = dir_.path() / "metadata.json";
  host::FakeHost fake_;
  std::unique_ptr<network::MetadataManager> metadata_;
  std::unique_ptr<network::Manager> interfaces_;
  std::unique_ptr<ops::InterfaceOps> ops_;
  std::unique_ptr<FirewallManager> firewall_;
};

TEST_F(FirewallRename, RulesFollowTheLinkAndItsRole) {
  EXPECT_THAT(ops::InterfaceOpsTestAccess::RenameParticipants(*ops_), ElementsAre("firewall"));
  // The default masquerade resolves the WAN list to eth2.
  ASSERT_THAT(LastPayload(), HasSubstr("-A POSTROUTING -o eth2 "));

  // No rule names eth2 itself; the role moved with the metadata, and the
  // rule set is applied again.
  ASSERT_TRUE(ops_->Rename("eth2", "wan1").has_value());
  EXPECT_THAT(LastPayload(), AllOf(HasSubstr("-A POSTROUTING -o wan1 "), Not(HasSubstr("eth2"))));

  // A rule that names the link takes the new name, stored and applied.
  ASSERT_TRUE(
      firewall_->SaveFilterRule({.id = "from-lan", .chain = "forward", .action = "drop", .in_interface = "eth1"})
          .has_value());
  ASSERT_TRUE(ops_->Rename("eth1", "lan1").has_value());
  auto rules = firewall_->ListFilterRules();
  ASSERT_EQ(rules.size(), 3U);
  EXPECT_EQ(rules[2].in_interface, "lan1");
  EXPECT_THAT(LastPayload(), AllOf(HasSubstr("-A FORWARD -i lan1 "), Not(HasSubstr("eth1"))));
  auto stored = host::ReadFile(dir_.path() / "firewall" / "filter.json");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_THAT(**stored, AllOf(HasSubstr("\"in_interface\": \"lan1\""), Not(HasSubstr("eth1"))));
}

}  // namespace
}  // namespace quenzo::firewall
