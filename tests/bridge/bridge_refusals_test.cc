// What the bridge manager refuses, what a failed apply or save leaves
// behind, and the links it must leave alone or adopt.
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

// A save's result without the id it stored.
template <class T>
core::Result<void> Done(const core::Result<T>& r) {
  // Drops the value and keeps the error, so that saves, which answer an id, fit the same function
  // type as the operations that answer nothing.
  if (!r) {
    return core::Fail(r.error());
  }
  return {};
}

TEST_F(BridgeManagerTest, Refusals) {
  auto m = Open();
  // br9 is a bridge link without a record. It stays that way through the table and is adopted by
  // the save that the address checks need.
  nl_.AddLink(MakeLink({.name = "br9", .kind = "bridge"}));
  struct Case {
    std::string name;
    std::function<core::Result<void>()> act;
    std::string message;
  };
  // The cases are of two kinds: values that are wrong in themselves and ids or names that no
  // record holds. Limits are tried one past the edge, such as 4095 for a PVID and 257 bytes for an
  // id. The large comment is 8 << 20 = 8388608 bytes, the number its message quotes.
  const std::vector<Case> cases = {
      {"bridge without name", [&] { return Done(m->SaveBridge({})); }, "bridge name is required"},
      {"bridge name with blanks", [&] { return Done(m->SaveBridge({.name = "br0 up"})); },
       "invalid interface name \"br0 up\""},
      {"bridge name like an option", [&] { return Done(m->SaveBridge({.name = "-help"})); },
       "invalid interface name \"-help\""},
      {"bridge name climbing in sysfs", [&] { return Done(m->SaveBridge({.name = ".."})); },
       "invalid interface name \"..\""},
      {"bridge MTU below the kernel's least", [&] { return Done(m->SaveBridge({.name = "br0", .mtu = 10})); },
       "invalid mtu 10: must be 68-65535"},
      {"bridge MTU above the kernel's most", [&] { return Done(m->SaveBridge({.name = "br0", .mtu = 100000})); },
       "invalid mtu 100000: must be 68-65535"},
      {"bridge MTU negative", [&] { return Done(m->SaveBridge({.name = "br0", .mtu = -1})); },
       "invalid mtu -1: must be 68-65535"},
      {"bridge PVID above 4094", [&] { return Done(m->SaveBridge({.name = "br0", .pvid = 4095})); },
       "invalid pvid 4095: must be 1-4094"},
      {"port PVID above 4094", [&] { return Done(m->SavePort({.bridge = "br0", .interface = "eth1", .pvid = 5000})); },
       "invalid pvid 5000: must be 1-4094"},
      {"port without interface", [&] { return Done(m->SavePort({.bridge = "br0"})); },
       "bridge and interface are required"},
      {"port without bridge", [&] { return Done(m->SavePort({.interface = "eth1"})); },
       "bridge and interface are required"},
      {"port interface not a name", [&] { return Done(m->SavePort({.bridge = "br0", .interface = "eth1/x"})); },
       "invalid interface name \"eth1/x\""},
      {"port bridge not a name",
       [&] { return Done(m->SavePort({.bridge = "averyveryverylongname", .interface = "eth1"})); },
       "bridge: invalid interface name \"averyveryverylongname\""},
      {"unknown bridge", [&] { return m->DeleteBridge("nope"); }, "bridge not found"},
      {"unknown bridge state", [&] { return m->SetBridgeState("nope", true); }, "bridge not found"},
      {"unknown port", [&] { return m->DeletePort("nope"); }, "port not found"},
      {"unknown port state", [&] { return m->SetPortState("nope", true); }, "port not found"},
      {"VLAN without ids", [&] { return Done(m->SaveVLAN({.bridge = "br0"})); }, "bridge and vlan_ids are required"},
      {"VLAN without bridge", [&] { return Done(m->SaveVLAN({.vlan_ids = "10"})); },
       "bridge and vlan_ids are required"},
      {"VLAN id above 4094", [&] { return Done(m->SaveVLAN({.bridge = "br0", .vlan_ids = "10,4095"})); },
       "vlan_ids: invalid VLAN id \"4095\": must be 1-4094"},
      {"VLAN range of billions", [&] { return Done(m->SaveVLAN({.bridge = "br0", .vlan_ids = "1-2147483647"})); },
       "vlan_ids: invalid VLAN id \"1-2147483647\": must be 1-4094"},
      {"VLAN member not a name",
       [&] {
         // Members of the lists are checked as interface names like any other, and the message
         // says which list held the bad one.
         return Done(m->SaveVLAN({.bridge = "br0", .vlan_ids = "10", .untagged = std::vector<std::string>{"eth1;ls"}}));
       },
       "untagged: invalid interface name \"eth1;ls\""},
      {"unknown VLAN entry", [&] { return m->DeleteVLAN("nope"); }, "vlan entry not found"},
      {"unknown VLAN entry state", [&] { return m->SetVLANState("nope", false); }, "vlan entry not found"},
      {"address on an interface that is no bridge", [&] { return m->AddBridgeIP("eth1", "10.0.0.1/24"); },
       "bridge not found"},
      {"address removed from no bridge", [&] { return m->DeleteBridgeIP("eth1", "10.0.0.1/24"); }, "bridge not found"},
      {"flush without name", [&] { return m->FlushHosts(""); }, "bridge name required for flush"},
      {"flush of a name like an option", [&] { return m->FlushHosts("-x"); }, "invalid interface name \"-x\""},
      {"bridge id over 256 bytes", [&] { return Done(m->SaveBridge({.id = std::string(257, 'i'), .name = "br0"})); },
       "bridge id is too long (257 bytes, at most 256)"},
      {"bridge comment over 256 bytes",
       [&] { return Done(m->SaveBridge({.name = "br0", .comment = std::string(8 << 20, 'c')})); },
       "bridge comment is too long (8388608 bytes, at most 256)"},
      {"port id over 256 bytes",
       [&] { return Done(m->SavePort({.id = std::string(257, 'i'), .bridge = "br0", .interface = "eth1"})); },
       "port id is too long (257 bytes, at most 256)"},
      {"port comment over 256 bytes",
       [&] { return Done(m->SavePort({.bridge = "br0", .interface = "eth1", .comment = std::string(257, 'c')})); },
       "port comment is too long (257 bytes, at most 256)"},
      {"VLAN entry id over 256 bytes",
       [&] { return Done(m->SaveVLAN({.id = std::string(257, 'i'), .bridge = "br0", .vlan_ids = "10"})); },
       "vlan entry id is too long (257 bytes, at most 256)"},
      {"VLAN entry comment over 256 bytes",
       [&] { return Done(m->SaveVLAN({.bridge = "br0", .vlan_ids = "10", .comment = std::string(257, 'c')})); },
       "vlan entry comment is too long (257 bytes, at most 256)"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a command that slipped out is blamed on the case that ran it.
    runner_.ClearCalls();
    auto r = c.act();
    // ASSERT and not EXPECT, because the next line reads the error, which a successful result does
    // not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    // A refusal comes before any command, so a bad name never reaches a program's argument list.
    EXPECT_THAT(runner_.CallLines(), IsEmpty()) << c.name;
  }
  // One check after the loop is enough: no save has succeeded so far, so the file must not have
  // appeared at any point.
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
  // The loop compares only the start of the message; this checks one in full, with the rejected
  // text at its end.
  EXPECT_EQ(m->AddBridgeIP("b9", "10.0.0.1").error().Message(), "invalid IP/CIDR: invalid CIDR address: 10.0.0.1");
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  // The rejected addresses must not have reached the record either, not just the host.
  EXPECT_THAT(Stored().bridges.at(0).ip_addresses, IsEmpty());
}

// A save stores the record first and applies it afterwards. When the host refuses, the caller gets
// the error but the record stays, so a later start can apply it again.
TEST_F(BridgeManagerTest, ApplyFailuresKeepTheRecordStored) {
  auto m = Open();
  // A kernel without bridge VLAN support refuses the VLAN attributes.
  runner_.Expect("ip", {"link", "add", "br0", "type", "bridge", "vlan_filtering"})
      .Returns("RTNETLINK answers: Operation not supported\n", 2);

  // Filtering was asked for, so there is no second try without it: a plain bridge would silently
  // be something else than what was saved.
  auto r = m->SaveBridge({.id = "b0", .name = "br0", .vlan_filtering = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to create bridge br0: RTNETLINK answers: Operation not supported: exit status 2");
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br0 type bridge vlan_filtering 1"));
  // The record is stored although no link was created.
  ASSERT_EQ(Stored().bridges.size(), 1U);

  // Without filtering the plain bridge is created instead.
  runner_.Expect("ip", {"link", "add", "br0", "type", "bridge", "vlan_default_pvid"})
      .Returns("RTNETLINK answers: Operation not supported\n", 2);
  runner_.ClearCalls();
  // The same id is saved again, now without filtering but with PVID 10, so the add carries the
  // PVID option alone.
  ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0", .pvid = 10}));
  // The first add is refused as not supported, the second leaves the option out and succeeds, and
  // the set then still names the PVID.
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("ip link add br0 type bridge vlan_default_pvid 10", "ip link add br0 type bridge",
                          "ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 10"));
  // The plain add did create the link, so the save was right to report success.
  EXPECT_TRUE(nl_.Find("br0").has_value());

  // Other refusals are reported, not retried.
  runner_.Expect("ip", {"link", "add", "br7"}).Returns("RTNETLINK answers: Numerical result out of range\n", 2);
  runner_.ClearCalls();
  // PVID 100 puts an option into the add, so a retry without it would be possible. The exit status
  // is 2 as before; it is the printed text that decides against one.
  auto e = m->SaveBridge({.id = "b7", .name = "br7", .pvid = 100});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "failed to create bridge br7: RTNETLINK answers: Numerical result out of range: exit status 2");
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br7 type bridge vlan_default_pvid 100"));

  // A port on a missing interface is stored; the save reports it.
  auto p = m->SavePort({.id = "p9", .bridge = "br0", .interface = "eth9"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "interface eth9 does not exist");
  // Only p9 is there so far: the missing interface is found when the port is applied, after the
  // record was written.
  ASSERT_EQ(Stored().ports.size(), 1U);
  EXPECT_EQ(m->ListPorts().at(0).status, "inactive");

  // A refused attach carries the program's output and exit.
  runner_.Expect("ip", {"link", "set", "eth1", "master"}).Returns("Error: Device is a bridge.\n", 2);
  // eth1 exists, so this save gets past the check that stopped p9 and fails at the attach itself.
  auto a = m->SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"});
  ASSERT_FALSE(a);
  // The message joins what was being done, the program's output without its line end, and the exit
  // status.
  EXPECT_EQ(a.error().Message(), "failed to attach eth1 to bridge br0: Error: Device is a bridge.: exit status 2");
  EXPECT_EQ(Stored().ports.size(), 2U);

  // The other commands' failures are ignored.
  runner_.Expect("bridge").Returns("Error\n", 255);
  // An expectation without arguments matches every run of the bridge program, so the vlan commands
  // and all port settings fail from here on. Only the attach, which ip runs, can still fail a port
  // save.
  EXPECT_TRUE(m->SaveVLAN({.bridge = "br0", .vlan_ids = "10", .tagged = std::vector<std::string>{"eth9"}}));
  EXPECT_TRUE(m->SavePort({.id = "p2", .bridge = "br0", .interface = "eth2"}));
}

// A save that fails is the operation's error: the records, the host and the
// file stay as they were, so nothing reported as done is lost at the next
// start.
TEST_F(BridgeManagerTest, AFailedSaveChangesNothing) {
  // Each operation runs against a manager of its own with the same three records, so act can name
  // b0, p1 and v1 and count on their being there.
  struct Case {
    std::string name;
    std::function<core::Result<void>(BridgeManager&)> act;
  };
  // Every operation that writes the store has a case here, including a new record, a changed one
  // and a deleted one. An operation added to the manager that saves belongs in this list too.
  const std::vector<Case> cases = {
      {"save a bridge", [](BridgeManager& m) { return Done(m.SaveBridge({.id = "b1", .name = "br1"})); }},
      {"change a bridge",
       [](BridgeManager& m) { return Done(m.SaveBridge({.id = "b0", .name = "br0", .mtu = 9000})); }},
      {"delete a bridge", [](BridgeManager& m) { return m.DeleteBridge("b0"); }},
      {"disable a bridge", [](BridgeManager& m) { return m.SetBridgeState("b0", true); }},
      {"add a bridge address", [](BridgeManager& m) { return m.AddBridgeIP("br0", "10.1.0.1/24"); }},
      {"delete a bridge address", [](BridgeManager& m) { return m.DeleteBridgeIP("b0", "10.0.0.1/24"); }},
      {"save a port",
       [](BridgeManager& m) { return Done(m.SavePort({.id = "p2", .bridge = "br0", .interface = "eth2"})); }},
      {"delete a port", [](BridgeManager& m) { return m.DeletePort("p1"); }},
      {"disable a port", [](BridgeManager& m) { return m.SetPortState("p1", true); }},
      {"save a VLAN entry",
       [](BridgeManager& m) { return Done(m.SaveVLAN({.id = "v2", .bridge = "br0", .vlan_ids = "20"})); }},
      {"delete a VLAN entry", [](BridgeManager& m) { return m.DeleteVLAN("v1"); }},
      {"disable a VLAN entry", [](BridgeManager& m) { return m.SetVLANState("v1", true); }},
      {"rename an interface", [](BridgeManager& m) { return m.RenameInterface("eth1", "lan1"); }},
  };
  // The three listings joined as JSON text let one comparison cover every member they show, live
  // ones as well as stored ones.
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
    // The store gets a folder of its own, which the first save creates. Only this folder is made
    // read-only later, so the fake sysfs beside it stays writable.
    const BridgeManagerOptions options{.store_path = dir.path() / "etc" / "bridge.json",
                                       .sysfs_root = dir.path() / "sys"};
    // Held by pointer so that it can be ended before the second manager opens the same file.
    auto m = std::make_unique<BridgeManager>(runner, nl, options);
    ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0", .ip_addresses = {"10.0.0.1/24"}}));
    ASSERT_TRUE(m->SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"}));
    ASSERT_TRUE(
        m->SaveVLAN({.id = "v1", .bridge = "br0", .vlan_ids = "10", .tagged = std::vector<std::string>{"eth1"}}));
    // The listing is taken before the file is read and before the logs are cleared, so everything
    // the checks compare with comes from before the operation.
    const std::string before = listing(*m);
    const std::string stored = Slurp(options.store_path);
    runner.ClearCalls();
    nl.ClearChanges();

    // Where the folder cannot be made to refuse writes, the save would succeed and the case would
    // prove nothing, so the whole test is skipped.
    if (!testutil::MakeFolderReadOnly(options.store_path.parent_path())) {
      GTEST_SKIP() << "cannot make a folder read-only here";
    }
    auto r = c.act(*m);
    // Write access comes back before the first check, because a failing ASSERT returns at once and
    // would leave a folder that cannot be cleaned up.
    testutil::MakeFolderWritable(options.store_path.parent_path());
    ASSERT_FALSE(r.has_value());
    // The error names the folder, so the user can see where the write failed.
    EXPECT_THAT(r.error().Message(), HasSubstr(options.store_path.parent_path().string()));
    // Commands and netlink changes are both empty, which holds only if the file is written before
    // the host is touched. Applying first would leave the host changed with no record of it.
    EXPECT_THAT(runner.CallLines(), IsEmpty());
    EXPECT_THAT(nl.Changes(), IsEmpty());
    // The records in memory must go back as well, or the manager would go on showing a change that
    // the next start does not know.
    EXPECT_EQ(listing(*m), before);
    EXPECT_EQ(Slurp(options.store_path), stored);

    // What the next start finds is what the manager still reports.
    m.reset();
    // The second manager gets the same fake host, so it finds the links as the first one left them
    // and its listing can be compared in full.
    BridgeManager again(runner, nl, options);
    EXPECT_EQ(listing(again), before);
  }
}

TEST_F(BridgeManagerTest, ALinkThatIsNoBridgeIsNeverTouched) {
  // An empty kind marks an ordinary link. It is up, with its own MAC and an MTU of 9000, and each
  // of these would betray a change made by the manager.
  nl_.AddLink(MakeLink({.name = "eth0", .kind = "", .flags = IFF_UP, .mac = {2, 0, 0, 0, 0, 1}, .mtu = 9000}));
  auto m = Open();
  // The save fails but its record stays, which is what lets the calls below find a bridge of that
  // name.
  auto r = m->SaveBridge({.id = "b0", .name = "eth0", .mac_address = "02:00:00:00:00:99"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create bridge eth0: a link of that name exists and is not a bridge");
  // These three succeed because the record can be changed, while nothing is sent to the host. The
  // empty logs at the end of the test confirm it.
  EXPECT_TRUE(m->SetBridgeState("b0", true));
  EXPECT_TRUE(m->AddBridgeIP("eth0", "10.1.1.1/24"));
  EXPECT_TRUE(m->DeleteBridgeIP("b0", "10.1.1.1/24"));
  // The check on the bridge comes before the attach, so no command runs, but the port is stored as
  // with other failed applies.
  EXPECT_EQ(m->SavePort({.id = "p1", .bridge = "eth0", .interface = "eth1"}).error().Message(),
            "failed to attach eth1 to bridge eth0: eth0 is not a bridge");

  auto listed = m->ListBridges();
  ASSERT_EQ(listed.size(), 1U);
  // eth0 is up, yet the record counts as not running since the link is no bridge. For the same
  // reason the stored MAC is shown and not the link's own.
  EXPECT_FALSE(listed[0].running);
  EXPECT_EQ(listed[0].mac_address, "02:00:00:00:00:99");

  EXPECT_TRUE(m->DeleteBridge("b0"));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link set eth1 nomaster"));  // the port dropped with it
  EXPECT_THAT(nl_.Changes(), IsEmpty());
  // A bridge saved without an MTU gets 1500, so a link still at 9000 was not configured. Deleting
  // the record did not delete the link either.
  EXPECT_EQ(nl_.Find("eth0")->mtu, 9000);
}

TEST_F(BridgeManagerTest, AnExistingBridgeIsAdoptedAndConfigured) {
  int idx = nl_.AddLink(MakeLink({.name = "br0", .kind = "bridge", .mac = {2, 0, 0, 0, 0, 7}}));
  // The link is put in by hand and not by an add command, so the bridge folder in the fake sysfs
  // is made by hand too.
  fs::create_directories(Sys() / "class/net/br0/bridge");
  auto m = Open();
  auto adopted = m->SaveBridge({.name = "br0", .mtu = 9000, .mac_address = "02:aa:bb:cc:dd:ee", .disabled = true});
  ASSERT_TRUE(adopted);
  // There is no add: a bridge link of that name is taken over and gets the same set command as a
  // new one.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 1"));
  // The order is MTU, then MAC, then state. A disabled bridge is configured in full as well and
  // only ends up down.
  EXPECT_THAT(nl_.Changes(),
              ElementsAre("SetLinkMTU br0 9000", "SetLinkHardwareAddress br0 02:aa:bb:cc:dd:ee", "SetLinkUp br0 down"));
  EXPECT_EQ(nl_.LinkByIndex(idx)->mtu, 9000);

  // A MAC text that does not parse is skipped silently.
  nl_.ClearChanges();
  // Using the generated id again changes the same record. A save replaces it as a whole, so the
  // members left out go back to their defaults: the MTU from 9000 to 1500, and the link comes up
  // because disabled is no longer set.
  ASSERT_TRUE(m->SaveBridge({.id = *adopted, .name = "br0", .mac_address = "not-a-mac"}));
  EXPECT_THAT(nl_.Changes(), ElementsAre("SetLinkMTU br0 1500", "SetLinkUp br0 up"));
}

}  // namespace
}  // namespace quenzo::bridge
