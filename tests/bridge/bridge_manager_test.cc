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

std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

struct LinkTemplate {
  std::string name{};
  std::string kind{};
  unsigned flags = 0;
  host::OperState oper = host::OperState::kUp;
  std::vector<std::uint8_t> mac{};
  int mtu = 1500;
};

host::Link MakeLink(const LinkTemplate& s) {
  host::Link l;
  l.name = s.name;
  l.kind = s.kind;
  l.flags = s.flags;
  l.operstate = static_cast<std::uint8_t>(s.oper);
  l.hardware_address = s.mac;
  l.mtu = s.mtu;
  l.stats = host::LinkStats{};
  return l;
}

// The fixture wires the manager to a fake host: its `ip` commands change the
// in-memory kernel (`ip link add NAME type bridge` creates the bridge and its
// sysfs folder, `ip link set IFACE master BR` attaches), as a real one would.
class BridgeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nl_.AddLink(MakeLink({.name = "eth1", .kind = "veth", .flags = IFF_UP | IFF_BROADCAST}));
    nl_.AddLink(MakeLink({.name = "eth2", .kind = "veth", .flags = IFF_UP | IFF_BROADCAST}));
  }

  fs::path Store() const { return dir_.path() / "etc" / "bridge.json"; }

  fs::path Sys() const { return dir_.path() / "sys"; }
  std::string StpState(const std::string& name) const { return Slurp(Sys() / "class/net" / name / "bridge/stp_state"); }

  std::unique_ptr<BridgeManager> Open() {
    return std::make_unique<BridgeManager>(runner_, nl_,
                                           BridgeManagerOptions{.store_path = Store(), .sysfs_root = Sys()});
  }

  BridgeConfigStore Stored() const {
    auto s = core::json::Decode<BridgeConfigStore>(Slurp(Store()));
    EXPECT_TRUE(s.has_value()) << Slurp(Store());
    return s.value_or(BridgeConfigStore{});
  }

  void WriteStore(const BridgeConfigStore& s) const {
    fs::create_directories(Store().parent_path());
    std::ofstream(Store()) << core::json::EncodeSettings(s);
  }

  TempDir dir_;
  host::FakeHost fake_{{.sysfs_root = dir_.path() / "sys"}};
  host::FakeRunner& runner_ = fake_.runner;
  host::FakeNetlink& nl_ = fake_.netlink;
};

