// /interface wireguard and its peers over the real WireGuard manager on a
// recording runner and temporary folders.
#include "vpn/shell_commands.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "vpn/vpn_test_support.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {
namespace {

using cli::Actor;
using cli::ErrorLine;
using cli::GreenLine;
using cli::RedLine;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::kBobPublic;
using test_support::kAlicePublic;

class WireGuardMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<WireGuardManager>(
        runner_, nl_, WireGuardOptions{.store_dir = tmp_.path() / "vpn", .config_dir = tmp_.path() / "wg"});
    AddWireGuardCommands(exec_, *manager_);
  }
  std::string Run(const std::string& line, const std::string& role = "full") {
    std::string out = exec_.Execute(line, Actor{"someone", role, "", ""}).text;
    manager_->WaitIdle();
    return out;
  }

  testutil::TempDir tmp_{"wg-menu"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::unique_ptr<WireGuardManager> manager_;
  cli::Executor exec_;
};

TEST_F(WireGuardMenu, VerbsAndTheirLines) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify wireguard");
  const std::string peers_denied = RedLine("Permission denied: viewer role cannot modify wireguard peers");
  const std::string usage = RedLine("Usage: /interface wireguard [print|add|remove|enable|disable|peers]");
  const std::string peers_usage = RedLine("Usage: /interface wireguard peers [print|add|remove]");
  struct Case {
    std::string line;
    std::string role;
    std::string answer;
  } cases[] = {
      {"/interface wireguard add listen-port=99", "full",
       RedLine("Usage: /interface wireguard add name=<name> [listen-port=<port>]")},
      {"/interface wireguard add name=wg0", "read", denied},
      {"/interface wireguard add name=wg0 listen-port=abc", "full", GreenLine("WireGuard interface wg0 added.")},
      {"/interface wireguard add name=wg1 listen-port=70000", "full",
       ErrorLine("Error adding WireGuard interface: ", core::Error("listen_port: 70000 is not between 1 and 65535"))},
      {"/interface wireguard add name=../x", "full",
       ErrorLine("Error adding WireGuard interface: ", core::Error("name: invalid interface name \"../x\""))},
      {"/interface wireguard frobnicate", "full", usage},
      {"/interface wireguard frobnicate", "read", denied},
      {"/interface wireguard PRINT", "full", usage},
      {"/interface wireguard remove", "full", RedLine("Usage: /interface wireguard remove <name>")},
      {"/interface wireguard enable", "full", RedLine("Usage: /interface wireguard enable <name>")},
      {"/interface wireguard disable wg9", "full", ErrorLine("Error: ", core::Error("interface \"wg9\" not found"))},
      {"/interface wireguard disable wg0", "full", GreenLine("WireGuard interface wg0 disabled.")},
      {"/interface wireguard peers add interface=wg0", "full",
       RedLine("Usage: /interface wireguard peers add interface=<iface> public-key=<key> [endpoint=host:port] "
               "[allowed-address=cidr]")},
      {std::string("/interface wireguard peers add interface=wg0 public-key=") + kBobPublic, "read", peers_denied},
      {std::string("/interface wireguard peers add interface=wg0 public-key=") + kBobPublic +
           " endpoint=198.51.100.7:51820 allowed-address=10.0.0.2/32,10.0.1.0/24",
       "full", GreenLine("WireGuard peer added successfully.")},
      {std::string("/interface wireguard PEER add interface=wg0 public-key=") + kAlicePublic + " endpoint=host.example",
       "full", GreenLine("WireGuard peer added successfully.")},
      {"/interface wireguard peers interface=wg0", "full", peers_usage},
      {"/interface wireguard peers interface=wg0", "read", peers_denied},
      {"/interface wireguard peers remove interface=wg0", "full",
       RedLine("Usage: /interface wireguard peers remove interface=<iface> public-key=<key>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " as " + c.role);
    EXPECT_EQ(Run(c.line, c.role), c.answer);
  }
  EXPECT_EQ(manager_->ListInterfaces().at(0).listen_port, 51820) << "a port that is no integer is the default";
  const auto peers = manager_->ListPeers("wg0");
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_EQ(peers[0].endpoint_address, "198.51.100.7");
  EXPECT_EQ(peers[0].endpoint_port, 51820);
  EXPECT_EQ(peers[1].endpoint_port, 0);

  const std::string table = cli::StripANSI(Run("/interface wireguard print", "read"));
  EXPECT_THAT(table, ::testing::MatchesRegex("(.|\n)*X +wg0 +51820 +[A-Za-z0-9+/=]{44} +stopped(.|\n)*"));
  const std::string listed = cli::StripANSI(Run("/interface wireguard peers print interface=wg0", "read"));
  EXPECT_THAT(listed, HasSubstr("198.51.100.7:51820"));
  EXPECT_THAT(listed, HasSubstr("10.0.0.2/32,10.0.1.0/24"));
  EXPECT_THAT(cli::StripANSI(Run("/interface wireguard peers print interface=wg7", "read")),
              Not(HasSubstr(kBobPublic)));
  EXPECT_THAT(cli::StripANSI(Run("/interface wireguard peers", "read")), HasSubstr(kAlicePublic));

  EXPECT_EQ(Run(std::string("/interface wireguard peers remove interface=wg0 public-key=") + kBobPublic),
            GreenLine("WireGuard peer removed successfully."));
  EXPECT_EQ(Run("/interface wireguard remove wg0"), GreenLine("WireGuard interface wg0 removed."));
  EXPECT_TRUE(manager_->ListInterfaces().empty());
}

// What Tab offers in the WireGuard menus is what their rows take, with an
// interface and a peer present.
TEST_F(WireGuardMenu, EveryOfferIsAcceptedAndCompletes) {
  ASSERT_EQ(Run("/interface wireguard add name=wg0 listen-port=51820"), GreenLine("WireGuard interface wg0 added."));
  ASSERT_EQ(Run(std::string("/interface wireguard peers add interface=wg0 public-key=") + kBobPublic +
                " allowed-address=10.0.0.2/32"),
            GreenLine("WireGuard peer added successfully."));
  cli::testing::ExpectEveryOfferAccepted(exec_);
  EXPECT_EQ(cli::testing::DoubleTab(exec_, "/interface wireguard peers ").list, "\n  add       print     remove\n");
}

}  // namespace
}  // namespace quenzo::vpn
