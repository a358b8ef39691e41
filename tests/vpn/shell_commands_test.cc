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
#include "vpn/vpn_access.h"
#include "vpn/vpn_test_support.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {
namespace {

using cli::ErrorLine;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kViewer;
using cli::testing::LineCase;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::kBobPublic;
using test_support::kAlicePublic;

// Gives each test a command shell whose rows work on a real manager, with commands and kernel
// faked and the manager's three folders under one temporary folder. A line given to Run goes
// through exec to the rows that AddWireGuardCommands registered and on to the manager, so a test
// can check both the printed line and the state left behind. Members are destroyed in reverse
// order: exec, the manager, the fakes, then the folder.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir tmp{"wg-menu"};
  host::FakeRunner runner;
  host::FakeNetlink nl;
  std::unique_ptr<WireGuardManager> manager;

  Menus() {
    manager = std::make_unique<WireGuardManager>(
        runner, nl,
        WireGuardOptions{
            .store_dir = tmp.path() / "vpn", .config_dir = tmp.path() / "wg", .socket_dir = tmp.path() / "run"});
    AddWireGuardCommands(exec, *manager);
  }
  // The manager applies a change on its own worker.
  void Settle() const { WaitQueueIdle(*manager); }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(WireGuardMenuTest, VerbsAndTheirLines) {
  Menus m;
  const std::string denied = RedLine("Permission denied: viewer role cannot modify wireguard");
  const std::string peers_denied = RedLine("Permission denied: viewer role cannot modify wireguard peers");
  const std::string usage = RedLine("Usage: /interface wireguard [print|add|remove|enable|disable|peers]");
  const std::string peers_usage = RedLine("Usage: /interface wireguard peers [print|add|remove]");
  const std::string not_alone =
      RedLine("Unknown parameter \"interface\" for /interface wireguard peers (it takes no parameter).");
  // The rows run on one shell and build on each other: wg0 has to be added before the row that
  // disables it and the rows that give it peers, and the refused adds of wg1 and ../x must store
  // nothing. A viewer gets the permission line even for the unknown verb frobnicate, where an
  // admin gets the usage line. PRINT in capitals is refused, while PEER is taken like peers.
  const std::vector<LineCase> cases = {
      {"/interface wireguard add listen-port=99", kAdmin,
       RedLine("Usage: /interface wireguard add name=<name> [listen-port=<port>]")},
      {"/interface wireguard add name=wg0", kViewer, denied},
      {"/interface wireguard add name=wg0 listen-port=abc", kAdmin, GreenLine("WireGuard interface wg0 added.")},
      {"/interface wireguard add name=wg1 listen-port=70000", kAdmin,
       ErrorLine("Error adding WireGuard interface: ", core::Error("listen_port: 70000 is not between 1 and 65535"))},
      {"/interface wireguard add name=../x", kAdmin,
       ErrorLine("Error adding WireGuard interface: ", core::Error("name: invalid interface name \"../x\""))},
      {"/interface wireguard frobnicate", kAdmin, usage},
      {"/interface wireguard frobnicate", kViewer, denied},
      {"/interface wireguard PRINT", kAdmin, usage},
      {"/interface wireguard remove", kAdmin, RedLine("Usage: /interface wireguard remove <name>")},
      {"/interface wireguard enable", kAdmin, RedLine("Usage: /interface wireguard enable <name>")},
      {"/interface wireguard disable wg9", kAdmin, ErrorLine("Error: ", core::Error("interface \"wg9\" not found"))},
      {"/interface wireguard disable wg0", kAdmin, GreenLine("WireGuard interface wg0 disabled.")},
      {"/interface wireguard peers add interface=wg0", kAdmin,
       RedLine("Usage: /interface wireguard peers add interface=<iface> public-key=<key> [endpoint=host:port] "
               "[allowed-address=cidr]")},
      {std::string("/interface wireguard peers add interface=wg0 public-key=") + kBobPublic, kViewer, peers_denied},
      {std::string("/interface wireguard peers add interface=wg0 public-key=") + kBobPublic +
           " endpoint=198.51.100.7:51820 allowed-address=10.0.0.2/32,10.0.1.0/24",
       kAdmin, GreenLine("WireGuard peer added successfully.")},
      {std::string("/interface wireguard PEER add interface=wg0 public-key=") + kAlicePublic + " endpoint=host.example",
       kAdmin, GreenLine("WireGuard peer added successfully.")},
      // The listing's interface= goes after print; alone it is taken by no word.
      {"/interface wireguard peers interface=wg0", kAdmin, not_alone},
      {"/interface wireguard peers interface=wg0", kViewer, not_alone},
      {"/interface wireguard peers frobnicate", kAdmin, peers_usage},
      {"/interface wireguard peers remove interface=wg0", kAdmin,
       RedLine("Usage: /interface wireguard peers remove interface=<iface> public-key=<key>")},
  };
  cli::testing::ExpectLinesInTurn(m, cases);
  // Index 0 is wg0, the one interface whose add succeeded. Its port text abc fell back to 51820,
  // whereas 70000 is an integer and so reached the range check that refused it.
  EXPECT_EQ(m.manager->ListInterfaces().at(0).listen_port, 51820) << "a port that is no integer is the default";
  const auto peers = m.manager->ListPeers("wg0");
  // A wrong count ends the test here, because the lines below index both entries. The two are the
  // admin's adds; the viewer's add was denied.
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_EQ(peers[0].endpoint_address, "198.51.100.7");
  EXPECT_EQ(peers[0].endpoint_port, 51820);
  EXPECT_EQ(peers[1].endpoint_port, 0);

  const std::string table = cli::StripANSI(m.Run("/interface wireguard print", kViewer));
  // MatchesRegex has to match the whole text, so the wildcard at each end takes up whatever
  // surrounds the row. X and stopped follow from the earlier disable row. A key is 44 characters
  // because 32 bytes in base64 make 11 groups of 4, the last one padded.
  EXPECT_THAT(table, ::testing::MatchesRegex("(.|\n)*X +wg0 +51820 +[A-Za-z0-9+/=]{44} +stopped(.|\n)*"));
  const std::string listed = cli::StripANSI(m.Run("/interface wireguard peers print interface=wg0", kViewer));
  EXPECT_THAT(listed, HasSubstr("198.51.100.7:51820"));
  EXPECT_THAT(listed, HasSubstr("10.0.0.2/32,10.0.1.0/24"));
  // No peer was added to wg7, so a filter that was ignored would show up here as Bob's key.
  EXPECT_THAT(cli::StripANSI(m.Run("/interface wireguard peers print interface=wg7", kViewer)),
              Not(HasSubstr(kBobPublic)));
  // With neither print nor a filter, the menu word alone still lists peers, including the one
  // added through PEER.
  EXPECT_THAT(cli::StripANSI(m.Run("/interface wireguard peers", kViewer)), HasSubstr(kAlicePublic));

  // Only Bob's peer is taken off, so wg0 still has Alice's when it is removed below: an interface
  // need not be emptied first.
  EXPECT_EQ(m.Run(std::string("/interface wireguard peers remove interface=wg0 public-key=") + kBobPublic),
            GreenLine("WireGuard peer removed successfully."));
  EXPECT_EQ(m.Run("/interface wireguard remove wg0"), GreenLine("WireGuard interface wg0 removed."));
  EXPECT_TRUE(m.manager->ListInterfaces().empty());
}

// What Tab offers in the WireGuard menus is what their rows take, with an
// interface and a peer present.
TEST(WireGuardMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  // The sweeps below need a stored interface and peer to have names to offer, so a failed set-up
  // ends the test at once.
  ASSERT_EQ(m.Run("/interface wireguard add name=wg0 listen-port=51820"), GreenLine("WireGuard interface wg0 added."));
  ASSERT_EQ(m.Run(std::string("/interface wireguard peers add interface=wg0 public-key=") + kBobPublic +
                  " allowed-address=10.0.0.2/32"),
            GreenLine("WireGuard peer added successfully."));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // The expected text is exact: each word but the last is padded to ten characters. interface= is
  // absent from the list, in line with the refusal of "peers interface=wg0" in the test above.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface wireguard peers ").list, "\n  add       print     remove\n");
}

}  // namespace
}  // namespace quenzo::vpn