TEST_F(BridgeManagerTest, BridgeSavedWithOnlyANameGetsDefaultsAndIsCreated) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.name = "br0"}));

  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br0 type bridge vlan_filtering 0 vlan_default_pvid 1",
                                               "ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 1"));
  EXPECT_EQ(StpState("br0"), "1");
  EXPECT_THAT(nl_.Changes(), ElementsAre("SetLinkMTU br0 1500", "SetLinkUp br0 up"));

  BridgeConfigStore s = Stored();
  ASSERT_EQ(s.bridges.size(), 1U);
  const BridgeInstance& b = s.bridges[0];
  EXPECT_THAT(b.id, StartsWith("br-"));
  EXPECT_EQ(b.mtu, 1500);
  EXPECT_EQ(b.pvid, 1);
  EXPECT_EQ(b.stp, "rstp");
  EXPECT_EQ(b.priority, 32768);
  EXPECT_FALSE(b.vlan_filtering);
  EXPECT_EQ(fs::status(Store()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// One case per operation: what the recording runner sees, word for word.
TEST_F(BridgeManagerTest, CommandArgumentLists) {
  struct Case {
    std::string name;
    std::function<void(BridgeManager&)> setup;
    std::function<void(BridgeManager&)> act;
    std::vector<std::string> want;
  };
  auto bridge0 = [](BridgeManager& m) { ASSERT_TRUE(m.SaveBridge({.id = "b0", .name = "br0"})); };
  auto port1 = [bridge0](BridgeManager& m) {
    bridge0(m);
    ASSERT_TRUE(m.SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"}));
  };
  auto vlan_entry = [](bool disabled) {
    return BridgeVLAN{.id = "v1",
                      .bridge = "br0",
                      .vlan_ids = "10,20-22",
                      .tagged = std::vector<std::string>{"eth1"},
                      .untagged = std::vector<std::string>{"eth2"},
                      .disabled = disabled};
  };
  const std::vector<std::string> add_10_to_22 = {
      "bridge vlan add dev eth1 vid 10", "bridge vlan add dev eth2 vid 10 untagged",
      "bridge vlan add dev eth1 vid 20", "bridge vlan add dev eth2 vid 20 untagged",
      "bridge vlan add dev eth1 vid 21", "bridge vlan add dev eth2 vid 21 untagged",
      "bridge vlan add dev eth1 vid 22", "bridge vlan add dev eth2 vid 22 untagged"};
  const std::vector<std::string> del_10_to_22 = {"bridge vlan del dev eth1 vid 10", "bridge vlan del dev eth2 vid 10",
                                                 "bridge vlan del dev eth1 vid 20", "bridge vlan del dev eth2 vid 20",
                                                 "bridge vlan del dev eth1 vid 21", "bridge vlan del dev eth2 vid 21",
                                                 "bridge vlan del dev eth1 vid 22", "bridge vlan del dev eth2 vid 22"};

  const std::vector<Case> cases = {
      {"bridge with filtering, PVID, addresses",
       nullptr,
       [](BridgeManager& m) {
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
         ASSERT_TRUE(
             m.SavePort({.bridge = "br0", .interface = "eth1", .pvid = 4094, .priority = 63, .path_cost = 65535}));
       },
       {"ip link set eth1 master br0", "ip link set eth1 up", "bridge link set dev eth1 isolated off",
        "bridge link set dev eth1 learning off", "bridge link set dev eth1 ingress_filtering off",
        "bridge link set dev eth1 priority 63 cost 65535", "bridge vlan add dev eth1 vid 4094 pvid untagged"}},
      {"port priority and cost beyond them",
       bridge0,
       [](BridgeManager& m) {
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
         port1(m);
         ASSERT_TRUE(m.SavePort({.id = "p2", .bridge = "br0", .interface = "eth2"}));
         ASSERT_TRUE(m.SaveVLAN(vlan_entry(true)));
       },
       [](BridgeManager& m) { ASSERT_TRUE(m.DeleteBridge("b0")); },
       {"ip link set eth1 nomaster", "ip link set eth2 nomaster", "ip link del br0"}},
      {"disable and enable a bridge",
       bridge0,
       [](BridgeManager& m) {
         ASSERT_TRUE(m.SetBridgeState("b0", true));
         ASSERT_TRUE(m.SetBridgeState("b0", false));
       },
       {"ip link set br0 down", "ip link set br0 up"}},
      {"add and delete addresses by id and by name",
       bridge0,
       [](BridgeManager& m) {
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
         ASSERT_TRUE(m.SaveVLAN(vlan_entry(true)));
         ASSERT_TRUE(m.SetVLANState("v1", true));
         ASSERT_TRUE(m.SetVLANState("v1", false));
         ASSERT_TRUE(m.SetVLANState("v1", true));
         ASSERT_TRUE(m.DeleteVLAN("v1"));  // disabled: removed again all the same
       },
       [&] {
         std::vector<std::string> v = del_10_to_22;
         v.insert(v.end(), add_10_to_22.begin(), add_10_to_22.end());
         v.insert(v.end(), del_10_to_22.begin(), del_10_to_22.end());
         v.insert(v.end(), del_10_to_22.begin(), del_10_to_22.end());
         return v;
       }()},
      {"reversed range and blank list run nothing",
       nullptr,
       [](BridgeManager& m) {
         ASSERT_TRUE(m.SaveVLAN({.bridge = "br0", .vlan_ids = "30-25", .tagged = std::vector<std::string>{"eth1"}}));
         ASSERT_TRUE(m.SaveVLAN({.bridge = "br0", .vlan_ids = "  ", .tagged = std::vector<std::string>{"eth1"}}));
       },
       {}},
      {"forwarding table",
       nullptr,
       [](BridgeManager& m) {
         ASSERT_TRUE(m.ListHosts());
         ASSERT_TRUE(m.ListHosts("br0"));
         ASSERT_TRUE(m.FlushHosts("br0"));
       },
       {"bridge fdb show", "bridge fdb show br br0", "bridge fdb flush dev br0 dynamic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    host::FakeHost fake({.sysfs_root = dir.path() / "sys"});
    host::FakeRunner& runner = fake.runner;
    fake.netlink.AddLink(MakeLink({.name = "eth1", .kind = "veth"}));
    fake.netlink.AddLink(MakeLink({.name = "eth2", .kind = "veth"}));
    BridgeManager m(runner, fake.netlink, {.store_path = dir.path() / "bridge.json", .sysfs_root = dir.path() / "sys"});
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
  for (auto [stp, want] : std::vector<std::pair<std::string, std::string>>{
           {"rstp", "1"}, {"stp", "1"}, {"mstp", "0"}, {"none", "0"}, {"RSTP", "0"}}) {
    ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0", .stp = stp}));
    EXPECT_EQ(StpState("br0"), want) << stp;
  }
}

TEST_F(BridgeManagerTest, Refusals) {
  auto m = Open();
  nl_.AddLink(MakeLink({.name = "br9", .kind = "bridge"}));
  struct Case {
    std::string name;
    std::function<core::Result<void>()> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bridge without name", [&] { return m->SaveBridge({}); }, "bridge name is required"},
      {"bridge name with blanks", [&] { return m->SaveBridge({.name = "br0 up"}); },
       "invalid interface name \"br0 up\""},
      {"bridge name like an option", [&] { return m->SaveBridge({.name = "-help"}); },
       "invalid interface name \"-help\""},
      {"bridge name climbing in sysfs", [&] { return m->SaveBridge({.name = ".."}); }, "invalid interface name \"..\""},
      {"port without interface", [&] { return m->SavePort({.bridge = "br0"}); }, "bridge and interface are required"},
      {"port without bridge", [&] { return m->SavePort({.interface = "eth1"}); }, "bridge and interface are required"},
      {"port interface not a name", [&] { return m->SavePort({.bridge = "br0", .interface = "eth1/x"}); },
       "invalid interface name \"eth1/x\""},
      {"port bridge not a name", [&] { return m->SavePort({.bridge = "averyveryverylongname", .interface = "eth1"}); },
       "invalid interface name \"averyveryverylongname\""},
      {"unknown bridge", [&] { return m->DeleteBridge("nope"); }, "bridge not found"},
      {"unknown bridge state", [&] { return m->SetBridgeState("nope", true); }, "bridge not found"},
      {"unknown port", [&] { return m->DeletePort("nope"); }, "port not found"},
      {"unknown port state", [&] { return m->SetPortState("nope", true); }, "port not found"},
      {"VLAN without ids", [&] { return m->SaveVLAN({.bridge = "br0"}); }, "bridge and vlan_ids are required"},
      {"VLAN without bridge", [&] { return m->SaveVLAN({.vlan_ids = "10"}); }, "bridge and vlan_ids are required"},
      {"VLAN id above 4094", [&] { return m->SaveVLAN({.bridge = "br0", .vlan_ids = "10,4095"}); },
       "invalid VLAN id \"4095\": must be 1-4094"},
      {"VLAN range of billions", [&] { return m->SaveVLAN({.bridge = "br0", .vlan_ids = "1-2147483647"}); },
       "invalid VLAN id \"1-2147483647\": must be 1-4094"},
      {"VLAN member not a name",
       [&] {
         return m->SaveVLAN({.bridge = "br0", .vlan_ids = "10", .untagged = std::vector<std::string>{"eth1;ls"}});
       },
       "invalid interface name \"eth1;ls\""},
      {"unknown VLAN entry", [&] { return m->DeleteVLAN("nope"); }, "vlan entry not found"},
      {"unknown VLAN entry state", [&] { return m->SetVLANState("nope", false); }, "vlan entry not found"},
      {"address on an interface that is no bridge", [&] { return m->AddBridgeIP("eth1", "10.0.0.1/24"); },
       "bridge not found"},
      {"address removed from no bridge", [&] { return m->DeleteBridgeIP("eth1", "10.0.0.1/24"); }, "bridge not found"},
      {"flush without name", [&] { return m->FlushHosts(""); }, "bridge name required for flush"},
      {"flush of a name like an option", [&] { return m->FlushHosts("-x"); }, "invalid interface name \"-x\""},
      {"bridge id over 256 bytes", [&] { return m->SaveBridge({.id = std::string(257, 'i'), .name = "br0"}); },
       "bridge id is too long (257 bytes, at most 256)"},
      {"bridge comment over 256 bytes",
       [&] { return m->SaveBridge({.name = "br0", .comment = std::string(8 << 20, 'c')}); },
       "bridge comment is too long (8388608 bytes, at most 256)"},
      {"port id over 256 bytes",
       [&] { return m->SavePort({.id = std::string(257, 'i'), .bridge = "br0", .interface = "eth1"}); },
       "port id is too long (257 bytes, at most 256)"},
      {"port comment over 256 bytes",
       [&] { return m->SavePort({.bridge = "br0", .interface = "eth1", .comment = std::string(257, 'c')}); },
       "port comment is too long (257 bytes, at most 256)"},
      {"VLAN entry id over 256 bytes",
       [&] { return m->SaveVLAN({.id = std::string(257, 'i'), .bridge = "br0", .vlan_ids = "10"}); },
       "vlan entry id is too long (257 bytes, at most 256)"},
      {"VLAN entry comment over 256 bytes",
       [&] { return m->SaveVLAN({.bridge = "br0", .vlan_ids = "10", .comment = std::string(257, 'c')}); },
       "vlan entry comment is too long (257 bytes, at most 256)"},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    auto r = c.act();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_THAT(runner_.CallLines(), IsEmpty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(Store())) << "a refusal must not write the file";

  // Address checks need a stored bridge.
  ASSERT_TRUE(m->SaveBridge({.id = "b9", .name = "br9"}));
  runner_.ClearCalls();
  for (std::string bad : {"10.0.0.1", "10.0.0.1/33", "br0", "10.0.0.1/24; reboot", ""}) {
    auto add = m->AddBridgeIP("b9", bad);
    ASSERT_FALSE(add) << bad;
    EXPECT_THAT(add.error().Message(), StartsWith("invalid IP/CIDR: invalid CIDR address")) << bad;
    EXPECT_FALSE(m->DeleteBridgeIP("br9", bad)) << bad;
  }
  EXPECT_EQ(m->AddBridgeIP("b9", "10.0.0.1").error().Message(), "invalid IP/CIDR: invalid CIDR address: 10.0.0.1");
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  EXPECT_THAT(Stored().bridges.at(0).ip_addresses, IsEmpty());
}

TEST_F(BridgeManagerTest, ApplyFailuresKeepTheRecordStored) {
  auto m = Open();
  // A kernel without bridge VLAN support refuses the VLAN attributes.
  runner_.Expect("ip", {"link", "add", "br0", "type", "bridge", "vlan_filtering"})
      .Returns("RTNETLINK answers: Operation not supported\n", 2);

  auto r = m->SaveBridge({.id = "b0", .name = "br0", .vlan_filtering = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to create bridge br0: RTNETLINK answers: Operation not supported: exit status 2");
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br0 type bridge vlan_filtering 1 vlan_default_pvid 1"));
  ASSERT_EQ(Stored().bridges.size(), 1U);

  // Without filtering the plain bridge is created instead.
  runner_.ClearCalls();
  ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0"}));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br0 type bridge vlan_filtering 0 vlan_default_pvid 1",
                                               "ip link add br0 type bridge",
                                               "ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 1"));
  EXPECT_TRUE(nl_.Find("br0").has_value());

  // Other refusals are reported, not retried.
  runner_.Expect("ip", {"link", "add", "br7"}).Returns("RTNETLINK answers: Numerical result out of range\n", 2);
  runner_.ClearCalls();
  auto e = m->SaveBridge({.id = "b7", .name = "br7", .pvid = 5000});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "failed to create bridge br7: RTNETLINK answers: Numerical result out of range: exit status 2");
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br7 type bridge vlan_filtering 0 vlan_default_pvid 5000"));

  // A port on a missing interface is stored; the save reports it.
  auto p = m->SavePort({.id = "p9", .bridge = "br0", .interface = "eth9"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "interface eth9 does not exist");
  ASSERT_EQ(Stored().ports.size(), 1U);
  EXPECT_EQ(m->ListPorts().at(0).status, "inactive");

  // A refused attach carries the program's output and exit.
  runner_.Expect("ip", {"link", "set", "eth1", "master"}).Returns("Error: Device is a bridge.\n", 2);
  auto a = m->SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "failed to attach eth1 to bridge br0: Error: Device is a bridge.: exit status 2");
  EXPECT_EQ(Stored().ports.size(), 2U);

  // The other commands' failures are ignored.
  runner_.Expect("bridge").Returns("Error\n", 255);
  EXPECT_TRUE(m->SaveVLAN({.bridge = "br0", .vlan_ids = "10", .tagged = std::vector<std::string>{"eth9"}}));
  EXPECT_TRUE(m->SavePort({.id = "p2", .bridge = "br0", .interface = "eth2"}));
}

// A save that fails is the operation's error: the records, the host and the
// file stay as they were, so nothing reported as done is lost at the next
// start.
TEST_F(BridgeManagerTest, AFailedSaveChangesNothing) {
  struct Case {
    std::string name;
    std::function<core::Result<void>(BridgeManager&)> act;
  };
  const std::vector<Case> cases = {
      {"save a bridge", [](BridgeManager& m) { return m.SaveBridge({.id = "b1", .name = "br1"}); }},
      {"change a bridge", [](BridgeManager& m) { return m.SaveBridge({.id = "b0", .name = "br0", .mtu = 9000}); }},
      {"delete a bridge", [](BridgeManager& m) { return m.DeleteBridge("b0"); }},
      {"disable a bridge", [](BridgeManager& m) { return m.SetBridgeState("b0", true); }},
      {"add a bridge address", [](BridgeManager& m) { return m.AddBridgeIP("br0", "10.1.0.1/24"); }},
      {"delete a bridge address", [](BridgeManager& m) { return m.DeleteBridgeIP("b0", "10.0.0.1/24"); }},
      {"save a port", [](BridgeManager& m) { return m.SavePort({.id = "p2", .bridge = "br0", .interface = "eth2"}); }},
      {"delete a port", [](BridgeManager& m) { return m.DeletePort("p1"); }},
      {"disable a port", [](BridgeManager& m) { return m.SetPortState("p1", true); }},
      {"save a VLAN entry",
       [](BridgeManager& m) { return m.SaveVLAN({.id = "v2", .bridge = "br0", .vlan_ids = "20"}); }},
      {"delete a VLAN entry", [](BridgeManager& m) { return m.DeleteVLAN("v1"); }},
      {"disable a VLAN entry", [](BridgeManager& m) { return m.SetVLANState("v1", true); }},
      {"rename an interface", [](BridgeManager& m) { return m.RenameInterface("eth1", "lan1"); }},
  };
  auto listing = [](BridgeManager& m) {
    return core::json::EncodeBody(m.ListBridges()) + core::json::EncodeBody(m.ListPorts()) +
           core::json::EncodeBody(m.ListVLANs());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    host::FakeHost fake({.sysfs_root = dir.path() / "sys"});
    host::FakeRunner& runner = fake.runner;
    host::FakeNetlink& nl = fake.netlink;
    nl.AddLink(MakeLink({.name = "eth1", .kind = "veth"}));
    nl.AddLink(MakeLink({.name = "eth2", .kind = "veth"}));
    const BridgeManagerOptions options{.store_path = dir.path() / "etc" / "bridge.json",
                                       .sysfs_root = dir.path() / "sys"};
    auto m = std::make_unique<BridgeManager>(runner, nl, options);
    ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0", .ip_addresses = {"10.0.0.1/24"}}));
    ASSERT_TRUE(m->SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"}));
    ASSERT_TRUE(
        m->SaveVLAN({.id = "v1", .bridge = "br0", .vlan_ids = "10", .tagged = std::vector<std::string>{"eth1"}}));
    const std::string before = listing(*m);
    const std::string stored = Slurp(options.store_path);
    runner.ClearCalls();
    nl.ClearChanges();

    if (!testutil::MakeFolderReadOnly(options.store_path.parent_path())) {
      GTEST_SKIP() << "cannot make a folder read-only here";
    }
    auto r = c.act(*m);
    testutil::MakeFolderWritable(options.store_path.parent_path());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(options.store_path.parent_path().string()));
    EXPECT_THAT(runner.CallLines(), IsEmpty());
    EXPECT_THAT(nl.Changes(), IsEmpty());
    EXPECT_EQ(listing(*m), before);
    EXPECT_EQ(Slurp(options.store_path), stored);

    // What the next start finds is what the manager still reports.
    m.reset();
    BridgeManager again(runner, nl, options);
    EXPECT_EQ(listing(again), before);
  }
}

TEST_F(BridgeManagerTest, ALinkThatIsNoBridgeIsNeverTouched) {
  nl_.AddLink(MakeLink({.name = "eth0", .kind = "", .flags = IFF_UP, .mac = {2, 0, 0, 0, 0, 1}, .mtu = 9000}));
  auto m = Open();
  auto r = m->SaveBridge({.id = "b0", .name = "eth0", .mac_address = "02:00:00:00:00:99"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create bridge eth0: a link of that name exists and is not a bridge");
  EXPECT_TRUE(m->SetBridgeState("b0", true));
  EXPECT_TRUE(m->AddBridgeIP("eth0", "10.1.1.1/24"));
  EXPECT_TRUE(m->DeleteBridgeIP("b0", "10.1.1.1/24"));
  EXPECT_EQ(m->SavePort({.id = "p1", .bridge = "eth0", .interface = "eth1"}).error().Message(),
            "failed to attach eth1 to bridge eth0: eth0 is not a bridge");

  auto listed = m->ListBridges();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_FALSE(listed[0].running);
  EXPECT_EQ(listed[0].mac_address, "02:00:00:00:00:99");

  EXPECT_TRUE(m->DeleteBridge("b0"));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link set eth1 nomaster"));  // the port dropped with it
  EXPECT_THAT(nl_.Changes(), IsEmpty());
  EXPECT_EQ(nl_.Find("eth0")->mtu, 9000);
}

TEST_F(BridgeManagerTest, AnExistingBridgeIsAdoptedAndConfigured) {
  int idx = nl_.AddLink(MakeLink({.name = "br0", .kind = "bridge", .mac = {2, 0, 0, 0, 0, 7}}));
  fs::create_directories(Sys() / "class/net/br0/bridge");
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.name = "br0", .mtu = 9000, .mac_address = "02:aa:bb:cc:dd:ee", .disabled = true}));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 1"));
  EXPECT_THAT(nl_.Changes(),
              ElementsAre("SetLinkMTU br0 9000", "SetLinkHardwareAddress br0 02:aa:bb:cc:dd:ee", "SetLinkUp br0 down"));
  EXPECT_EQ(nl_.LinkByIndex(idx)->mtu, 9000);

  // A MAC text that does not parse is skipped silently.
  nl_.ClearChanges();
  ASSERT_TRUE(m->SaveBridge({.name = "br0", .mac_address = "not-a-mac"}));
  EXPECT_THAT(nl_.Changes(), ElementsAre("SetLinkMTU br0 1500", "SetLinkUp br0 up"));
}

TEST_F(BridgeManagerTest, ListingRefreshesLiveMembers) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.id = "b1", .name = "br1", .ip_addresses = {"10.9.0.1/24", "fd00::1/64"}}));
  ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0"}));
  ASSERT_TRUE(m->SaveBridge({.id = "b2", .name = "br2", .disabled = true}));
  ASSERT_TRUE(m->SaveBridge({.id = "b3", .name = "br3"}));
  ASSERT_TRUE(m->SavePort({.id = "p1", .bridge = "br1", .interface = "eth1"}));
  ASSERT_TRUE(m->SavePort({.id = "p2", .bridge = "br1", .interface = "eth2"}));
  ASSERT_TRUE(m->SavePort({.id = "p3", .bridge = "br1", .interface = "eth2", .disabled = true}));

  host::Link br1 = *nl_.Find("br1");
  br1.stats = host::LinkStats{.rx_bytes = 1536, .tx_bytes = 1048576, .rx_packets = 7, .tx_packets = 9};
  nl_.UpdateLink(br1);
  // The kernel has one address another program added; 10.9.0.1/24 is gone.
  ASSERT_EQ(nl_.PutAddress("br1", *core::ParseCIDR("192.168.5.1/24")), 0);
  ASSERT_EQ(nl_.PutAddress("br1", *core::ParseCIDR("fd00::2/64")), 0);
  ASSERT_EQ(nl_.DropAddress("br1", *core::ParseCIDR("10.9.0.1/24")), 0);
  ASSERT_EQ(nl_.DropAddress("br1", *core::ParseCIDR("fd00::1/64")), 0);
  host::Link br3 = *nl_.Find("br3");
  ASSERT_TRUE(nl_.DeleteLink(br3.index));

  auto list = m->ListBridges();
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(list[0].name, "br0");
  EXPECT_EQ(list[1].name, "br1");
  EXPECT_EQ(list[3].name, "br3");
  const BridgeInstance& b = list[1];
  EXPECT_TRUE(b.running);
  EXPECT_EQ(b.ports_count, 2);
  EXPECT_EQ(b.mac_address, "02:42:ac:11:00:03");
  EXPECT_EQ(b.rx_bytes, 1536U);
  EXPECT_EQ(b.tx_packets, 9U);
  EXPECT_EQ(b.rx_human, "1.5 KB");
  EXPECT_EQ(b.tx_human, "1.0 MB");
  // The kernel's IPv4 addresses replace the stored IPv4 ones; stored IPv6 entries stay.
  EXPECT_THAT(b.ip_addresses, ElementsAre("192.168.5.1/24", "fd00::1/64"));
  EXPECT_FALSE(list[2].running);  // disabled: link down
  EXPECT_FALSE(list[3].running);  // link gone: stored values stay
  EXPECT_EQ(list[3].mac_address, "");

  // The refreshed members reach the file with the next save, and the MAC is
  // then applied at every start.
  ASSERT_TRUE(m->SetBridgeState("b0", false));
  BridgeConfigStore s = Stored();
  ASSERT_EQ(s.bridges.size(), 4U);
  EXPECT_EQ(s.bridges[1].mac_address, "02:42:ac:11:00:03");
  EXPECT_THAT(s.bridges[1].ip_addresses, ElementsAre("192.168.5.1/24", "fd00::1/64"));
  m.reset();
  nl_.ClearChanges();
  auto again = Open();
  EXPECT_THAT(nl_.Changes(), Contains("SetLinkHardwareAddress br1 02:42:ac:11:00:03"));
}

TEST_F(BridgeManagerTest, PortStatus) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.name = "br0"}));
  ASSERT_TRUE(m->SavePort({.id = "a", .bridge = "br0", .interface = "eth1"}));
  ASSERT_TRUE(m->SavePort({.id = "b", .bridge = "br0", .interface = "eth2"}));
  ASSERT_FALSE(m->SavePort({.id = "c", .bridge = "br0", .interface = "eth9"}));
  ASSERT_TRUE(m->SavePort({.id = "d", .bridge = "br0", .interface = "eth5", .disabled = true}));
  // No bridge abr: the attach fails, the port is stored.
  EXPECT_EQ(m->SavePort({.id = "e", .bridge = "abr", .interface = "eth2"}).error().Message(),
            "failed to attach eth2 to bridge abr: Error: argument \"abr\" is wrong: Device does not exist: exit "
            "status 255");
  int eth3 = nl_.AddLink(MakeLink({.name = "eth3"}));
  ASSERT_TRUE(m->SavePort({.id = "f", .bridge = "br0", .interface = "eth3"}));
  EXPECT_EQ(m->SavePort({.id = "g", .bridge = "br0", .interface = "eth4"}).error().Message(),
            "interface eth4 does not exist");
  nl_.AddLink(MakeLink({.name = "eth4", .oper = host::OperState::kUnknown}));
  // eth3 goes down; eth4 exists now but was never attached; eth2 is
  // detached behind the manager's back (the status of b and e does not
  // check which bridge the master is).
  host::Link l = *nl_.LinkByIndex(eth3);
  l.operstate = static_cast<std::uint8_t>(host::OperState::kDown);
  nl_.UpdateLink(l);
  ASSERT_EQ(runner_.Run(host::Command{.program = "ip", .args = {"link", "set", "eth2", "nomaster"}})->exit_code, 0);

  auto ports = m->ListPorts();
  std::vector<std::string> got;
  for (const auto& p : ports) {
    got.push_back(p.id + " " + p.bridge + "/" + p.interface + " " + p.status);
  }
  EXPECT_THAT(
      got, ElementsAre("e abr/eth2 unattached", "a br0/eth1 forwarding", "b br0/eth2 unattached", "f br0/eth3 disabled",
                       "g br0/eth4 unattached", "d br0/eth5 disabled", "c br0/eth9 inactive"));
  // Defaults of a port saved with only bridge and interface.
  const BridgePort& a = ports[1];
  EXPECT_EQ(a.pvid, 1);
  EXPECT_EQ(a.priority, 128);
  EXPECT_EQ(a.path_cost, 10);
  EXPECT_EQ(a.frame_types, "admit-all");
  EXPECT_FALSE(a.learn);
  EXPECT_EQ(a.horizon, 0);
  EXPECT_FALSE(a.ingress_filtering);
}

