// The /interface, /interface vlan and /ip address menus per role, against
// the real interfaces manager on a fake kernel.
#include "network/shell_commands.h"

#include <linux/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "testing/fake_netlink.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// The last byte of the hardware address is the length of the name, so eth0 and eth1 both get
// 02:00:00:00:00:04 and lo ends in 02. The table test below compares these addresses, so a link
// with a longer name would need another expected row. The operational state follows IFF_UP alone.
host::Link MakeLink(std::string name, unsigned flags, int mtu = 1500) {
  host::Link l;
  l.name = std::move(name);
  l.flags = flags;
  l.mtu = mtu;
  l.operstate = static_cast<std::uint8_t>((flags & IFF_UP) != 0 ? host::OperState::kUp : host::OperState::kDown);
  l.hardware_address = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(l.name.size())};
  l.stats = host::LinkStats{};
  return l;
}

// Gives each test its own fake kernel with lo and eth0 up and eth1 down, under a real manager and
// operations layer. The members are destroyed in reverse order of declaration, and net and ops
// hold on to what is declared above them, so a new member has to go after whatever it uses.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-network-shell"};
  host::FakeNetlink nl;
  MetadataManager meta{(dir / "metadata.json").string()};
  std::unique_ptr<Manager> net;
  std::unique_ptr<ops::InterfaceOps> ops;
  std::vector<std::string> told;  // what the address participants heard

  Menus() {
    nl.AddLink(MakeLink("lo", IFF_UP | IFF_LOOPBACK, 65536));
    nl.AddLink(MakeLink("eth0", IFF_UP | IFF_BROADCAST));
    nl.AddLink(MakeLink("eth1", IFF_BROADCAST));
    // With the background tasks off, the manager acts only when a test calls it, so the list of
    // kernel changes can be compared exactly.
    net = std::make_unique<Manager>(meta, nl, Manager::Options{.start_tasks = false});
    ops = std::make_unique<ops::InterfaceOps>(*net, nullptr);
    ops->JoinAddressChange("probe", [this](std::string_view iface, std::string_view cidr, bool add) {
      told.push_back(std::string(add ? "add " : "del ") + std::string(iface) + " " + std::string(cidr));
    });
    AddShellCommands(exec, *net, *ops);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

// The pairs of cases pin the order of the checks. A missing interface name gives the usage line
// even to a viewer. With a name present the role comes next, so a viewer gets the denial whether
// mtu is absent or out of range. Only then are the presence and the value of mtu looked at. 68 and
// 9000 are accepted, 67 and 9001 are not. Parameter names match in either case, and an unknown
// subcommand is echoed in lower case.
TEST(InterfaceMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify interfaces");
  const std::string set_usage = RedLine("Usage: /interface set <name> mtu=<val>");
  const std::string bad_mtu = RedLine("Invalid MTU value (68-9000)");
  const std::vector<LineCase> cases = {
      {"/interface set", kViewer, set_usage},
      {"/interface set eth0", kViewer, denied},
      {"/interface set eth0", kAdmin, set_usage},
      {"/interface set eth0 mtu=9001", kAdmin, bad_mtu},
      {"/interface set eth0 mtu=67", kAdmin, bad_mtu},
      {"/interface set eth0 mtu=big", kAdmin, bad_mtu},
      {"/interface set eth0 mtu=9001", kViewer, denied},
      {"/interface set eth0 mtu=68", kAdmin, GreenLine("Interface eth0 MTU updated to 68.")},
      {"/interface set eth0 MTU=9000", kOperator, GreenLine("Interface eth0 MTU updated to 9000.")},
      {"/interface enable", kViewer, RedLine("Usage: /interface enable <name>")},
      {"/interface disable", kAdmin, RedLine("Usage: /interface disable <name>")},
      {"/interface disable eth0", kViewer, denied},
      {"/interface disable eth0", kAdmin, GreenLine("Interface eth0 disabled successfully.")},
      {"/interface enable eth1", kAdmin, GreenLine("Interface eth1 enabled successfully.")},
      {"/interface frobnicate", kViewer, RedLine("Unknown interface subcommand: frobnicate")},
      {"/interface FROB", kAdmin, RedLine("Unknown interface subcommand: frob")},
      {"/interface wireguard print", kViewer, RedLine("WireGuard subsystem not available.")},
      {"/interface eoip add name=x", kAdmin, RedLine("EoIP subsystem not available.")},
      {"/interface vrrp", kAdmin, RedLine("VRRP subsystem not available.")},
      {"/interface pppoe-client", kAdmin, RedLine("PPPoE subsystem not available.")},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

// Run without a role may make changes, so the first line fails on its value and the next two on
// the viewer role. The list must still be empty after all three, which shows that a refusal comes
// before the kernel call and not after it.
TEST(InterfaceMenuTest, ChangesReachTheKernelOnlyWhenAllowed) {
  Menus m;
  m.Run("/interface set eth0 mtu=9001");
  m.Run("/interface set eth0 mtu=1400", kViewer);
  m.Run("/interface disable eth0", kViewer);
  EXPECT_THAT(m.nl.Changes(), IsEmpty());
  m.Run("/interface set eth0 mtu=9000");
  m.Run("/interface disable eth0");
  EXPECT_THAT(m.nl.Changes(), ElementsAre("SetLinkMTU eth0 9000", "SetLinkUp eth0 down"));
  // Only the start is compared: the colour code and the reason from the layer below, which has to
  // reach the user.
  EXPECT_THAT(m.Run("/interface enable nosuch"), StartsWith("\x1b[31mError: link not found"));
}

TEST(InterfaceMenuTest, TablePrintsEveryLink) {
  Menus m;
  // The address is set through the manager, so the table shows what the manager knows and not what
  // an earlier command printed.
  ASSERT_TRUE(m.net->AddInterfaceIP("eth0", "192.0.2.1/24"));
  const std::string table = m.Run("interface");
  // The bare menu, PRINT in capitals and show must give identical bytes, colours included, and the
  // viewer role must not change the table.
  EXPECT_EQ(m.Run("/interface PRINT", kViewer), table);
  EXPECT_EQ(m.Run("/interface show"), table);
  // Columns are checked without colour codes, because the codes would sit between the padded
  // cells. The two checks on the raw table then cover the colours. Columns are as wide as their
  // widest cell, so a longer name or address in the fixture shifts these rows.
  const std::string plain = Plain(table);
  EXPECT_THAT(plain, HasSubstr(" FLAGS  NAME  TYPE    STATE  MTU    MAC ADDRESS        IP ADDRESSES "));
  EXPECT_THAT(plain, HasSubstr(" R      eth0  device  UP     1500   02:00:00:00:00:04  192.0.2.1/24 "));
  EXPECT_THAT(plain, HasSubstr(" X      eth1  device  DOWN   1500   02:00:00:00:00:04  -            "));
  EXPECT_THAT(table, HasSubstr("\x1b[32mUP\x1b[0m"));
  EXPECT_THAT(table, HasSubstr("\x1b[31mDOWN\x1b[0m"));
}

// Capitals in PRINT are not taken as print here, unlike in the parent menu: the word falls through
// to the changing subcommands, where a viewer is denied and an admin sees the usage. The id is
// checked before the parent, so vlan-id=0 with no interface reports the id. 0 and 4095 lie just
// outside the range. Without name= the link is called parent.id, as in eth0.10, and both spellings
// of the id parameter are accepted.
TEST(VLANMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify VLANs");
  const std::string usage = RedLine("Usage: /interface vlan [print|add|remove]");
  const std::vector<LineCase> cases = {
      {"/interface vlan PRINT", kViewer, denied},
      {"/interface vlan PRINT", kAdmin, usage},
      {"/interface vlan frob", kViewer, denied},
      {"/interface vlan add vlan-id=0", kAdmin, RedLine("Invalid vlan-id (1-4094)")},
      {"/interface vlan add vlan-id=4095 interface=eth0", kAdmin, RedLine("Invalid vlan-id (1-4094)")},
      {"/interface vlan add vlan-id=x name=v", kAdmin, RedLine("Invalid vlan-id (1-4094)")},
      {"/interface vlan add vlan-id=10", kAdmin, RedLine("Missing parent interface (interface=...)")},
      {"/interface vlan add vlan_id=10 interface=eth0", kViewer, denied},
      {"/interface vlan add vlan_id=10 interface=eth0", kAdmin, GreenLine("VLAN interface eth0.10 created.")},
      {"/interface vlan add vlan-id=20 vlan_id=30 interface=eth0 name=guest", kOperator,
       GreenLine("VLAN interface guest created.")},
      {"/interface vlan remove", kAdmin, RedLine("Usage: /interface vlan remove <name>")},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(VLANMenuTest, AddCreatesTheLinkUpAndPrintsIt) {
  Menus m;
  m.Run("/interface vlan add vlan_id=10 interface=eth0");
  // Creation has to come first, since the link must exist before it can be set up.
  EXPECT_THAT(m.nl.Changes(), ElementsAre("CreateVLAN eth0.10 eth0 10 1500", "SetLinkUp eth0.10 up"));
  EXPECT_THAT(Plain(m.Run("/interface vlan", kViewer)), HasSubstr(" 0  eth0.10  10       eth0       1500  UP    "));
  // The short form rem works like remove. This step also frees the name eth0.10, which the last
  // check of the test relies on: a link left over from here would look like one left by the failed
  // add.
  EXPECT_EQ(m.Run("/interface vlan rem eth0.10"), GreenLine("VLAN eth0.10 removed."));

  // A kernel without 802.1Q: the manager's error, nothing left behind.
  m.nl.SetVLANSupported(false);
  m.nl.ClearChanges();
  EXPECT_THAT(m.Run("/interface vlan add vlan-id=10 interface=eth0"),
              StartsWith("\x1b[31mError creating VLAN: failed to create VLAN link: "));
  EXPECT_FALSE(m.nl.Find("eth0.10"));
}

// The role is checked before the subcommand is recognised, so a viewer gets the denial even for
// frob, while an admin gets the usage line. Leaving out either the address or the interface gives
// the same usage line for add. The bogus address is compared as a whole, with the colour codes and
// the newline.
TEST(IPAddressMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify IP addresses");
  const std::string add_usage = RedLine("Usage: /ip address add address=<ip/mask> interface=<iface>");
  const std::vector<LineCase> cases = {
      {"/ip", kViewer, cli::YellowLine("IP subsystem. Available: address")},
      {"/ip frob", kViewer, RedLine("Unknown IP command: frob")},
      {"/ip address add address=192.0.2.1/24 interface=eth0", kViewer, denied},
      {"/ip addr frob", kViewer, denied},
      {"/ip address PRINT", kViewer, denied},
      {"/ip address frob", kAdmin, RedLine("Usage: /ip address [print|add|remove]")},
      {"/ip address add address=192.0.2.1/24", kAdmin, add_usage},
      {"/ip address add interface=eth0", kOperator, add_usage},
      {"/ip address remove address=192.0.2.1/24", kAdmin,
       RedLine("Usage: /ip address remove address=<ip/mask> interface=<iface>")},
      {"/ip address add address=192.0.2.1/24 interface=eth0", kOperator,
       GreenLine("IP address 192.0.2.1/24 added to interface eth0.")},
      {"/ip address add address=bogus interface=eth0", kAdmin,
       "\x1b[31mError adding IP address: invalid IP/CIDR \"bogus\": invalid CIDR address\x1b[0m\n"},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(IPAddressMenuTest, ChangesGoThroughTheOperationsLayer) {
  Menus m;
  EXPECT_EQ(m.Run("/ip addr add address=192.0.2.17/24 interface=eth0"),
            GreenLine("IP address 192.0.2.17/24 added to interface eth0."));
  // Added straight through the manager, past the operations layer. The probe must therefore still
  // hold one entry, while the table lists both addresses.
  ASSERT_TRUE(m.net->AddInterfaceIP("eth0", "2001:db8::5/64"));
  EXPECT_THAT(m.told, ElementsAre("add eth0 192.0.2.17/24"));
  const std::string table = Plain(m.Run("/ip address", kViewer));
  EXPECT_THAT(table, HasSubstr(" #  ADDRESS         NETWORK     INTERFACE  STATUS  \n"));
  EXPECT_THAT(table, HasSubstr(" 0  192.0.2.17/24   192.0.2.0   eth0       enabled \n"));
  EXPECT_THAT(table, HasSubstr(" 1  2001:db8::5/64  2001:db8::  eth0       enabled \n"));
  EXPECT_EQ(m.Run("/ip address remove address=192.0.2.17/24 interface=eth0"),
            GreenLine("IP address 192.0.2.17/24 removed from interface eth0."));
  EXPECT_THAT(m.told, ElementsAre("add eth0 192.0.2.17/24", "del eth0 192.0.2.17/24"));
  // A refused change reaches no participant.
  EXPECT_THAT(m.Run("/ip address remove address=198.51.100.1/24 interface=eth9"),
              StartsWith("\x1b[31mError removing IP address: "));
  EXPECT_EQ(m.told.size(), 2u);
}

// The first three checks take the whole executor instead of a list of lines, so what the menus
// offer and what they accept are held against each other in both directions.
TEST(NetworkShellTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // An empty list means that the first Tab already settled the word, so the second has nothing to
  // show.
  struct Case {
    std::string line;
    std::string after;  // the line after one Tab
    std::string list;   // what a second Tab lists
  };
  // A single match is completed with a blank after it, as with "/ip a" and interface=l. Several
  // matches are completed as far as they agree: interface=e grows to interface=eth, and the second
  // Tab lists eth0 and eth1. When nothing is shared the line stays as typed, and the short form
  // addr is not rewritten. Link names come from the fixture, so adding a link there changes these
  // lists.
  const std::vector<Case> cases = {
      {"/ip a", "/ip address ", ""},
      {"/ip addr ", "/ip addr ", "\n  add       print     remove\n"},
      {"/ip address add ", "/ip address add ", "\n  address=     interface=\n"},
      {"/ip address remove interface=e", "/ip address remove interface=eth", "\n  eth0      eth1\n"},
      {"/interface set ", "/interface set ", "\n  eth0      eth1      lo        mtu=\n"},
      {"/interface vlan add interface=l", "/interface vlan add interface=lo ", ""},
  };
  for (const auto& c : cases) {
    const auto r = cli::testing::DoubleTab(m.exec, c.line);
    EXPECT_EQ(r.line, c.after) << c.line;
    EXPECT_EQ(r.list, c.list) << c.line;
  }
}

}  // namespace
}  // namespace quenzo::network
