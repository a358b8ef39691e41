// What the bridge manager shows: live members, port status, VLANs, the
// hosts it learned and its summary, and records following a renamed link.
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
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_test_support.h"
#include "core/json.h"
#include "core/validate.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_host.h"
#include "testing/held_command.h"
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

// The bridges are saved out of name order and the fake kernel is then changed behind the manager's
// back. The listing is right only if it sorts by name and reads each link again instead of
// repeating the stored record.
TEST_F(BridgeManagerTest, ListingRefreshesLiveMembers) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.id = "b1", .name = "br1", .ip_addresses = {"10.9.0.1/24", "fd00::1/64"}}));
  ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0"}));
  ASSERT_TRUE(m->SaveBridge({.id = "b2", .name = "br2", .disabled = true}));
  ASSERT_TRUE(m->SaveBridge({.id = "b3", .name = "br3"}));
  ASSERT_TRUE(m->SavePort({.id = "p1", .bridge = "br1", .interface = "eth1"}));
  ASSERT_TRUE(m->SavePort({.id = "p2", .bridge = "br1", .interface = "eth2"}));
  // Three records now name br1, but ports_count is expected to be 2: p3 is disabled and repeats
  // the interface of p2, so it adds nothing.
  ASSERT_TRUE(m->SavePort({.id = "p3", .bridge = "br1", .interface = "eth2", .disabled = true}));

  // The link is copied, given counters and written back whole. 1536 / 1024 = 1.5 and 1048576 /
  // 1024 / 1024 = 1, which is where the readable forms "1.5 KB" and "1.0 MB" below come from.
  host::Link br1 = *nl_.Find("br1");
  br1.stats = host::LinkStats{.rx_bytes = 1536, .tx_bytes = 1048576, .rx_packets = 7, .tx_packets = 9};
  nl_.UpdateLink(br1);
  // The kernel has one address another program added; 10.9.0.1/24 is gone.
  ASSERT_EQ(nl_.PutAddress("br1", *core::ParseCIDR("192.168.5.1/24")), 0);
  // This IPv6 address is known to the kernel only and must not show up in the listing, just as the
  // stored fd00::1/64 must survive its removal from the link.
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
  // The save gave no MAC, so this one can only have been read from the link.
  EXPECT_EQ(b.mac_address, "02:42:ac:11:00:03");
  EXPECT_EQ(b.rx_bytes, 1536U);
  EXPECT_EQ(b.tx_packets, 9U);
  EXPECT_EQ(b.rx_human, "1.5 KB");
  EXPECT_EQ(b.tx_human, "1.0 MB");
  // The kernel's IPv4 addresses replace the stored IPv4 ones; stored IPv6 entries stay.
  EXPECT_THAT(b.ip_addresses, ElementsAre("192.168.5.1/24", "fd00::1/64"));
  EXPECT_FALSE(list[2].running);  // disabled: link down
  EXPECT_FALSE(list[3].running);  // link gone: stored values stay
  // br3 was not listed while its link existed, so no MAC ever got into its record. Saving a bridge
  // does not read the address back.
  EXPECT_EQ(list[3].mac_address, "");

  // The refreshed members reach the file with the next save, and the MAC is
  // then applied at every start.
  ASSERT_TRUE(m->SetBridgeState("b0", false));
  // The state change named b0 alone. The new values of br1 in the file show that a save writes all
  // the records, including what a listing refreshed in memory.
  BridgeConfigStore s = Stored();
  ASSERT_EQ(s.bridges.size(), 4U);
  EXPECT_EQ(s.bridges[1].mac_address, "02:42:ac:11:00:03");
  EXPECT_THAT(s.bridges[1].ip_addresses, ElementsAre("192.168.5.1/24", "fd00::1/64"));
  // The first manager ends before the change log is cleared, so the changes seen afterwards belong
  // to the second one's start. The fake kernel outlives both and still holds br1.
  m.reset();
  nl_.ClearChanges();
  auto again = Open();
  EXPECT_THAT(nl_.Changes(), Contains("SetLinkHardwareAddress br1 02:42:ac:11:00:03"));
}