TEST_F(BridgeManagerTest, VLANListingAndStoredForm) {
  auto m = Open();
  ASSERT_TRUE(
      m->SaveVLAN({.id = "v20", .bridge = "br0", .vlan_ids = "20", .tagged = std::vector<std::string>{"eth1"}}));
  ASSERT_TRUE(m->SaveVLAN({.id = "v100", .bridge = "br0", .vlan_ids = "100", .untagged = std::vector<std::string>{}}));
  ASSERT_TRUE(m->SaveVLAN({.id = "va", .bridge = "abr", .vlan_ids = "5"}));
  auto list = m->ListVLANs();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].id, "va");
  EXPECT_EQ(list[1].id, "v100");  // "100" sorts before "20"
  EXPECT_EQ(list[2].id, "v20");
  EXPECT_THAT(list[2].current_tagged, ElementsAre("eth1"));
  EXPECT_THAT(list[2].current_untagged, IsEmpty());

  // Members never given are written null, given empty lists [].
  auto value = core::json::Parse(Slurp(Store()));
  ASSERT_TRUE(value);
  const auto& vlans = (*value)["vlans"];
  ASSERT_EQ(vlans.size(), 3U);
  for (const auto& v : vlans) {
    if (v["id"] == "va") {
      EXPECT_TRUE(v["tagged"].is_null());
      EXPECT_TRUE(v["untagged"].is_null());
    } else if (v["id"] == "v100") {
      EXPECT_TRUE(v["tagged"].is_null());
      EXPECT_TRUE(v["untagged"].is_array() && v["untagged"].empty());
    }
  }
}

