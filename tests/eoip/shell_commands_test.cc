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

using cli::ErrorLine;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kViewer;
using cli::testing::LineCase;
using ::testing::HasSubstr;

struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"eoip-menu"};
  host::FakeHost host;
  host::FakeTunnelIO io{nullptr, "198.51.100.1", &host.netlink};
  std::unique_ptr<Manager> manager;

  Menus() {
    host.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
    manager = std::make_unique<Manager>(
        ManagerOptions{.file = dir / "eoip.json", .io = &io, .runner = &host.runner, .netlink = &host.netlink});
    AddShellCommands(exec, *manager);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(EoIPMenuTest, VerbsAndTheirLines) {
  Menus m;
  const std::string denied = RedLine("Permission denied: viewer role cannot modify EoIP");
  const std::string usage = RedLine("Usage: /interface eoip [print|add|remove|enable|disable]");
  const std::string add_usage = RedLine("Usage: /interface eoip add name=<name> remote-address=<ip> tunnel-id=<id>");
  struct Case {
    std::string line;
    std::string role;
    std::string answer;
  };
  const std::vector<LineCase> cases = {
      // The tunnel id is checked first, also when the name is missing.
      {"/interface eoip add remote-address=198.51.100.2", kAdmin, RedLine("Invalid tunnel-id (1-65535)")},
      {"/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=70000", kAdmin,
       RedLine("Invalid tunnel-id (1-65535)")},
      {"/interface eoip add name=e1 tunnel-id=7", kAdmin, add_usage},
      {"/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7", kViewer, denied},
      {"/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7", kAdmin,
       GreenLine("EoIP tunnel e1 added.")},
      {"/interface eoip add name=e2 remote-address=2001:db8::1 tunnel-id=8", kAdmin,
       ErrorLine("Error adding EoIP tunnel: ", core::Error("invalid remote address: 2001:db8::1"))},
      {"/interface eoip frobnicate", kAdmin, usage},
      {"/interface eoip frobnicate", kViewer, denied},
      {"/interface eoip PRINT", kAdmin, usage},  // print in capitals is no print verb
      {"/interface eoip remove", kAdmin, RedLine("Usage: /interface eoip remove <name|id>")},
      {"/interface eoip enable", kAdmin, RedLine("Usage: /interface eoip enable <name|id>")},
      {"/interface eoip disable nope", kAdmin, ErrorLine("Error: ", core::Error("tunnel not found"))},
      // A tunnel is named by its name, as the table shows it and Tab offers it.
      {"/interface eoip disable e1", kAdmin, GreenLine("EoIP tunnel e1 disabled.")},
      {"/interface eoip disable e1", kViewer, denied},
      {"/interface eoip enable e1", kAdmin, GreenLine("EoIP tunnel e1 enabled.")},
      {"/interface eoip disable E1", kAdmin, ErrorLine("Error: ", core::Error("tunnel not found"))},
  };
  cli::testing::ExpectLinesInTurn(m, cases);
  // The table shows both words the verbs take: the name and the id.
  const std::string id = m.manager->List().at(0).id;
  const std::string table = cli::StripANSI(m.Run("/interface eoip print", kViewer));
  EXPECT_THAT(table, ::testing::ContainsRegex("FLAGS +NAME +REMOTE-ADDRESS +TUNNEL-ID +STATUS +ID"));
  EXPECT_THAT(table, ::testing::ContainsRegex("R +e1 +198\\.51\\.100\\.2 +7 +stopped +" + id));
  EXPECT_EQ(m.Run("/interface eoip disable " + id), GreenLine("EoIP tunnel " + id + " disabled."));
  EXPECT_THAT(cli::StripANSI(m.Run("/interface eoip")), ::testing::ContainsRegex("X +e1 "));
  EXPECT_TRUE(m.manager->List().at(0).disabled);
  EXPECT_EQ(m.Run("/interface eoip enable " + id), GreenLine("EoIP tunnel " + id + " enabled."));
  EXPECT_FALSE(m.manager->List().at(0).disabled);
  EXPECT_EQ(m.Run("/interface eoip rem e1"), GreenLine("EoIP tunnel e1 removed."));
  EXPECT_TRUE(m.manager->List().empty());
}

// The menu has its line in the command directory, below /interface.
TEST(EoIPMenuTest, HelpListsTheMenu) {
  Menus m;
  EXPECT_THAT(m.Run("help", kViewer),
              HasSubstr("    /interface eoip              - Ethernet over IP GRE tunnels (print, add, remove)\n"));
}

// What Tab offers for the menu is what its row takes, with a tunnel
// present.
TEST(EoIPMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  ASSERT_EQ(m.Run("/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7"),
            GreenLine("EoIP tunnel e1 added."));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
}

}  // namespace
}  // namespace quenzo::eoip
