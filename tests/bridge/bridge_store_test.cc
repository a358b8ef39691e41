// The bridge manager's stored file and its start-up: the file's layout,
// the commands a start applies and logs, and loading damaged or repeated
// records.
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
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("ip link add br1 type bridge", "ip -force -batch -", "bridge -force -batch -"));
  EXPECT_THAT(
      AppliedLines(runner_),
      ElementsAre("ip link add br1 type bridge", "ip link set br1 type bridge vlan_filtering 0 vlan_default_pvid 1",
                  "ip link set eth1 master br1", "ip link set eth1 up", "ip link set eth2 nomaster",
                  "bridge link set dev eth1 isolated off", "bridge link set dev eth1 learning off",
                  "bridge link set dev eth1 cost 10", "bridge vlan add dev eth1 vid 1 pvid untagged",
                  "bridge vlan add dev eth1 vid 7", "bridge vlan add dev eth2 vid 4093-4094 untagged",
                  "bridge link set dev eth1 ingress_filtering off"));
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
  // 25 ids of which no two are consecutive: a line each.
  std::string odd_ids = "1";
  for (int id = 3; id <= 49; id += 2) {
    odd_ids += "," + std::to_string(id);
  }
  s.vlans = {{.id = "v1", .bridge = "br1", .vlan_ids = odd_ids, .tagged = std::vector<std::string>{"eth2"}}};
  WriteStore(s);
  // The kernel refuses every VLAN (as one without bridge VLAN filtering does).
  // Each line is followed by a marker line that always fails.
  std::string refusals;
  for (int line = 1; line <= 29; ++line) {
    if (line >= 4 && line <= 28) {  // after eth2's three port lines, before its ingress_filtering line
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
  EXPECT_THAT(lines, Contains("bridge vlan add dev eth2 vid 49"));
  // ip takes the missing bridge as a bad word and ends its process there
  // without a report; a second process takes the lines after that one.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link add br1 type bridge", "ip -force -batch -",
                                               "ip -force -batch -", "bridge -force -batch -"));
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
  // The lines with that word come last: the one process ends at eth1's,
  // when every other line has run, and eth2's line of the same form is left
  // out without a second process.
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("ip link add br1 type bridge", "ip -force -batch -", "bridge -force -batch -"));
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

}  // namespace
}  // namespace quenzo::bridge