TEST_F(BridgeManagerTest, StoredFileLayout) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.id = "br-1", .name = "br0", .comment = "lan <a&b>"}));
  ASSERT_TRUE(m->SavePort({.id = "port-1", .bridge = "br0", .interface = "eth1"}));
  ASSERT_TRUE(
      m->SaveVLAN({.id = "bvlan-1", .bridge = "br0", .vlan_ids = "10", .tagged = std::vector<std::string>{"eth1"}}));
  EXPECT_EQ(Slurp(Store()), R"({
  "bridges": [
    {
      "id": "br-1",
      "name": "br0",
      "mtu": 1500,
      "mac_address": "",
      "stp": "rstp",
      "priority": 32768,
      "vlan_filtering": false,
      "pvid": 1,
      "fast_forward": false,
      "comment": "lan \u003ca\u0026b\u003e",
      "disabled": false,
      "running": false,
      "ports_count": 0,
      "rx_packets": 0,
      "tx_packets": 0,
      "rx_bytes": 0,
      "tx_bytes": 0
    }
  ],
  "ports": [
    {
      "id": "port-1",
      "bridge": "br0",
      "interface": "eth1",
      "pvid": 1,
      "frame_types": "admit-all",
      "ingress_filtering": false,
      "priority": 128,
      "path_cost": 10,
      "horizon": 0,
      "learn": false,
      "disabled": false,
      "status": ""
    }
  ],
  "vlans": [
    {
      "id": "bvlan-1",
      "bridge": "br0",
      "vlan_ids": "10",
      "tagged": [
        "eth1"
      ],
      "untagged": null,
      "disabled": false
    }
  ]
})");
  ASSERT_TRUE(m->DeleteBridge("br-1"));
  EXPECT_EQ(Slurp(Store()), "{\n  \"bridges\": [],\n  \"ports\": [],\n  \"vlans\": []\n}");
}

