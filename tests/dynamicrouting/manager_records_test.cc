// The manager's stored records with a recording runner and temporary
// folders: the stored file, ids and defaults, the refusal of values that
// would change what the daemon's file does, and failed writes.
#include "dynamicrouting/manager.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/ids.h"
#include "core/json.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/dynamicrouting_test_support.h"
#include "dynamicrouting/manager_fixture.h"
#include "host/settings_file.h"

namespace quenzo::dynamicrouting {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using test_support::ManagerTest;
using test_support::ModeOf;
using test_support::Slurp;

TEST_F(ManagerTest, FirstStartWritesDefaultsAndInstallsTheConfiguration) {
  auto m = Make();
  EXPECT_EQ(Slurp(ConfigPath()), core::json::EncodeSettings(DefaultConfig()));
  EXPECT_THAT(Slurp(ConfigPath()), HasSubstr("\"bgp_peers\": []"));
  EXPECT_EQ(ModeOf(ConfigPath()), 0600U);

  EXPECT_EQ(Slurp(BirdConf()), *RenderBirdConfig(DefaultConfig(), test_support::kRouterIDOfAddresses));
  EXPECT_EQ(ModeOf(BirdConf()), 0640U);
  EXPECT_EQ(ModeOf(dir_ / "bird"), 0775U);
  EXPECT_FALSE(fs::exists(dir_ / "bird" / "bird.conf.new"));
  const std::string d = (dir_ / "bird").native();
  EXPECT_THAT(fake_.CallLines(), ElementsAre("chown root:bird " + d + " " + d + "/bird.conf.new",
                                             "bird -p -c " + d + "/bird.conf.new", "systemctl start bird"));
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

// Earlier versions stored `enabled` false for every peer made through the
// API while `disabled` alone decided whether it ran: such a peer ran, and
// reads so; the file keeps its bytes until the next change.
TEST_F(ManagerTest, APeersSwitchAsEarlierVersionsStoredIt) {
  const std::string file =
      R"({"bgp_peers":[{"id":"ran","remote_address":"10.0.0.2","remote_as":2,"enabled":false,"disabled":false},)"
      R"({"id":"off","remote_address":"10.0.0.3","remote_as":3,"enabled":true,"disabled":true}]})";
  WriteConfig(file);
  auto m = Make();
  auto peers = m->ListBGPPeers();
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_TRUE(peers[0].enabled);
  EXPECT_FALSE(peers[0].disabled);
  EXPECT_FALSE(peers[1].enabled);
  EXPECT_TRUE(peers[1].disabled);
  EXPECT_EQ(Slurp(ConfigPath()), file);
}

// Two routers left on their defaults must not share a router id: one that
// was never chosen comes from the router's own addresses, in the file and
// in what the manager shows, and is not stored; a chosen one is kept.
TEST_F(ManagerTest, RouterIDIsKeptWhenChosenAndDerivedWhenNot) {
  struct Case {
    const char* name;
    const char* stored;   // dynamic.json, or nullptr for a first start
    const char* in_file;  // the global router id line of bird.conf
    const char* shown;    // GetBGPInstance().router_id
    const char* kept;     // the BGP instance's router_id in dynamic.json after a change
  };
  const std::vector<Case> cases = {
      {"first start", nullptr, "router id 10.1.0.7;", "10.1.0.7", ""},
      {"chosen in BGP", R"({"bgp_instance":{"as":65001,"router_id":"10.255.0.1"}})", "router id 10.255.0.1;",
       "10.255.0.1", "10.255.0.1"},
      {"the former built-in default counts as none",
       R"({"bgp_instance":{"as":65001,"router_id":"192.168.131.56"},"ospf_instance":{"router_id":"192.168.131.56"},)"
       R"("ospf_instances":[{"id":"ospf-inst-default","name":"Default","version":2,"router_id":"192.168.131.56"}]})",
       "router id 10.1.0.7;", "10.1.0.7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "routing");
    fs::remove_all(dir_ / "bird");
    if (c.stored != nullptr) {
      WriteConfig(c.stored);
    }
    auto m = Make();
    EXPECT_THAT(Slurp(BirdConf()), HasSubstr(std::string("\n") + c.in_file + "\n"));
    EXPECT_THAT(Slurp(BirdConf()), Not(HasSubstr("192.168.131.56")));
    EXPECT_EQ(m->GetBGPInstance().router_id, c.shown);
    EXPECT_EQ(m->ListOSPFInstances().at(0).router_id, c.shown);
    BGPNetwork net{.network = "198.51.100.0/24"};
    ASSERT_TRUE(m->SaveBGPNetwork(net).has_value());
    auto stored = core::json::Parse(Slurp(ConfigPath()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["bgp_instance"].value("router_id", "?"), c.kept);
  }
}

TEST_F(ManagerTest, DamagedFileIsKeptAside) {
  WriteConfig("{\"bgp_instance\": {\"as\": ");
  auto m = Make();
  EXPECT_EQ(m->GetBGPInstance(), (BGPInstance{.as = 65001,
                                              .router_id = test_support::kRouterIDOfAddresses,
                                              .hold_time = 180,
                                              .keepalive_time = 60,
                                              .running = false}));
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

  // An empty area takes the defaults: those of the built-in area, which
  // holds its area id until it is gone.
  OSPFArea area;
  auto taken = m->SaveOSPFArea(area);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "area_id 0.0.0.0 is already held by OSPF area \"area-default\"");
  EXPECT_EQ(taken.error().Kind(), core::ErrorKind::kConflict);
  ASSERT_TRUE(m->DeleteOSPFArea("area-default").has_value());
  area = OSPFArea{};
  ASSERT_TRUE(m->SaveOSPFArea(area).has_value());
  EXPECT_EQ(
      area,
      (OSPFArea{
          .id = area.id, .name = "Default", .instance = "Default", .area_id = "0.0.0.0", .area_type = "default"}));
  EXPECT_THAT(area.id, MatchesRegex("area-[0-9]{19}"));

  OSPFInterface tmpl{.interfaces = "eth1", .cost = -5, .priority = 0};
  ASSERT_TRUE(m->SaveOSPFInterface(tmpl).has_value());
  EXPECT_EQ(tmpl, (OSPFInterface{.id = tmpl.id,
                                 .interfaces = "eth1",
                                 .area = "Default",
                                 .network_type = "broadcast",
                                 .cost = 1,
                                 .priority = 128,
                                 .hello_interval = 10,
                                 .dead_interval = 40}));
  OSPFInterface prio1{.networks = "10.0.0.0/8", .priority = 1};
  ASSERT_TRUE(m->SaveOSPFInterface(prio1).has_value());
  EXPECT_EQ(prio1.priority, 1);

  OSPFAreaRange range{.prefix = "10.0.0.0/8"};
  ASSERT_TRUE(m->SaveOSPFAreaRange(range).has_value());
  EXPECT_EQ(range.area, "Default");
  EXPECT_THAT(range.id, MatchesRegex("range-[0-9]{19}"));

  // An instance without its AS, or with a hold time the routing daemon
  // refuses, is refused naming the field; 0 is the default hold time.
  struct Refused {
    BGPInstance inst;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {{}, "invalid as 0: must be 1-4294967295"},
      {{.as = 65001, .hold_time = 1}, "invalid hold_time 1: must be 0 (the default) or 3-65535"},
      {{.as = 65001, .hold_time = 2}, "invalid hold_time 2: must be 0 (the default) or 3-65535"},
      {{.as = 65001, .hold_time = -3}, "invalid hold_time -3: must be 0 (the default) or 3-65535"},
      {{.as = 65001, .hold_time = 65536}, "invalid hold_time 65536: must be 0 (the default) or 3-65535"},
  };
  for (const Refused& r : refused) {
    auto done = m->UpdateBGPInstance(r.inst);
    ASSERT_FALSE(done.has_value()) << r.error;
    EXPECT_EQ(done.error().Message(), r.error);
    EXPECT_EQ(m->GetBGPInstance().as, 65001U) << "nothing stored";
  }
  ASSERT_TRUE(m->UpdateBGPInstance({.as = 1, .hold_time = 3}).has_value());
  EXPECT_EQ(m->GetBGPInstance().hold_time, 3);
  ASSERT_TRUE(m->UpdateBGPInstance({.as = 2}).has_value());
  EXPECT_EQ(m->GetBGPInstance().hold_time, 0);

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
      {"BGP instance", [](Manager& m) { return m.UpdateBGPInstance({.enabled = true, .as = 7, .hold_time = 90}); },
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

}  // namespace
}  // namespace quenzo::dynamicrouting
