// The /interface bridge and /interface bridge port menus per role, against
// the real bridge manager on a fake kernel and a recording runner.
#include "bridge/shell_commands.h"

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_manager.h"
#include "bridge/bridge_test_support.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::bridge {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// A link of the fake kernel, up or down as its flags say.
host::Link MenuLink(std::string name, unsigned flags, int mtu = 1500) {
  // The last MAC byte is the length of the name, so "lo" gets 2 while "eth0" and "eth1" both get 4
  // and share an address; a test that tells links apart by MAC needs another scheme. The length is
  // read here because the next statement moves the name away.
  const std::uint8_t tag = static_cast<std::uint8_t>(name.size());
  return test_support::MakeLink({.name = std::move(name),
                                 .flags = flags,
                                 .oper = (flags & IFF_UP) != 0 ? host::OperState::kUp : host::OperState::kDown,
                                 .mac = {0x02, 0, 0, 0, 0, tag},
                                 .mtu = mtu});
}

// Each instance is a whole router of its own: temporary directory, fake kernel, recording runner,
// manager and executor. Members are destroyed in reverse order, so the manager goes before the
// runner and kernel it was given; keep new members that it uses above it.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-bridge-shell"};
  host::FakeNetlink nl;
  host::FakeRunner runner;
  // A pointer, because the manager is made in the constructor's body, after the links and the sys
  // directory exist.
  std::unique_ptr<BridgeManager> bridges;

  Menus() {
    nl.AddLink(MenuLink("lo", IFF_UP | IFF_LOOPBACK, 65536));
    nl.AddLink(MenuLink("eth0", IFF_UP | IFF_BROADCAST));
    // Without IFF_UP this link starts down, unlike eth0; it is the one the tests attach to a
    // bridge.
    nl.AddLink(MenuLink("eth1", IFF_BROADCAST));
    std::filesystem::create_directories(dir / "sys");
    // Both paths lie under the temporary directory, which keeps the store and the sysfs lookups of
    // one instance apart from the host's.
    bridges = std::make_unique<BridgeManager>(
        runner, nl, BridgeManagerOptions{.store_path = dir / "bridge.json", .sysfs_root = dir / "sys"});
    AddShellCommands(exec, *bridges);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

// The role is checked before the words: a viewer's "frob" is denied, while an admin's gets the
// usage line. "PRINT" is denied to a viewer too, so the match on print is case-sensitive.
TEST(BridgeMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify bridge");
  const std::string port_denied = RedLine("Permission denied: viewer role cannot modify bridge ports");
  // Missing parameters are reported before any lookup: "port add bridge=br0" gets the usage line
  // although no bridge br0 exists in a fresh shell.
  const std::vector<LineCase> cases = {
      {"/interface bridge add name=br1", kViewer, denied},
      {"/interface bridge frob", kViewer, denied},
      {"/interface bridge frob", kAdmin, RedLine("Usage: /interface bridge [print|add|remove|enable|disable|port]")},
      {"/interface bridge add", kAdmin, RedLine("Usage: /interface bridge add name=<name>")},
      {"/interface bridge add name=br1", kAdmin, GreenLine("Bridge br1 added.")},
      {"/interface bridge remove", kAdmin, RedLine("Usage: /interface bridge remove <id|name>")},
      {"/interface bridge remove nosuch", kAdmin, "\x1b[31mError deleting bridge: bridge not found\x1b[0m\n"},
      {"/interface bridge disable", kAdmin, RedLine("Usage: /interface bridge disable <id|name>")},
      {"/interface bridge port add bridge=br0", kAdmin,
       RedLine("Usage: /interface bridge port add bridge=<bridge> interface=<iface>")},
      {"/interface bridge port add bridge=br0 interface=eth1", kViewer, port_denied},
      {"/interface bridge port PRINT", kViewer, port_denied},
      {"/interface bridge port frob", kAdmin, RedLine("Usage: /interface bridge port [print|add|remove]")},
      {"/interface bridge port remove", kAdmin, RedLine("Usage: /interface bridge port remove <interface>")},
      {"/interface bridge port enable eth1", kAdmin, RedLine("Usage: /interface bridge port [print|add|remove]")},
      {"/interface bridge port remove port-1", kAdmin, "\x1b[31mError: port not found\x1b[0m\n"},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

// The steps build on one another in a single shell, so their order matters: the bridge must exist
// before its port, and the listing with the X must come before the enable.
TEST(BridgeMenuTest, NamesWorkWhereIdsDo) {
  Menus m;
  EXPECT_EQ(m.Run("/interface bridge add name=br0"), GreenLine("Bridge br0 added."));
  auto list = m.bridges->ListBridges();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].id, StartsWith("br-"));
  // Disabling goes by name and enabling by id, and each reply repeats the word that was typed.
  EXPECT_EQ(m.Run("/interface bridge disable br0"), GreenLine("Bridge br0 disabled."));
  EXPECT_TRUE(m.bridges->ListBridges()[0].disabled);
  EXPECT_THAT(Plain(m.Run("/interface bridge", kViewer)), HasSubstr(" X      br0 "));
  EXPECT_EQ(m.Run("/interface bridge enable " + list[0].id), GreenLine("Bridge " + list[0].id + " enabled."));

  // Drops the commands recorded so far, so the match on the attach command below can't be met by
  // an earlier one.
  m.runner.ClearCalls();
  EXPECT_EQ(m.Run("/interface bridge port add bridge=br0 interface=eth1"),
            GreenLine("Port eth1 attached to bridge br0."));
  EXPECT_THAT(m.runner.CallLines("ip"), Contains("ip link set eth1 master br0"));
  auto ports = m.bridges->ListPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_THAT(Plain(m.Run("/interface bridge port", kViewer)), HasSubstr(" eth1       br0 "));
  // The table shows the interface, and the interface names the port.
  EXPECT_EQ(m.Run("/interface bridge port remove eth1"), GreenLine("Bridge port eth1 removed."));
  EXPECT_THAT(m.bridges->ListPorts(), IsEmpty());
  EXPECT_THAT(m.runner.CallLines("ip"), Contains("ip link set eth1 nomaster"));
  // The id still does too.
  ASSERT_EQ(m.Run("/interface bridge port add bridge=br0 interface=eth1"),
            GreenLine("Port eth1 attached to bridge br0."));
  // Read anew, since the port listed earlier has been removed. at() throws on an empty list, where
  // an index would be undefined behaviour.
  const std::string id = m.bridges->ListPorts().at(0).id;
  // "rem" also shows that a shortened command word is accepted.
  EXPECT_EQ(m.Run("/interface bridge port rem " + id), GreenLine("Bridge port " + id + " removed."));
  EXPECT_EQ(m.Run("/interface bridge remove br0"), GreenLine("Bridge br0 removed."));
  EXPECT_THAT(m.bridges->ListBridges(), IsEmpty());
}

// The bridge and port are made first so that completion has names to offer. The checks at the end
// still expect br0 and eth1, so the sweeps before them must leave both in place.
TEST(BridgeShellTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  ASSERT_EQ(m.Run("/interface bridge add name=br0"), GreenLine("Bridge br0 added."));
  ASSERT_EQ(m.Run("/interface bridge port add bridge=br0 interface=eth1"),
            GreenLine("Port eth1 attached to bridge br0."));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface bridge port ").list, "\n  add       print     remove\n");
  // With one port attached there is one candidate, so the line itself is completed, with a space
  // after it; eth0 is in no bridge and is not offered. Several candidates, as in the check above,
  // give a list instead.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface bridge port remove ").line,
            "/interface bridge port remove eth1 ");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface bridge disable b").line, "/interface bridge disable br0 ");
}

}  // namespace
}  // namespace quenzo::bridge