// The commands a start-up apply ran, each line of a batch spelled out as the
// command it stands for ("ip link set eth1 up"); the batch's marker lines,
// which only show how far it got, are left out.
std::vector<std::string> AppliedLines(const host::FakeRunner& runner) {
  std::vector<std::string> out;
  for (const host::Command& c : runner.Calls()) {
    if (c.args == std::vector<std::string>{"-force", "-batch", "-"}) {
      std::istringstream in(c.input.value_or(""));
      for (std::string line; std::getline(in, line);) {
        if (line != "link show dev ./") {
          out.push_back(c.program + " " + line);
        }
      }
      continue;
    }
    std::string line = c.program;
    for (const auto& a : c.args) {
      line += " " + a;
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(BridgeManagerTest, StartAppliesEveryStoredRecordInOrder) {
  BridgeConfigStore s;
  s.bridges = {{.id = "b1", .name = "br1", .mtu = 1500, .stp = "stp", .pvid = 1, .disabled = true},
               {.id = "bbad", .name = "br;x", .mtu = 1500}};
  s.ports = {{.id = "p1", .bridge = "br1", .interface = "eth1", .pvid = 1, .priority = 128, .path_cost = 10},
             {.id = "p2", .bridge = "br1", .interface = "eth2", .disabled = true},
             {.id = "p3", .bridge = "br1", .interface = "eth7"}};
  s.vlans = {
      {.id = "v1", .bridge = "br1", .vlan_ids = "7", .tagged = std::vector<std::string>{"eth1", "-bad"}},
      {.id = "v2", .bridge = "br1", .vlan_ids = "8", .tagged = std::vector<std::string>{"eth1"}, .disabled = true},
      // Written by hand: the stored range is applied only within 1-4094.
      {.id = "v3", .bridge = "br1", .vlan_ids = "4093-2147483647", .untagged = std::vector<std::string>{"eth2"}}};
  WriteStore(s);

  auto m = Open();
  // The bridge is made on its own (what follows needs it), then one process
  // of each program takes every other command, in order.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br1 type bridge vlan_filtering 0 vlan_default_pvid 1",
                                               "ip -force -batch -", "bridge -force -batch -"));
  EXPECT_THAT(AppliedLines(runner_),
              ElementsAre("ip link add br1 type bridge vlan_filtering 0 vlan_default_pvid 1",
                          "ip link set br1 type bridge vlan_filtering 0 vlan_default_pvid 1",
                          "ip link set eth1 master br1", "ip link set eth1 up", "ip link set eth2 nomaster",
                          "bridge link set dev eth1 isolated off", "bridge link set dev eth1 learning off",
                          "bridge link set dev eth1 ingress_filtering off", "bridge link set dev eth1 cost 10",
                          "bridge vlan add dev eth1 vid 1 pvid untagged", "bridge vlan add dev eth1 vid 7",
                          "bridge vlan add dev eth2 vid 4093 untagged", "bridge vlan add dev eth2 vid 4094 untagged"));
  EXPECT_EQ(StpState("br1"), "1");
  EXPECT_THAT(nl_.Changes(), Contains("SetLinkUp br1 down"));         // created and left down
  EXPECT_EQ(nl_.Find("eth1")->master_index, nl_.Find("br1")->index);  // the batch's lines took effect
  EXPECT_FALSE(nl_.Find("br;x").has_value());
}

TEST_F(BridgeManagerTest, StartLogsTheLinesThatFailed) {
  auto& log = logging::GetLogger();
  BridgeConfigStore s;
  s.bridges = {{.id = "b1", .name = "br1", .mtu = 1500, .pvid = 1}};
  // br9 is no link: eth1 cannot be attached, and its bridge commands are left out.
  s.ports = {{.id = "p1", .bridge = "br9", .interface = "eth1", .pvid = 1},
             {.id = "p2", .bridge = "br1", .interface = "eth2", .pvid = 1}};
  s.vlans = {{.id = "v1", .bridge = "br1", .vlan_ids = "1-25", .tagged = std::vector<std::string>{"eth2"}}};
  WriteStore(s);
  // The kernel refuses every VLAN (as one without bridge VLAN filtering does).
  // Each line is followed by a marker line that always fails.
  std::string refusals;
  for (int line = 1; line <= 29; ++line) {
    if (line >= 5) {  // after eth2's four port lines
      refusals += "RTNETLINK answers: Operation not supported\nCommand failed -:" + std::to_string(2 * line - 1) + "\n";
    }
    refusals += "Cannot find device \"./\"\nCommand failed -:" + std::to_string(2 * line) + "\n";
  }
  runner_.Expect("bridge", {"-force", "-batch"}).Returns(refusals, 1);

  auto m = Open();
  const auto lines = AppliedLines(runner_);
  EXPECT_THAT(lines, Contains("ip link set eth1 master br9"));
  EXPECT_THAT(lines, Not(Contains("bridge link set dev eth1 learning off")));
  EXPECT_THAT(lines, Contains("bridge link set dev eth2 learning off"));
  EXPECT_THAT(lines, Contains("bridge vlan add dev eth2 vid 25"));
  // ip takes the missing bridge as a bad word and ends its process there
  // without a report; a second process takes the lines after that one.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br1 type bridge vlan_filtering 0 vlan_default_pvid 1",
                                               "ip -force -batch -", "ip -force -batch -", "bridge -force -batch -"));
  EXPECT_EQ(nl_.Find("eth2")->master_index, nl_.Find("br1")->index);
  EXPECT_EQ(nl_.Find("eth1")->master_index, 0);

  EXPECT_THAT(log.List(0, "Start-up apply: ip link set eth1 master br9 failed"),
              ElementsAre(::testing::Field(&logging::LogEntry::message,
                                           HasSubstr("failed: Error: argument \"br9\" is wrong"))));
  // 1 + 25 failed lines: 20 of them one by one, then their number.
  const auto vlans = log.List(0, "Start-up apply: bridge vlan add dev eth2");
  ASSERT_EQ(vlans.size(), 19U);
  EXPECT_THAT(vlans[0].message, HasSubstr("bridge vlan add dev eth2 vid 1 failed: RTNETLINK answers: Operation not "
                                          "supported"));
  EXPECT_THAT(log.List(0, "Start-up apply: 6 more lines failed"), ::testing::SizeIs(1));
}