// A change may spend a long time in an external command. Listings must not wait for it, or one
// slow command would block every reader.
TEST_F(BridgeManagerTest, ListingsAnswerWhileAChangesCommandIsHeld) {
  auto m = Open();
  ASSERT_TRUE(m->SaveBridge({.id = "b0", .name = "br0"}));
  ASSERT_TRUE(m->SavePort({.id = "p1", .bridge = "br0", .interface = "eth1"}));
  // The hold catches commands that begin with "ip link add", so it is set up only after br0
  // exists. Set up earlier, it would catch the save of br0 on the test's own thread.
  testutil::HeldCommand held(runner_, "ip", {"link", "add"});
  // This save gets stuck in the held command, so it needs a thread of its own while the test
  // thread does the listing.
  std::jthread change([&] { m->SaveBridge({.id = "b1", .name = "br1"}); });
  ASSERT_TRUE(held.WaitEntered());
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
    // br1 already counts although its link is still being created: the record is in place before
    // the first host command runs.
    EXPECT_EQ(m->ListBridges().size(), 2U);
    EXPECT_EQ(m->ListPorts().size(), 1U);
    EXPECT_TRUE(m->ListVLANs().empty());
    EXPECT_EQ(m->GetSummary().bridges_count, 2);
  }));
  held.Release();
  // Joining first makes sure the save has finished, so the last listing sees its result and not a
  // state in between.
  change.join();
  EXPECT_EQ(m->ListBridges().at(0).ports_count, 1);
}

// Each port reaches its state by a different route, some through a save that fails but keeps the
// record. One listing at the end has to tell all the states apart.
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
  // The missing master decides here, not the unknown operstate: g is listed as unattached, neither
  // disabled nor inactive.
  nl_.AddLink(MakeLink({.name = "eth4", .oper = host::OperState::kUnknown}));
  // eth3 goes down; eth4 exists now but was never attached; eth2 is
  // detached behind the manager's back (the status of b and e does not
  // check which bridge the master is).
  host::Link l = *nl_.LinkByIndex(eth3);
  // The link keeps operstate as a plain byte, hence the cast. Port f was saved enabled, so the
  // "disabled" it reports comes from the link being down, while d reports the same word because of
  // its record.
  l.operstate = static_cast<std::uint8_t>(host::OperState::kDown);
  nl_.UpdateLink(l);
  // This goes straight to the runner, so the manager does not learn of it except by reading the
  // link. Ports b and e both name eth2 and both turn unattached.
  ASSERT_EQ(runner_.Run(host::Command{.program = "ip", .args = {"link", "set", "eth2", "nomaster"}})->exit_code, 0);

  auto ports = m->ListPorts();
  std::vector<std::string> got;
  for (const auto& p : ports) {
    got.push_back(p.id + " " + p.bridge + "/" + p.interface + " " + p.status);
  }
  // Rows are ordered by bridge and then by interface, not by id or by time of saving: abr comes
  // before br0, and within br0 eth1 leads to eth9.
  EXPECT_THAT(
      got, ElementsAre("e abr/eth2 unattached", "a br0/eth1 forwarding", "b br0/eth2 unattached", "f br0/eth3 disabled",
                       "g br0/eth4 unattached", "d br0/eth5 disabled", "c br0/eth9 inactive"));
  // Defaults of a port saved with only bridge and interface.
  const BridgePort& a = ports[1];
  EXPECT_EQ(a.pvid, 1);
  // 128 is more than the 63 up to which the manager passes a priority on, so a port left at this
  // default has only its cost set on the host.
  EXPECT_EQ(a.priority, 128);
  EXPECT_EQ(a.path_cost, 10);
  EXPECT_EQ(a.frame_types, "admit-all");
  EXPECT_FALSE(a.learn);
  EXPECT_EQ(a.horizon, 0);
  EXPECT_FALSE(a.ingress_filtering);
}

