// The bridge manager's operations: what a save runs on the host, word for
// word, and how the STP text sets the kernel's state.
#include "bridge/bridge_manager.h"

#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_test_support.h"
#include "core/json.h"
#include "core/validate.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_host.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"

namespace quenzo::bridge {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testutil::TempDir;
using test_support::BridgeManagerTest;
using test_support::MakeLink;
using test_support::Slurp;

// Follows one minimal save through every channel it uses: commands, STP state, netlink changes and
// the stored file.
TEST_F(BridgeManagerTest, BridgeSavedWithOnlyANameGetsDefaultsAndIsCreated) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.name = "br0"}));

  // With filtering off and PVID 1 the add needs no options. The set that follows always names both
  // values, so a bridge that existed already ends up with the same settings.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br0 type bridge",
                                               "ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 1"));
  EXPECT_EQ(StpState("br0"), "1");
  // MTU and link state go over netlink and not through the ip program, so they are missing from
  // the command list. The link comes up last, once it is configured, and no MAC is set because
  // none was given.
  EXPECT_THAT(nl_.Changes(), ElementsAre("SetLinkMTU br0 1500", "SetLinkUp br0 up"));

  BridgeConfigStore s = Stored();
  ASSERT_EQ(s.bridges.size(), 1U);
  const BridgeInstance& b = s.bridges[0];
  // An empty id is replaced by a generated one that starts with "br-".
  EXPECT_THAT(b.id, StartsWith("br-"));
  EXPECT_EQ(b.mtu, 1500);
  EXPECT_EQ(b.pvid, 1);
  EXPECT_EQ(b.stp, "rstp");
  EXPECT_EQ(b.priority, 32768);
  EXPECT_FALSE(b.vlan_filtering);
  // These bits are mode 0644: the owner may write the file and everyone may read it. The mask
  // keeps only the nine permission bits for the comparison.
  EXPECT_EQ(fs::status(Store()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// One case per operation: what the recording runner sees, word for word.
TEST_F(BridgeManagerTest, CommandArgumentLists) {
  // Commands run by setup are cleared before act, so want lists those of act alone, complete and
  // in order. An empty want means that act must run nothing.
  struct Case {
    std::string name;
    std::function<void(BridgeManager&)> setup;
    std::function<void(BridgeManager&)> act;
    std::vector<std::string> want;
  };
  auto bridge0 = [](BridgeManager& m) { ASSERT_TRUE(m.SaveBridge({.id = "b0", .name = "br0"})); };
  // Builds on bridge0, so a case that starts from port1 has both the bridge and its attached port.
  auto port1 = [bridge0](BridgeManager& m) {
    bridge0(m);
    ASSERT_TRUE(m.SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"}));
  };
  // "10,20-22" joins a single id and a range, with one tagged and one untagged port, so each of
  // the two runs must yield one command per port.
  auto vlan_entry = [](bool disabled) {
    return BridgeVLAN{.id = "v1",
                      .bridge = "br0",
                      .vlan_ids = "10,20-22",
                      .tagged = std::vector<std::string>{"eth1"},
                      .untagged = std::vector<std::string>{"eth2"},
                      .disabled = disabled};
  };
  // A run of consecutive ids is one command per port.
  const std::vector<std::string> add_10_to_22 = {
      "bridge vlan add dev eth1 vid 10", "bridge vlan add dev eth2 vid 10 untagged",
      "bridge vlan add dev eth1 vid 20-22", "bridge vlan add dev eth2 vid 20-22 untagged"};
  // Removal goes run by run and then port by port, as adding does, but without the untagged flag:
  // the id alone says what to remove.
  const std::vector<std::string> del_10_to_22 = {"bridge vlan del dev eth1 vid 10", "bridge vlan del dev eth2 vid 10",
                                                 "bridge vlan del dev eth1 vid 20-22",
                                                 "bridge vlan del dev eth2 vid 20-22"};

  const std::vector<Case> cases = {
      {"bridge with filtering, PVID, addresses",
       nullptr,
       [](BridgeManager& m) {
         // Filtering and a PVID other than 1 are already given when the link is created, and the
         // set repeats them. Addresses follow once the link is there.
         ASSERT_TRUE(m.SaveBridge({.name = "br1",
                                   .stp = "mstp",
                                   .vlan_filtering = true,
                                   .pvid = 10,
                                   .ip_addresses = {"10.0.0.1/24", "fd00::1/64"}}));
       },
       {"ip link add br1 type bridge vlan_filtering 1 vlan_default_pvid 10",
        "ip link set br1 type bridge vlan_filtering 1 vlan_default_pvid 10", "ip addr add 10.0.0.1/24 dev br1",
        "ip addr add fd00::1/64 dev br1"}},
      {"port with only bridge and interface",
       bridge0,
       [](BridgeManager& m) { ASSERT_TRUE(m.SavePort({.bridge = "br0", .interface = "eth1"})); },
       {"ip link set eth1 master br0", "ip link set eth1 up", "bridge link set dev eth1 isolated off",
        "bridge link set dev eth1 learning off", "bridge link set dev eth1 ingress_filtering off",
        "bridge link set dev eth1 cost 10", "bridge vlan add dev eth1 vid 1 pvid untagged"}},
      {"port with every option",
       bridge0,
       [](BridgeManager& m) {
         // A horizon of 1 turns port isolation on. Priority and cost, when both are in range,
         // share one command.
         ASSERT_TRUE(m.SavePort({.bridge = "br0",
                                 .interface = "eth2",
                                 .pvid = 20,
                                 .ingress_filtering = true,
                                 .priority = 5,
                                 .path_cost = 7,
                                 .horizon = 1,
                                 .learn = true}));
       },
       {"ip link set eth2 master br0", "ip link set eth2 up", "bridge link set dev eth2 isolated on",
        "bridge link set dev eth2 learning on", "bridge link set dev eth2 ingress_filtering on",
        "bridge link set dev eth2 priority 5 cost 7", "bridge vlan add dev eth2 vid 20 pvid untagged"}},
      {"port priority and cost at the kernel's limits",
       bridge0,
       [](BridgeManager& m) {
         // 63 and 65535 are the highest values passed on; the next case goes one past each.
         ASSERT_TRUE(
             m.SavePort({.bridge = "br0", .interface = "eth1", .pvid = 4094, .priority = 63, .path_cost = 65535}));
       },
       {"ip link set eth1 master br0", "ip link set eth1 up", "bridge link set dev eth1 isolated off",
        "bridge link set dev eth1 learning off", "bridge link set dev eth1 ingress_filtering off",
        "bridge link set dev eth1 priority 63 cost 65535", "bridge vlan add dev eth1 vid 4094 pvid untagged"}},
      {"port priority and cost beyond them",
       bridge0,
       [](BridgeManager& m) {
         // Neither value is passed on here, so the whole priority and cost command disappears, and
         // the save still succeeds.
         ASSERT_TRUE(m.SavePort({.bridge = "br0", .interface = "eth1", .priority = 64, .path_cost = 65536}));
       },
       {"ip link set eth1 master br0", "ip link set eth1 up", "bridge link set dev eth1 isolated off",
        "bridge link set dev eth1 learning off", "bridge link set dev eth1 ingress_filtering off",
        "bridge vlan add dev eth1 vid 1 pvid untagged"}},
      {"disabled port",
       bridge0,
       [](BridgeManager& m) { ASSERT_TRUE(m.SavePort({.bridge = "br0", .interface = "eth1", .disabled = true})); },
       {"ip link set eth1 nomaster"}},
      {"disable then enable a port",
       port1,
       [](BridgeManager& m) {
         // The second argument means disabled, so true detaches the port. Enabling it runs the
         // full setup again, since a link that leaves a bridge loses its port settings there.
         ASSERT_TRUE(m.SetPortState("p1", true));
         ASSERT_TRUE(m.SetPortState("p1", false));
       },
       {"ip link set eth1 nomaster", "ip link set eth1 master br0", "ip link set eth1 up",
        "bridge link set dev eth1 isolated off", "bridge link set dev eth1 learning off",
        "bridge link set dev eth1 ingress_filtering off", "bridge link set dev eth1 cost 10",
        "bridge vlan add dev eth1 vid 1 pvid untagged"}},
      {"delete a port",
       port1,
       [](BridgeManager& m) { ASSERT_TRUE(m.DeletePort("p1")); },
       {"ip link set eth1 nomaster"}},
      {"delete a bridge with ports and a VLAN entry",
       [port1, vlan_entry](BridgeManager& m) {
         // The VLAN entry is saved disabled. Deleting the bridge then detaches both ports before
         // the link goes and runs no vlan command for the entry.
         port1(m);
         ASSERT_TRUE(m.SavePort({.id = "p2", .bridge = "br0", .interface = "eth2"}));
         ASSERT_TRUE(m.SaveVLAN(vlan_entry(true)));
       },
       [](BridgeManager& m) { ASSERT_TRUE(m.DeleteBridge("b0")); },
       {"ip link set eth1 nomaster", "ip link set eth2 nomaster", "ip link del br0"}},
      {"disable and enable a bridge",
       bridge0,
       [](BridgeManager& m) {
         // A state change only takes the link down or up and does not configure the bridge again.
         ASSERT_TRUE(m.SetBridgeState("b0", true));
         ASSERT_TRUE(m.SetBridgeState("b0", false));
       },
       {"ip link set br0 down", "ip link set br0 up"}},
      {"add and delete addresses by id and by name",
       bridge0,
       [](BridgeManager& m) {
         // The blanks around the address are trimmed before it is stored and passed on, which is
         // why the next call finds it listed.
         ASSERT_TRUE(m.AddBridgeIP("b0", " 192.168.88.1/24 "));
         ASSERT_TRUE(m.AddBridgeIP("br0", "192.168.88.1/24"));  // listed already: nothing runs
         ASSERT_TRUE(m.AddBridgeIP("br0", "fd00::1/64"));
         ASSERT_TRUE(m.DeleteBridgeIP("br0", "192.168.88.1/24"));
         ASSERT_TRUE(m.DeleteBridgeIP("b0", "10.9.9.9/8"));  // not listed: deleted from the link anyway
       },
       {"ip addr add 192.168.88.1/24 dev br0", "ip addr add fd00::1/64 dev br0", "ip addr del 192.168.88.1/24 dev br0",
        "ip addr del 10.9.9.9/8 dev br0"}},
      {"VLAN entry", nullptr, [vlan_entry](BridgeManager& m) { ASSERT_TRUE(m.SaveVLAN(vlan_entry(false))); },
       add_10_to_22},
      {"disable, enable and delete a VLAN entry", nullptr,
       [vlan_entry](BridgeManager& m) {
         // Five calls follow but want holds only four groups of commands: saving the disabled
         // entry and disabling it again account for one removal between them.
         ASSERT_TRUE(m.SaveVLAN(vlan_entry(true)));
         ASSERT_TRUE(m.SetVLANState("v1", true));
         ASSERT_TRUE(m.SetVLANState("v1", false));
         ASSERT_TRUE(m.SetVLANState("v1", true));
         ASSERT_TRUE(m.DeleteVLAN("v1"));  // disabled: removed again all the same
       },
       [&] {
         // Removal, adding and two more removals, put together from the two lists above so that
         // the wording stands in one place.
         std::vector<std::string> v = del_10_to_22;
         v.insert(v.end(), add_10_to_22.begin(), add_10_to_22.end());
         v.insert(v.end(), del_10_to_22.begin(), del_10_to_22.end());
         v.insert(v.end(), del_10_to_22.begin(), del_10_to_22.end());
         return v;
       }()},
      {"reversed range and blank list run nothing",
       nullptr,
       [](BridgeManager& m) {
         // A range that runs backwards holds no ids, and blanks count as given, unlike an empty
         // text, which is refused. Both saves succeed.
         ASSERT_TRUE(m.SaveVLAN({.bridge = "br0", .vlan_ids = "30-25", .tagged = std::vector<std::string>{"eth1"}}));
         ASSERT_TRUE(m.SaveVLAN({.bridge = "br0", .vlan_ids = "  ", .tagged = std::vector<std::string>{"eth1"}}));
       },
       {}},
      {"forwarding table",
       nullptr,
       [](BridgeManager& m) {
         // Without a bridge the whole table is read; with one, "br br0" narrows it. The flush
         // names dynamic entries, so permanent ones stay.
         ASSERT_TRUE(m.ListHosts());
         ASSERT_TRUE(m.ListHosts("br0"));
         ASSERT_TRUE(m.FlushHosts("br0"));
       },
       {"bridge fdb show", "bridge fdb show br br0", "bridge fdb flush dev br0 dynamic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder, fake host and manager instead of the fixture's, so no link
    // or record leaks into the next case.
    TempDir dir;
    host::FakeHost fake({.sysfs_root = dir.path() / "sys"});
    host::FakeRunner& runner = fake.runner;
    fake.netlink.AddLink(MakeLink({.name = "eth1", .kind = "veth"}));
    fake.netlink.AddLink(MakeLink({.name = "eth2", .kind = "veth"}));
    BridgeManager m(runner, fake.netlink, {.store_path = dir.path() / "bridge.json", .sysfs_root = dir.path() / "sys"});
    // A nullptr setup makes an empty std::function, and calling that would throw.
    if (c.setup) {
      c.setup(m);
    }
    runner.ClearCalls();
    c.act(m);
    EXPECT_THAT(runner.CallLines(), ElementsAreArray(c.want));
  }
}

TEST_F(BridgeManagerTest, StpStateFollowsTheStpText) {
  auto m = Open();
  // The comparison is exact: "RSTP" is accepted by the save but is neither "rstp" nor "stp", so
  // the state is 0, the same as for "mstp" and "none".
  for (auto [stp, want] : std::vector<std::pair<std::string, std::string>>{
           {"rstp", "1"}, {"stp", "1"}, {"mstp", "0"}, {"none", "0"}, {"RSTP", "0"}}) {
    // The id stays the same, so each round changes the one bridge, and the kernel's state has to
    // follow it from 1 to 0.
    ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0", .stp = stp}));
    EXPECT_EQ(StpState("br0"), want) << stp;
  }
}

}  // namespace
}  // namespace quenzo::bridge