TEST_F(BridgeManagerTest, StartLeavesOutLinesOfAFormTheProgramCannotParse) {
  auto& log = logging::GetLogger();
  BridgeConfigStore s;
  s.bridges = {{.id = "b1", .name = "br1", .mtu = 1500, .pvid = 1}};
  s.ports = {{.id = "p1", .bridge = "br1", .interface = "eth1", .pvid = 1},
             {.id = "p2", .bridge = "br1", .interface = "eth2", .pvid = 1}};
  WriteStore(s);
  // A bridge program without ingress_filtering: the word ends the process
  // (usage, exit 255) with no report of the line; the marker lines fail.
  std::vector<std::string> applied;
  runner_.Expect("bridge", {"-force", "-batch"})
      .Calls([&](const host::Command& c) -> core::Result<host::CommandResult> {
        host::CommandResult r;
        std::istringstream in(c.input.value_or(""));
        int n = 0;
        for (std::string line; std::getline(in, line);) {
          ++n;
          if (line.find("ingress_filtering") != std::string::npos) {
            r.output += "Usage: bridge link set dev DEV [ cost COST ]\n";
            r.exit_code = 255;
            return r;
          }
          if (line == "link show dev ./") {
            r.output += "Cannot find device \"./\"\nCommand failed -:" + std::to_string(n) + "\n";
            r.exit_code = 1;
            continue;
          }
          applied.push_back(line);
        }
        return r;
      });

  auto m = Open();
  // The first process ends at eth1's line; the second takes the rest
  // without eth2's line of the same form.
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("ip link add br1 type bridge vlan_filtering 0 vlan_default_pvid 1", "ip -force -batch -",
                          "bridge -force -batch -", "bridge -force -batch -"));
  EXPECT_THAT(applied, ElementsAre("link set dev eth1 isolated off", "link set dev eth1 learning off",
                                   "vlan add dev eth1 vid 1 pvid untagged", "link set dev eth2 isolated off",
                                   "link set dev eth2 learning off", "vlan add dev eth2 vid 1 pvid untagged"));
  for (const std::string iface : {"eth1", "eth2"}) {
    EXPECT_THAT(
        log.List(0, "Start-up apply: bridge link set dev " + iface + " ingress_filtering off failed"),
        ElementsAre(::testing::Field(&logging::LogEntry::message, HasSubstr("failed: Usage: bridge link set dev DEV"))))
        << iface;
  }
}

