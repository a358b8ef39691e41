// The /interface eoip menu over the real manager on the fake host.
#include "eoip/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/executor.h"
#include "cli/output.h"
#include "eoip/manager.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::eoip {
namespace {

using cli::Actor;
using cli::ErrorLine;
using cli::GreenLine;
using cli::RedLine;
using ::testing::HasSubstr;

class EoIPMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
    manager_ = std::make_unique<Manager>(
        ManagerOptions{.file = dir_ / "eoip.json", .io = &io_, .runner = &host_.runner, .netlink = &host_.netlink});
    AddShellCommands(exec_, *manager_);
  }
  std::string Run(const std::string& line, const std::string& role = "full") {
    return exec_.Execute(line, Actor{"someone", role, "", ""}).text;
  }

  testutil::TempDir dir_{"eoip-menu"};
  host::FakeHost host_;
  host::FakeTunnelIO io_{nullptr, "198.51.100.1", &host_.netlink};
  std::unique_ptr<Manager> manager_;
  cli::Executor exec_;
};

TEST_F(EoIPMenu, VerbsAndTheirLines) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify EoIP");
  const std::string usage = RedLine("Usage: /interface eoip [print|add|remove|enable|disable]");
  const std::string add_usage = RedLine("Usage: /interface eoip add name=<name> remote-address=<ip> tunnel-id=<id>");
  struct Case {
    std::string line;
    std::string role;
    std::string answer;
  };
  const Case cases[] = {
      // The tunnel id is checked first, also when the name is missing.
      {"/interface eoip add remote-address=198.51.100.2", "full", RedLine("Invalid tunnel-id (1-65535)")},
      {"/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=70000", "full",
       RedLine("Invalid tunnel-id (1-65535)")},
      {"/interface eoip add name=e1 tunnel-id=7", "full", add_usage},
      {"/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7", "read", denied},
      {"/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7", "full",
       GreenLine("EoIP tunnel e1 added.")},
      {"/interface eoip add name=e2 remote-address=2001:db8::1 tunnel-id=8", "full",
       ErrorLine("Error adding EoIP tunnel: ", core::Error("invalid remote address: 2001:db8::1"))},
      {"/interface eoip frobnicate", "full", usage},
      {"/interface eoip frobnicate", "read", denied},
      {"/interface eoip PRINT", "full", usage},  // print in capitals is no print verb
      {"/interface eoip remove", "full", RedLine("Usage: /interface eoip remove <name|id>")},
      {"/interface eoip enable", "full", RedLine("Usage: /interface eoip enable <name|id>")},
      {"/interface eoip disable nope", "full", ErrorLine("Error: ", core::Error("tunnel not found"))},
      // A tunnel is named by its name, as the table shows it and Tab offers it.
      {"/interface eoip disable e1", "full", GreenLine("EoIP tunnel e1 disabled.")},
      {"/interface eoip disable e1", "read", denied},
      {"/interface eoip enable e1", "full", GreenLine("EoIP tunnel e1 enabled.")},
      {"/interface eoip disable E1", "full", ErrorLine("Error: ", core::Error("tunnel not found"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " as " + c.role);
    EXPECT_EQ(Run(c.line, c.role), c.answer);
  }
  // The table shows both words the verbs take: the name and the id.
  const std::string id = manager_->List().at(0).id;
  const std::string table = cli::StripANSI(Run("/interface eoip print", "read"));
  EXPECT_THAT(table, ::testing::ContainsRegex("FLAGS +NAME +REMOTE-ADDRESS +TUNNEL-ID +STATUS +ID"));
  EXPECT_THAT(table, ::testing::ContainsRegex("R +e1 +198\\.51\\.100\\.2 +7 +stopped +" + id));
  EXPECT_EQ(Run("/interface eoip disable " + id), GreenLine("EoIP tunnel " + id + " disabled."));
  EXPECT_THAT(cli::StripANSI(Run("/interface eoip")), ::testing::ContainsRegex("X +e1 "));
  EXPECT_TRUE(manager_->List().at(0).disabled);
  EXPECT_EQ(Run("/interface eoip enable " + id), GreenLine("EoIP tunnel " + id + " enabled."));
  EXPECT_FALSE(manager_->List().at(0).disabled);
  EXPECT_EQ(Run("/interface eoip rem e1"), GreenLine("EoIP tunnel e1 removed."));
  EXPECT_TRUE(manager_->List().empty());
}

// The menu has its line in the command directory, below /interface.
TEST_F(EoIPMenu, HelpListsTheMenu) {
  EXPECT_THAT(Run("help", "read"),
              HasSubstr("    /interface eoip              - Ethernet over IP GRE tunnels (print, add, remove)\n"));
}

// What Tab offers for the menu is what its row takes, with a tunnel
// present.
TEST_F(EoIPMenu, EveryOfferIsAcceptedAndCompletes) {
  ASSERT_EQ(Run("/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7"),
            GreenLine("EoIP tunnel e1 added."));
  cli::testing::ExpectEveryOfferAccepted(exec_);
}

}  // namespace
}  // namespace quenzo::eoip
