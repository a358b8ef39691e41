// The manager with a recording runner and temporary folders: the stored
// file, ids and defaults, the refusal of values that would change what the
// daemon's file does, failed writes, the install steps and the live views.
#include "dynamicrouting/manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ids.h"
#include "core/json.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/dynamicrouting_test_support.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::dynamicrouting {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Slurp;

using testutil::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // The daemon is up unless a test says otherwise.
    fake_.Expect("birdc", {"show status"}).Returns("BIRD 2.0.12 ready.\nDaemon is up and running\n");
  }

  ManagerOptions Options() const {
    return ManagerOptions{.config_path = ConfigPath(),
                          .bird_dir = dir_ / "bird",
                          .bird_socket = dir_ / "bird.ctl",
                          .command_timeout = std::chrono::milliseconds(1234)};
  }
  fs::path ConfigPath() const { return dir_ / "routing" / "dynamic.json"; }
  fs::path BirdConf() const { return dir_ / "bird" / "bird.conf"; }
  std::unique_ptr<Manager> Make() { return std::make_unique<Manager>(fake_, Options()); }
  void WriteConfig(std::string_view text) { ASSERT_TRUE(host::WriteFileAtomic(ConfigPath(), text, 0600).has_value()); }
  // Makes every later write of dynamic.json fail: its folder becomes a file.
  void BreakConfigFolder() {
    fs::remove_all(ConfigPath().parent_path());
    ASSERT_TRUE(host::WriteFileAtomic(ConfigPath().parent_path(), "not a folder", 0644).has_value());
  }

  TempDir dir_{"quenzo-dynrouting"};
  host::FakeRunner fake_;
};

TEST_F(ManagerTest, FirstStartWritesDefaultsAndInstallsTheConfiguration) {
  auto m = Make();
  EXPECT_EQ(Slurp(ConfigPath()), core::json::EncodeSettings(DefaultConfig()));
  EXPECT_THAT(Slurp(ConfigPath()), HasSubstr("\"bgp_peers\": []"));
  EXPECT_EQ(ModeOf(ConfigPath()), 0600U);

  EXPECT_EQ(Slurp(BirdConf()), *RenderBirdConfig(DefaultConfig()));
  EXPECT_EQ(ModeOf(BirdConf()), 0640U);
  EXPECT_EQ(ModeOf(dir_ / "bird"), 0775U);
  EXPECT_FALSE(fs::exists(dir_ / "bird" / "bird.conf.new"));
  const std::string d = (dir_ / "bird").native();
  EXPECT_THAT(fake_.CallLines(),
              ElementsAre("chown root:bird " + d + " " + d + "/bird.conf.new", "bird -p -c " + d + "/bird.conf.new",
                          "systemctl start bird", "birdc configure"));
  // No daemon command can hold the manager for ever.
  for (const host::Command& c : fake_.Calls()) {
    EXPECT_EQ(c.timeout, std::chrono::milliseconds(1234)) << host::FakeRunner::Line(c);
  }
}