TEST_F(BridgeManagerTest, LoadKeepsAnUndecodableFileAside) {
  fs::create_directories(Store().parent_path());
  std::ofstream(Store()) << R"({"bridges": [{"id": "b1", "name": "br1", "mtu": "big"}], "ports": [], "vlans": []})";
  auto m = Open();
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  EXPECT_THAT(m->ListBridges(), IsEmpty());

  ASSERT_TRUE(m->SaveBridge({.id = "b2", .name = "br2"}));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(Store().parent_path())) {
    if (e.path().filename().string().starts_with("bridge.json.bad-")) {
      ++aside;
      EXPECT_THAT(Slurp(e.path()), HasSubstr("\"big\""));
    }
  }
  EXPECT_EQ(aside, 1);
  ASSERT_EQ(Stored().bridges.size(), 1U);
  EXPECT_EQ(Stored().bridges[0].id, "b2");
}

TEST_F(BridgeManagerTest, LoadKeysRecordsByIdLaterWins) {
  BridgeConfigStore s;
  s.bridges = {{.id = "b1", .name = "first", .disabled = true},
               {.id = "b1", .name = "second", .disabled = true},
               {.name = "noid", .disabled = true}};
  WriteStore(s);
  auto m = Open();
  auto list = m->ListBridges();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].name, "noid");
  EXPECT_EQ(list[0].id, "");
  EXPECT_EQ(list[1].name, "second");
}