TEST_F(BridgeManagerTest, VLANListingAndStoredForm) {
  auto m = Open();
  // The three entries differ in which lists they give: v20 has tagged members only, v100 an empty
  // untagged list, and va neither. The file has to keep these apart.
  ASSERT_TRUE(
      m->SaveVLAN({.id = "v20", .bridge = "br0", .vlan_ids = "20", .tagged = std::vector<std::string>{"eth1"}}));
  ASSERT_TRUE(m->SaveVLAN({.id = "v100", .bridge = "br0", .vlan_ids = "100", .untagged = std::vector<std::string>{}}));
  ASSERT_TRUE(m->SaveVLAN({.id = "va", .bridge = "abr", .vlan_ids = "5"}));
  auto list = m->ListVLANs();
  ASSERT_EQ(list.size(), 3U);
  // The bridge name is compared before the ids, so va on abr leads although it was saved last.
  EXPECT_EQ(list[0].id, "va");
  EXPECT_EQ(list[1].id, "v100");  // "100" sorts before "20"
  EXPECT_EQ(list[2].id, "v20");
  EXPECT_THAT(list[2].current_tagged, ElementsAre("eth1"));
  // The current lists are plain and not optional, so a list that was never given simply reads as
  // empty here. Only the stored form shows the difference.
  EXPECT_THAT(list[2].current_untagged, IsEmpty());

  // Members never given are written null, given empty lists [].
  auto value = core::json::Parse(Slurp(Store()));
  ASSERT_TRUE(value);
  const auto& vlans = (*value)["vlans"];
  ASSERT_EQ(vlans.size(), 3U);
  // Entries are picked by id, so the check does not depend on their order in the file.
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

TEST_F(BridgeManagerTest, RenameInterface) {
  // eth1 stands twice in the tagged list and once in the untagged one, so a rename that stopped at
  // the first match would be caught. An ASSERT in this lambda leaves only the lambda, not the
  // test.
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
    // Saving disabled records runs commands too, such as the nomaster for each port. They are
    // cleared so that the empty list below speaks of the renames alone.
    runner_.ClearCalls();
    ASSERT_TRUE(m->RenameInterface("eth1", "lan1"));
    BridgeConfigStore s = Stored();
    EXPECT_EQ(s.ports[0].interface, "lan1");
    EXPECT_EQ(s.ports[1].interface, "eth2");
    EXPECT_THAT(*s.vlans[0].tagged, ElementsAre("lan1", "eth2", "lan1"));
    EXPECT_THAT(*s.vlans[0].untagged, ElementsAre("lan1"));
    EXPECT_THAT(runner_.CallLines(), IsEmpty());

    // A bridge name is held in three places, its own record and the bridge member of ports and
    // VLAN entries. All must change together, or the ports would point at a bridge that no longer
    // exists.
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
    // "eth" is the beginning of the stored eth2, so matching by prefix would change that record
    // and write the file again.
    ASSERT_TRUE(m->RenameInterface("eth", "lan"));
    EXPECT_FALSE(fs::exists(Store()));
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
  }
}

TEST_F(BridgeManagerTest, HostsAndSummary) {
  auto m = Open();
  // With no records the summary equals a default one, yet the forwarding table is still read,
  // because the host count comes from the live table and not from the store.
  EXPECT_EQ(m->GetSummary(), BridgeSummary{});
  EXPECT_THAT(runner_.CallLines(), ElementsAre("bridge fdb show"));

  // Two of the three lines are table entries; "x y" is too short to be one and is skipped, which
  // gives the hosts_count of 2. The expectation matches leading arguments, so it also answers "fdb
  // show br br0".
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
  // Only standard output is captured, so warnings on standard error cannot end up among the parsed
  // entries.
  EXPECT_EQ(calls.back().output, host::Command::Output::kStdout);

  runner_.Expect("bridge", {"fdb", "show"}).Returns("Error: bridge fdb failed\n", 1);
  auto failed = m->ListHosts();
  ASSERT_FALSE(failed);
  // The message gives the exit status but not the printed text, unlike a refused attach, whose
  // message carries both.
  EXPECT_EQ(failed.error().Message(), "failed to run bridge fdb show: exit status 1");
  // The same failure that ListHosts reports becomes a count of 0 here: a summary still answers
  // when the table cannot be read.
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