TEST_F(ManagerTest, LoadingTheFile) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void(Manager&)> check;
  };
  const std::vector<Case> cases = {
      {"keys in capitals, unknown keys, null lists",
       R"({"BGP_INSTANCE":{"Router_ID":"10.1.1.1","AS":65010,"colour":"red"},"bgp_peers":null,)"
       R"("ospf_instances":[{"id":"o1","name":"X"}],"ospf_areas":[{"id":"a1"}],"extra":1})",
       [](Manager& m) {
         EXPECT_EQ(m.GetBGPInstance().router_id, "10.1.1.1");
         EXPECT_EQ(m.GetBGPInstance().as, 65010U);
         EXPECT_EQ(m.GetBGPInstance().hold_time, 0);  // missing keys stay empty
         EXPECT_THAT(m.ListOSPFInstances(), ElementsAre(testing::Field(&OSPFInstance::id, "o1")));
       }},
      {"no instances or areas: the defaults, with the single record's router id",
       R"({"ospf_instance":{"router_id":"10.2.2.2"},"ospf_instances":[],"ospf_areas":[]})",
       [](Manager& m) {
         auto list = m.ListOSPFInstances();
         ASSERT_EQ(list.size(), 1U);
         EXPECT_EQ(list[0].id, "ospf-inst-default");
         EXPECT_EQ(list[0].router_id, "10.2.2.2");
         EXPECT_THAT(m.ListOSPFAreas(), ElementsAre(testing::Field(&OSPFArea::id, "area-default")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.file);
    auto m = Make();
    c.check(*m);
    // Completed in memory only; the file follows at the next change.
    EXPECT_EQ(Slurp(ConfigPath()), c.file);
    RoutingFilterSelectRule rule;
    ASSERT_TRUE(m->SaveSelectRule(rule).has_value());
    std::string saved = Slurp(ConfigPath());
    EXPECT_THAT(saved, Not(HasSubstr("colour")));
    EXPECT_THAT(saved, Not(HasSubstr("extra")));
    EXPECT_THAT(saved, HasSubstr("\"bgp_peers\": []"));
  }
}

TEST_F(ManagerTest, DamagedFileIsKeptAside) {
  WriteConfig("{\"bgp_instance\": {\"as\": ");
  auto m = Make();
  EXPECT_EQ(m->GetBGPInstance(),
            (BGPInstance{
                .as = 65001, .router_id = "192.168.131.56", .hold_time = 180, .keepalive_time = 60, .running = false}));
  EXPECT_EQ(Slurp(ConfigPath()), "{\"bgp_instance\": {\"as\": ");  // untouched until a change
  BGPNetwork net{.network = "198.51.100.0/24"};
  ASSERT_TRUE(m->SaveBGPNetwork(net).has_value());
  EXPECT_THAT(Slurp(ConfigPath()), HasSubstr("198.51.100.0/24"));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(ConfigPath().parent_path())) {
    if (e.path().filename().native().starts_with("dynamic.json.bad-")) {
      aside.push_back(Slurp(e.path()));
    }
  }
  EXPECT_THAT(aside, ElementsAre("{\"bgp_instance\": {\"as\": "));
}

TEST_F(ManagerTest, IdentifiersAndDefaults) {
  auto m = Make();

  BGPPeer peer{.remote_address = "10.0.0.2", .remote_as = 65002};
  ASSERT_TRUE(m->SaveBGPPeer(peer).has_value());
  EXPECT_THAT(peer.id, MatchesRegex("bgp-peer-[0-9]{19}"));
  EXPECT_EQ(m->ListBGPPeers().at(0).id, peer.id);

  BGPNetwork net{.network = "198.51.100.0/24"};
  ASSERT_TRUE(m->SaveBGPNetwork(net).has_value());
  EXPECT_THAT(net.id, MatchesRegex("bgp-net-[0-9]{19}"));
  EXPECT_EQ(m->ListBGPNetworks().at(0), net);

  OSPFInstance first{.version = 0};
  ASSERT_TRUE(m->SaveOSPFInstance(first).has_value());
  EXPECT_EQ(first.name, "Default");
  EXPECT_EQ(first.version, 2);
  EXPECT_EQ(first.vrf, "main");
  EXPECT_EQ(first.routing_table, "main");
  OSPFInstance second{.name = "v3", .version = 3};
  ASSERT_TRUE(m->SaveOSPFInstance(second).has_value());
  EXPECT_EQ(second.version, 3);
  EXPECT_EQ(m->GetOSPFInstance().id, "ospf-inst-default");  // the first listed instance
  ASSERT_TRUE(m->DeleteOSPFInstance("ospf-inst-default").has_value());
  ASSERT_TRUE(m->DeleteOSPFInstance(first.id).has_value());
  ASSERT_TRUE(m->DeleteOSPFInstance(second.id).has_value());
  EXPECT_THAT(m->ListOSPFInstances(), IsEmpty());
  // Without instances the single-instance record answers: the last one saved.
  EXPECT_EQ(m->GetOSPFInstance().id, second.id);
  m.reset();
  m = Make();  // the next start brings the default instance back
  EXPECT_THAT(m->ListOSPFInstances(), ElementsAre(testing::Field(&OSPFInstance::id, "ospf-inst-default")));

  OSPFArea area;
  ASSERT_TRUE(m->SaveOSPFArea(area).has_value());
  EXPECT_EQ(
      area,
      (OSPFArea{
          .id = area.id, .name = "Default", .instance = "Default", .area_id = "0.0.0.0", .area_type = "default"}));
  EXPECT_THAT(area.id, MatchesRegex("area-[0-9]{19}"));

  OSPFInterface tmpl{.cost = -5, .priority = 0};
  ASSERT_TRUE(m->SaveOSPFInterface(tmpl).has_value());
  EXPECT_EQ(tmpl, (OSPFInterface{.id = tmpl.id,
                                 .area = "Default",
                                 .network_type = "broadcast",
                                 .cost = 1,
                                 .priority = 128,
                                 .hello_interval = 10,
                                 .dead_interval = 40}));
  OSPFInterface prio1{.priority = 1};
  ASSERT_TRUE(m->SaveOSPFInterface(prio1).has_value());
  EXPECT_EQ(prio1.priority, 1);

  OSPFAreaRange range{.prefix = "10.0.0.0/8"};
  ASSERT_TRUE(m->SaveOSPFAreaRange(range).has_value());
  EXPECT_EQ(range.area, "Default");
  EXPECT_THAT(range.id, MatchesRegex("range-[0-9]{19}"));

  BGPInstance zero{.as = 0};
  ASSERT_TRUE(m->UpdateBGPInstance(zero).has_value());
  EXPECT_EQ(m->GetBGPInstance().as, 0U);  // nothing defaulted

  // A client's id is kept as it is.
  BGPPeer named{.id = "any form at all", .remote_address = "10.0.0.3", .remote_as = 1};
  ASSERT_TRUE(m->SaveBGPPeer(named).has_value());
  EXPECT_EQ(m->ListBGPPeers().back().id, "any form at all");
}

TEST_F(ManagerTest, FilterRulePositionsAndIdentifiers) {
  auto m = Make();
  RoutingFilterRule first{.chain = "a", .rule_order = 0};
  ASSERT_TRUE(m->SaveRoutingFilter(first).has_value());
  EXPECT_EQ(first.rule_order, 10);
  EXPECT_THAT(first.id, MatchesRegex("rf-[0-9]{13}"));
  RoutingFilterRule second{.chain = "b", .rule_order = 15};
  ASSERT_TRUE(m->SaveRoutingFilter(second).has_value());
  RoutingFilterRule third{.chain = "b", .rule_order = 15};
  ASSERT_TRUE(m->SaveRoutingFilter(third).has_value());
  EXPECT_EQ(third.rule_order, 15);  // an explicit position stays, even when taken
  RoutingFilterRule fourth{.chain = "a", .rule_order = -1};
  ASSERT_TRUE(m->SaveRoutingFilter(fourth).has_value());
  EXPECT_EQ(fourth.rule_order, 40);
  // Saved again with 0 while four are stored: 50, not its old place.
  first.rule_order = 0;
  ASSERT_TRUE(m->SaveRoutingFilter(first).has_value());
  EXPECT_EQ(first.rule_order, 50);
  EXPECT_EQ(m->ListRoutingFilters().size(), 4U);

  // Generated ids never replace a stored record: with ids of the coming
  // milliseconds already taken, the new one moves past them.
  const std::int64_t now = core::UniqueUnixMillis();
  RoutingFilterSelectRule taken;
  for (std::int64_t ms = now; ms < now + 40; ++ms) {
    taken.id = core::Sprintf("sr-%d", ms);
    ASSERT_TRUE(m->SaveSelectRule(taken).has_value());
  }
  RoutingFilterSelectRule fresh{.chain = "c"};
  ASSERT_TRUE(m->SaveSelectRule(fresh).has_value());
  EXPECT_THAT(fresh.id, MatchesRegex("sr-[0-9]{13}"));
  EXPECT_EQ(m->ListSelectRules().size(), 41U);
  EXPECT_EQ(m->ListSelectRules().back(), fresh);
  EXPECT_EQ(fresh.rule_order, 410);

  RoutingFilterCommunityList empty;
  ASSERT_TRUE(m->SaveCommunityList(empty).has_value());
  EXPECT_THAT(empty.id, MatchesRegex("cl-[0-9]{13}"));
  RoutingFilterASList list{.name = "x", .range = "1-2"};
  ASSERT_TRUE(m->SaveASList(list).has_value());
  EXPECT_THAT(list.id, MatchesRegex("al-[0-9]{13}"));
}

// Values that would change what the daemon's file does are refused at save:
// the error names the key, nothing is stored or written, no command runs.
TEST_F(ManagerTest, RefusesInjections) {
  struct Case {
    std::string name;
    std::function<core::Result<void>(Manager&)> save;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"router id",
       [](Manager& m) { return m.UpdateBGPInstance({.router_id = "192.0.2.1; protocol static evil { }"}); },
       "invalid router_id"},
      {"OSPF router id",
       [](Manager& m) {
         OSPFInstance i{.router_id = "10.0.0.1 "};
         return m.SaveOSPFInstance(i);
       },
       "invalid router_id"},
      {"announced network",
       [](Manager& m) {
         BGPNetwork n{.network = "198.51.100.0/24 blackhole; route 0.0.0.0/1 via 192.0.2.7; route 0.0.0.0/2"};
         return m.SaveBGPNetwork(n);
       },
       "invalid network"},
      {"peer output network",
       [](Manager& m) {
         BGPPeer p{.remote_address = "10.0.0.2", .remote_as = 2, .output_networks = {"10.0.0.0/8 blackhole"}};
         return m.SaveBGPPeer(p);
       },
       "invalid output_networks entry"},
      {"remote address",
       [](Manager& m) {
         BGPPeer p{.remote_address = "10.0.0.2 as 1; multihop; neighbor 10.0.0.3", .remote_as = 2};
         return m.SaveBGPPeer(p);
       },
       "invalid remote_address"},
      {"local address",
       [](Manager& m) {
         BGPPeer p{.remote_address = "10.0.0.2", .remote_as = 2, .local_address = "x"};
         return m.SaveBGPPeer(p);
       },
       "invalid local_address"},
      {"peer name closing its string",
       [](Manager& m) {
         BGPPeer p{.name = "x\"; multihop; password \"y", .remote_address = "10.0.0.2", .remote_as = 2};
         return m.SaveBGPPeer(p);
       },
       "invalid name"},
      {"password with a line break",
       [](Manager& m) {
         BGPPeer p{.remote_address = "10.0.0.2", .remote_as = 2, .password = "a\nb"};
         return m.SaveBGPPeer(p);
       },
       "invalid password"},
      {"area range prefix",
       [](Manager& m) {
         OSPFAreaRange r{.prefix = "10.0.0.0/8; }; area 1 {"};
         return m.SaveOSPFAreaRange(r);
       },
       "invalid prefix"},
      {"area id",
       [](Manager& m) {
         OSPFArea a{.area_id = "0.0.0.1 { }; area 2"};
         return m.SaveOSPFArea(a);
       },
       "invalid area_id"},
      {"template networks",
       [](Manager& m) {
         OSPFInterface t{.networks = "10.0.0.0/8, } protocol x {"};
         return m.SaveOSPFInterface(t);
       },
       "invalid networks"},
      {"template interface pattern",
       [](Manager& m) {
         OSPFInterface t{.interfaces = "eth*\" { }; interface \"x"};
         return m.SaveOSPFInterface(t);
       },
       "invalid interfaces"},
      {"template key",
       [](Manager& m) {
         OSPFInterface t{.auth = "md5", .auth_key = "k\"; }; }; }"};
         return m.SaveOSPFInterface(t);
       },
       "invalid auth_key"},
      {"structured prefix",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .prefix = "10.0.0.0/8+ ] || true || net ~ [ 10.0.0.0/8"};
         return m.SaveRoutingFilter(r);
       },
       "invalid prefix"},
      {"prefix length",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .prefix = "10.0.0.0/8", .prefix_len = "24,32} ] then { accept; } if [ 1"};
         return m.SaveRoutingFilter(r);
       },
       "invalid prefix_len"},
      {"AS-path match",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .match_as_path = "1 * =] then { accept; } if bgp_path ~ [= 1"};
         return m.SaveRoutingFilter(r);
       },
       "invalid match_as_path"},
      {"community match",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .match_community = "1:2) ~ bgp_community || (1"};
         return m.SaveRoutingFilter(r);
       },
       "invalid match_community"},
      {"community to set",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .set_community = "1:2)); accept; } if (true) { bgp_community.add((1"};
         return m.SaveRoutingFilter(r);
       },
       "invalid set_community"},
      {"next hop",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .set_next_hop = "192.0.2.1; accept"};
         return m.SaveRoutingFilter(r);
       },
       "invalid set_next_hop"},
      {"prepends",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .set_as_prepend = 256};
         return m.SaveRoutingFilter(r);
       },
       "invalid set_as_prepend 256: at most 255"},
      {"rule text leaving its filter",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c",
                             .rule =
                                 "accept; }\nprotocol static evil { ipv4; route 0.0.0.0/1 blackhole; }\n"
                                 "filter tail {"};
         return m.SaveRoutingFilter(r);
       },
       "invalid rule: rule text closes \"}\" that it did not open"},
      {"rule text reading a file",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .rule = "if (true) {\n    include \"/etc/shadow\";\n}"};
         return m.SaveRoutingFilter(r);
       },
       "invalid rule: rule text has a line beginning with \"include\""},
      {"rule text commenting out the rest",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c", .rule = "accept /*"};
         return m.SaveRoutingFilter(r);
       },
       "comment marker"},
      {"quoted AS path carrying a block",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c",
                             .rule = "if (bgp-as-path \"1 * =] ) { accept; } } filter x { if ( [= 1\") { accept }"};
         return m.SaveRoutingFilter(r);
       },
       "invalid rule"},
      {"community list closing its set",
       [](Manager& m) {
         RoutingFilterCommunityList l{.name = "x", .communities = {"65000:100 ]; define y = [ (1,2)"}};
         return m.SaveCommunityList(l);
       },
       "invalid communities entry"},
      {"AS range",
       [](Manager& m) {
         RoutingFilterASList l{.name = "x", .range = "1 ]; protocol static y { ipv4; }; define z = [ 2"};
         return m.SaveASList(l);
       },
       "invalid range"},
  };
  auto m = Make();
  const std::string stored = Slurp(ConfigPath());
  const std::string conf = Slurp(BirdConf());
  fake_.ClearCalls();
  for (const Case& c : cases) {
    auto r = c.save(*m);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
  }
  EXPECT_EQ(Slurp(ConfigPath()), stored);
  EXPECT_EQ(Slurp(BirdConf()), conf);
  EXPECT_THAT(fake_.CallLines(), IsEmpty());
  EXPECT_THAT(m->ListBGPPeers(), IsEmpty());
  EXPECT_THAT(m->ListRoutingFilters(), IsEmpty());
  EXPECT_THAT(m->ListBGPNetworks(), IsEmpty());
  EXPECT_EQ(m->ListOSPFAreas().size(), 1U);
}

// A failed write of dynamic.json is the operation's error, the change is
// undone in memory and the daemon's configuration is not regenerated.
TEST_F(ManagerTest, FailedWritesAreReportedAndUndone) {
  struct Case {
    std::string name;
    std::function<core::Result<void>(Manager&)> change;
    std::function<bool(Manager&)> unchanged;
  };
  const std::vector<Case> cases = {
      {"BGP instance", [](Manager& m) { return m.UpdateBGPInstance({.enabled = true, .as = 7}); },
       [](Manager& m) { return m.GetBGPInstance().as == 65001; }},
      {"filter rule",
       [](Manager& m) {
         RoutingFilterRule r{.chain = "c"};
         return m.SaveRoutingFilter(r);
       },
       [](Manager& m) { return m.ListRoutingFilters().size() == 1; }},
      {"filter rule state", [](Manager& m) { return m.SetRoutingFilterState("rf-1", true); },
       [](Manager& m) { return !m.ListRoutingFilters().at(0).disabled; }},
      {"filter rule delete", [](Manager& m) { return m.DeleteRoutingFilter("rf-1"); },
       [](Manager& m) { return m.ListRoutingFilters().size() == 1; }},
      {"select rule",
       [](Manager& m) {
         RoutingFilterSelectRule r{.chain = "c"};
         return m.SaveSelectRule(r);
       },
       [](Manager& m) { return m.ListSelectRules().empty(); }},
      {"community list",
       [](Manager& m) {
         RoutingFilterCommunityList l{.name = "x"};
         return m.SaveCommunityList(l);
       },
       [](Manager& m) { return m.ListCommunityLists().empty(); }},
      {"AS list delete", [](Manager& m) { return m.DeleteASList("al-1"); },
       [](Manager& m) { return m.ListASLists().size() == 1; }},
      {"AS list state", [](Manager& m) { return m.SetASListState("al-1", true); },
       [](Manager& m) { return !m.ListASLists().at(0).disabled; }},
      {"static neighbour",
       [](Manager& m) {
         OSPFStaticNeighbor n{.address = "10.0.0.9"};
         return m.SaveOSPFStaticNeighbor(n);
       },
       [](Manager& m) { return m.ListOSPFStaticNeighbors().empty(); }},
      {"peer",
       [](Manager& m) {
         BGPPeer p{.remote_address = "10.0.0.2", .remote_as = 2};
         return m.SaveBGPPeer(p);
       },
       [](Manager& m) { return m.ListBGPPeers().empty(); }},
  };
  auto m = Make();
  RoutingFilterRule rule{.id = "rf-1", .chain = "c"};
  ASSERT_TRUE(m->SaveRoutingFilter(rule).has_value());
  RoutingFilterASList list{.id = "al-1", .name = "x", .range = "1"};
  ASSERT_TRUE(m->SaveASList(list).has_value());
  BreakConfigFolder();
  fake_.ClearCalls();
  for (const Case& c : cases) {
    auto r = c.change(*m);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr("Not a directory")) << c.name;
    EXPECT_TRUE(c.unchanged(*m)) << c.name;
  }
  // The checks ran (they come before the save); nothing was loaded and no
  // candidate is left behind.
  EXPECT_EQ(fake_.Count("birdc", {"configure"}), 0U);
  EXPECT_FALSE(fs::exists(dir_ / "bird" / "bird.conf.new"));
}

// A change whose file BIRD's parser refuses is refused whole: checked before
// anything is saved, it leaves the records, dynamic.json, bird.conf and the
// running daemon as they were, and the next valid change goes through.
TEST_F(ManagerTest, RefusedConfigurationChangesNothing) {
  auto m = Make();
  const std::string installed = Slurp(BirdConf());
  const std::string stored = Slurp(ConfigPath());
  fake_.Expect("bird", {"-p"})
      .Returns("bird: " + (dir_ / "bird/bird.conf.new").native() + ":40:5 syntax error, unexpected CF_SYM_UNDEFINED\n",
               1);
  fake_.ClearCalls();
  RoutingFilterRule rule{.chain = "c", .rule = "if (true) { bogus_call(); }"};
  auto r = m->SaveRoutingFilter(rule);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::kInvalid) << "the change is refused, not failed";
  EXPECT_THAT(r.error().Message(), AllOf(StartsWith("bird syntax check failed: bird: "),
                                         HasSubstr("syntax error, unexpected CF_SYM_UNDEFINED: exit status 1")));
  EXPECT_EQ(Slurp(BirdConf()), installed);
  EXPECT_EQ(Slurp(ConfigPath()), stored);
  EXPECT_FALSE(fs::exists(dir_ / "bird" / "bird.conf.new"));
  EXPECT_EQ(fake_.Count("systemctl"), 0U);
  EXPECT_EQ(fake_.Count("birdc"), 0U);
  EXPECT_THAT(m->ListRoutingFilters(), IsEmpty());

  // The parser takes the next file: the next valid change is saved and loaded.
  fake_.Expect("bird", {"-p"}).Returns("", 0);
  fake_.ClearCalls();
  RoutingFilterRule good{.chain = "c", .action = "accept"};
  ASSERT_TRUE(m->SaveRoutingFilter(good).has_value());
  EXPECT_THAT(Slurp(ConfigPath()), Not(HasSubstr("bogus_call")));
  EXPECT_THAT(Slurp(BirdConf()), Not(HasSubstr("bogus_call")));
  EXPECT_EQ(m->ListRoutingFilters().size(), 1U);
  EXPECT_EQ(fake_.Count("birdc", {"configure"}), 1U);

  // A static neighbour never reaches the daemon: saved without a check.
  OSPFStaticNeighbor nbr{.address = "10.0.0.9"};
  fake_.ClearCalls();
  ASSERT_TRUE(m->SaveOSPFStaticNeighbor(nbr).has_value());
  EXPECT_THAT(fake_.CallLines(), IsEmpty());
  EXPECT_EQ(nbr.area, "Default");
  EXPECT_THAT(nbr.id, MatchesRegex("snbr-[0-9]{19}"));
}

TEST_F(ManagerTest, ReloadThatFailsIsOnlyANotice) {
  logging::GetLogger();
  auto m = Make();
  fake_.Expect("birdc", {"configure"}).Returns("Unable to connect to server control socket (/run/bird/bird.ctl)\n", 1);
  fake_.ClearCalls();
  // An unknown id still rewrites the file and regenerates.
  ASSERT_TRUE(m->SetBGPPeerState("nobody", true).has_value());
  EXPECT_THAT(fake_.CallLines("systemctl"), ElementsAre("systemctl start bird"));
  EXPECT_THAT(fake_.CallLines("birdc"), ElementsAre("birdc configure"));
  EXPECT_THAT(logging::GetLogger().List(0, "birdc configure notice"),
              Contains(testing::Field(&logging::LogEntry::message,
                                      HasSubstr("[DynamicRouting] birdc configure notice: Unable to connect"))));
}

// While the daemon listens on its control socket it is only reloaded.
TEST_F(ManagerTest, RunningDaemonIsOnlyReloaded) {
  auto m = Make();
  EXPECT_THAT(fake_.CallLines("systemctl"), ElementsAre("systemctl start bird"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir_ / "bird.ctl").native();
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  fake_.ClearCalls();
  BGPNetwork net{.network = "198.51.100.0/24"};
  ASSERT_TRUE(m->SaveBGPNetwork(net).has_value());
  EXPECT_THAT(fake_.CallLines("systemctl"), IsEmpty());
  EXPECT_THAT(fake_.CallLines("birdc"), ElementsAre("birdc configure"));
  ::close(fd);
}

TEST_F(ManagerTest, RunningFlags) {
  auto m = Make();
  // Disabled BGP is never running, even with the daemon up.
  EXPECT_FALSE(m->GetBGPInstance().running);
  ASSERT_TRUE(m->UpdateBGPInstance({.enabled = true, .as = 65001, .running = false}).has_value());
  EXPECT_TRUE(m->GetBGPInstance().running);

  OSPFInstance on{.id = "on"};
  OSPFInstance off{.id = "off", .disabled = true};
  ASSERT_TRUE(m->SaveOSPFInstance(on).has_value());
  ASSERT_TRUE(m->SaveOSPFInstance(off).has_value());
  auto running = [&] {
    std::vector<bool> out;
    for (const OSPFInstance& i : m->ListOSPFInstances()) {
      out.push_back(i.running);
    }
    return out;
  };
  fake_.Expect("birdc", {"show protocols"}).Returns("ospf1 OSPF master4 start\nkernel1 Kernel master4 up\n");
  EXPECT_THAT(running(), ElementsAre(true, true, false));
  fake_.Expect("birdc", {"show protocols"}).Returns("bgp1 BGP --- up\n");
  EXPECT_THAT(running(), ElementsAre(false, false, false));
  // Unreachable: false, whatever the stored record says.
  fake_.Expect("birdc").Returns("Unable to connect\n", 1);
  EXPECT_THAT(running(), ElementsAre(false, false, false));
  EXPECT_FALSE(m->GetBGPInstance().running);
}

TEST_F(ManagerTest, PeerListingJoinsLiveState) {
  auto m = Make();
  ASSERT_TRUE(m->UpdateBGPInstance({.enabled = true, .as = 65001}).has_value());
  BGPPeer up{.id = "up", .remote_address = "10.0.1.2", .remote_as = 65002};
  BGPPeer idle{.id = "idle", .remote_address = "10.0.9.9", .remote_as = 65009, .state = "Established"};
  BGPPeer off{.id = "off", .remote_address = "10.0.8.8", .remote_as = 65008, .disabled = true};
  for (BGPPeer* p : {&up, &idle, &off}) {
    ASSERT_TRUE(m->SaveBGPPeer(*p).has_value());
  }
  fake_.Expect("birdc", {"show protocols all"})
      .Returns(
          "bgp_up     BGP        ---        up     12:53:58.545  Established\n"
          "  BGP state:          Established\n"
          "    Neighbor address: 10.0.1.2\n"
          "    Local AS:         65001\n"
          "    Routes:         4 imported, 2 exported, 3 preferred\n");
  auto peers = m->ListBGPPeers();
  ASSERT_EQ(peers.size(), 3U);
  EXPECT_EQ(peers[0].state, "Established");
  EXPECT_EQ(peers[0].uptime, "12:53:58.545");
  EXPECT_EQ(peers[0].local_as, 65001U);
  EXPECT_EQ(peers[0].prefix_received, 4);
  EXPECT_EQ(peers[0].prefix_sent, 2);
  EXPECT_EQ(peers[1].state, "Idle");
  EXPECT_EQ(peers[2].state, "Disabled");

  // The daemon cannot be asked: no peer passes for live, not even one whose
  // stored record carries a state.
  fake_.Expect("birdc", {"show protocols all"}).Returns("", 1);
  peers = m->ListBGPPeers();
  EXPECT_EQ(peers[0].state, "Idle");
  EXPECT_EQ(peers[1].state, "Idle");
  EXPECT_EQ(peers[2].state, "Disabled");

  auto summary = m->GetSummary();
  EXPECT_EQ(
      summary,
      (DynamicRoutingSummary{
          .bgp_enabled = true, .bgp_running = true, .bgp_peer_count = 3, .ospf_enabled = true, .ospf_running = true}));
  fake_.Expect("birdc", {"show status"}).Returns("", 1);  // the daemon is stopped
  summary = m->GetSummary();
  EXPECT_EQ(summary, (DynamicRoutingSummary{.bgp_enabled = true, .bgp_peer_count = 3, .ospf_enabled = true}));
}

TEST_F(ManagerTest, RouteAndOSPFViews) {
  auto m = Make();
  fake_.Expect("birdc", {"show route where source = RTS_BGP all"})
      .Returns(
          "BIRD 2.0.12 ready.\nTable master4:\n"
          "10.1.0.0/24          unicast [p 12:00:00.000] * (100) [AS65002i]\n"
          "\tBGP.as_path: 65002\n"
          "                     unicast [q 12:00:00.000] (100) [AS65003i]\n"
          "\tBGP.as_path: 65003\n");
  auto routes = m->GetBGPRoutes();
  ASSERT_EQ(routes.size(), 2U);
  EXPECT_EQ(routes[1].path, "65003");
  EXPECT_FALSE(routes[1].best);
  fake_.Expect("birdc", {"show route where source = RTS_BGP all"}).Returns("BIRD 2.0.12 ready.\n10.1.0.0/24 x\n", 1);
  EXPECT_THAT(m->GetBGPRoutes(), IsEmpty());

  // LSAs originated by this router carry "SD": the router id written for
  // the first instance, the global one when it has none.
  ASSERT_TRUE(m->UpdateBGPInstance({.router_id = "10.255.0.1"}).has_value());
  OSPFInstance inst{.id = "ospf-inst-default", .router_id = ""};
  ASSERT_TRUE(m->SaveOSPFInstance(inst).has_value());
  fake_.Expect("birdc", {"show ospf lsadb"})
      .Returns(
          "Area 0.0.0.0\n 0001  10.255.0.1  10.255.0.1  80000001  3  5926\n"
          " 0001  10.255.0.3  10.255.0.3  80000001  3  5926\n");
  auto lsas = m->GetOSPFLSA();
  ASSERT_EQ(lsas.size(), 2U);
  EXPECT_EQ(lsas[0].flags, "SD");
  EXPECT_EQ(lsas[1].flags, "D");

  fake_.Expect("birdc", {"show ospf neighbors"}).Returns("There is no OSPF protocol running\n", 1);
  EXPECT_THAT(m->GetOSPFNeighbors(), IsEmpty());
  fake_.Expect("birdc", {"show ospf interface"}).Fails(core::Error("exec: \"birdc\": executable file not found"));
  EXPECT_THAT(m->GetOSPFInterfacesLive(), IsEmpty());
  EXPECT_THAT(m->GetOSPFRoutes(), IsEmpty());  // no output at all
}

// The live views copy the records under the manager's lock and ask BIRD
// without it: a change made while birdc is slow to answer (it may take up to
// its time-out) goes through at once.
TEST_F(ManagerTest, ReadsNeverHoldTheLockWhileBirdAnswers) {
  struct Case {
    const char* name;
    std::string command;
    std::function<void(Manager&)> read;
  };
  const std::vector<Case> cases = {
      {"BGP instance", "show status", [](Manager& m) { (void)m.GetBGPInstance(); }},
      {"BGP peers", "show protocols all", [](Manager& m) { (void)m.ListBGPPeers(); }},
      {"OSPF instances", "show protocols", [](Manager& m) { (void)m.ListOSPFInstances(); }},
  };
  auto m = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool answer = false;
    fake_.Expect("birdc", {c.command})
        .Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
          std::unique_lock lock(mu);
          asked = true;
          cv.notify_all();
          cv.wait(lock, [&] { return answer; });
          return host::CommandResult{.output = "BIRD 2.0.12 ready.\n"};
        })
        .Once();
    std::jthread reader([&] { c.read(*m); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return asked; });
    }
    auto writer = std::async(std::launch::async, [&] {
      BGPNetwork net{.network = "198.51.100.0/24"};
      return m->SaveBGPNetwork(net);
    });
    const bool done = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
    EXPECT_TRUE(done) << "the change waited for birdc";
    EXPECT_TRUE(writer.get().has_value());
  }
}

}  // namespace
}  // namespace quenzo::dynamicrouting