TEST_F(BridgeManagerTest, RenameInterface) {
  auto seed = [](BridgeManager& m) {
    ASSERT_TRUE(m.SaveBridge({.id = "b0", .name = "br0", .disabled = true}));
    ASSERT_TRUE(m.SavePort({.id = "p1", .bridge = "br0", .interface = "eth1", .disabled = true}));
    ASSERT_TRUE(m.SavePort({.id = "p2", .bridge = "br0", .interface = "eth2", .disabled = true}));
    ASSERT_TRUE(m.SaveVLAN({.id = "v1",
                            .bridge = "br0",
                            .vlan_ids = "10",
                            .tagged = std::vector<std::string>{"eth1", "eth2", "eth1"},
                            .untagged = std::vector<std::string>{"eth1"},
                            .disabled = true}));
  };
  {
    auto m = Open();
    seed(*m);
    runner_.ClearCalls();
    ASSERT_TRUE(m->RenameInterface("eth1", "lan1"));
    BridgeConfigStore s = Stored();
    EXPECT_EQ(s.ports[0].interface, "lan1");
    EXPECT_EQ(s.ports[1].interface, "eth2");
    EXPECT_THAT(*s.vlans[0].tagged, ElementsAre("lan1", "eth2", "lan1"));
    EXPECT_THAT(*s.vlans[0].untagged, ElementsAre("lan1"));
    EXPECT_THAT(runner_.CallLines(), IsEmpty());

    ASSERT_TRUE(m->RenameInterface("br0", "br1"));
    s = Stored();
    EXPECT_EQ(s.bridges[0].name, "br1");
    EXPECT_EQ(s.ports[0].bridge, "br1");
    EXPECT_EQ(s.ports[1].bridge, "br1");
    EXPECT_EQ(s.vlans[0].bridge, "br1");

    // A name no record holds writes nothing.
    fs::remove(Store());
    ASSERT_TRUE(m->RenameInterface("eth9", "lan9"));
    EXPECT_FALSE(fs::exists(Store()));
    // Comparisons are exact.
    ASSERT_TRUE(m->RenameInterface("ETH2", "lan2"));
    ASSERT_TRUE(m->RenameInterface("eth", "lan"));
    EXPECT_FALSE(fs::exists(Store()));
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
  }
}

TEST_F(BridgeManagerTest, HostsAndSummary) {
  auto m = Open();
  EXPECT_EQ(m->GetSummary(), BridgeSummary{});
  EXPECT_THAT(runner_.CallLines(), ElementsAre("bridge fdb show"));

  runner_.Expect("bridge", {"fdb", "show"})
      .Returns(
          "33:33:00:00:00:01 dev eth0 self permanent\n"
          "aa:bb:cc:dd:ee:ff dev eth1 master br0\n"
          "x y\n");
  ASSERT_TRUE(m->SaveBridge({.name = "br0"}));
  ASSERT_TRUE(m->SavePort({.bridge = "br0", .interface = "eth1"}));
  ASSERT_TRUE(m->SaveVLAN({.bridge = "br0", .vlan_ids = "10"}));
  EXPECT_EQ(m->GetSummary(), (BridgeSummary{.bridges_count = 1, .ports_count = 1, .vlans_count = 1, .hosts_count = 2}));
  auto hosts = m->ListHosts("br0");
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 2U);
  EXPECT_EQ((*hosts)[1].bridge, "br0");
  auto calls = runner_.Calls();
  EXPECT_EQ(calls.back().output, host::Command::Output::kStdout);

  runner_.Expect("bridge", {"fdb", "show"}).Returns("Error: bridge fdb failed\n", 1);
  auto failed = m->ListHosts();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to run bridge fdb show: exit status 1");
  EXPECT_EQ(m->GetSummary().hosts_count, 0);

  runner_.Expect("bridge", {"fdb", "show"}).Fails(core::Error("exec: \"bridge\": executable file not found in $PATH"));
  EXPECT_EQ(m->ListHosts().error().Message(),
            "failed to run bridge fdb show: exec: \"bridge\": executable file not found in $PATH");

  // The flush result is ignored.
  runner_.Expect("bridge", {"fdb", "flush"}).Returns("Error\n", 1);
  EXPECT_TRUE(m->FlushHosts("br0"));
}

}  // namespace
}  // namespace quenzo::bridge
