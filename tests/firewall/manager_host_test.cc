// The firewall manager and the host's sets and live state, over a recording
// runner that plays the host: sets filled and swapped, rules refused at
// start, the listings with live counters, renames and the GeoIP member.
#include "firewall/firewall_manager.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/manager_fixture.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/held_command.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::FakeGeoIP;
using test_support::FirewallManagerTest;
using test_support::LineOf;

// New sets are filled whole; a set that exists keeps what rules added to it
// (entries with a time of their own) and changes only the stored addresses
// that changed, in place; one that cannot is refilled through a twin and
// swapped; stale sets go after the ruleset.
TEST_F(FirewallManagerTest, SetsAreFilledWholeChangedInPlaceAndStaleOnesGoAfterTheRuleset) {
  host_.sets = {"nv_keep", "nv_old", "nv_geo_GR", "nvtmp_3", "nv_plain", "other"};
  // nv_keep holds a stored address no entry has any more, and one a rule
  // added for five minutes; nv_plain was made without timeout support.
  host_.runner.Expect("ipset", {"save", "nv_keep"})
      .Returns(
          "create nv_keep hash:net family inet hashsize 1024 maxelem 65536 timeout 0 bucketsize 12 initval 0x1\n"
          "add nv_keep 192.0.2.9 timeout 0\nadd nv_keep 203.0.113.7 timeout 300\n");
  host_.runner.Expect("ipset", {"save", "nv_plain"})
      .Returns("create nv_plain hash:net family inet hashsize 1024 maxelem 65536 bucketsize 12 initval 0x1\n");
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json",
                                    R"([{"id":"f1","chain":"input","action":"drop","src_address_list":"!ref"},
                                        {"id":"f2","chain":"input","action":"drop","src_address_list":"geo:gr"}])",
                                    0600));
  std::string big = "[";
  for (int i = 0; i < 70000; ++i) {
    big += core::Sprintf(R"(%s{"id":"e%d","name":"new list","address":"10.%d.%d.%d"})", i ? "," : "", i, i >> 16,
                         (i >> 8) & 255, i & 255);
  }
  big +=
      R"(,{"id":"k","name":"keep","address":"192.0.2.1/32"},{"id":"d","name":"keep","address":"192.0.2.2","disabled":true},)"
      R"({"id":"p","name":"plain","address":"198.51.100.5/24"}])";
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "address_lists.json", big, 0600));
  auto m = Start();

  auto runs = host_.IpsetRuns();
  ASSERT_EQ(runs.size(), 11U) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[0], "ipset list -n");
  EXPECT_EQ(runs[1], "ipset restore < destroy nvtmp_3\n");
  EXPECT_EQ(runs[2], "ipset save nv_keep");
  EXPECT_EQ(runs[3], "ipset save nv_plain");
  // New sets exist, sized, before the payload is tested...
  EXPECT_EQ(runs[4],
            "ipset restore < create nv_new_list hash:net family inet hashsize 32768 maxelem 70000 timeout 0\n"
            "create nv_ref hash:net family inet hashsize 1024 maxelem 65536 timeout 0\n");
  // ...and each is filled by one run: a new one in place, the one without
  // timeout support through its twin (addresses as ipset writes them)...
  EXPECT_THAT(runs[5], StartsWith("ipset -exist restore < add nv_new_list 10.0.0.0\nadd nv_new_list 10.0.0.1\n"));
  EXPECT_EQ(std::count(runs[5].begin(), runs[5].end(), '\n'), 70000);
  EXPECT_EQ(runs[6],
            "ipset -exist restore < create nvtmp_2 hash:net family inet hashsize 1024 maxelem 65536 timeout 0\n"
            "add nvtmp_2 198.51.100.0/24\n");
  // ...and the existing one changes in place: the rule's entry stays.
  EXPECT_EQ(runs[7], "ipset -exist restore < del nv_keep 192.0.2.9\nadd nv_keep 192.0.2.1 timeout 0\n");
  EXPECT_EQ(runs[8], "ipset restore < swap nvtmp_2 nv_plain\n");
  // Stale sets go only after the new ruleset is in; country sets and sets
  // of others stay.
  EXPECT_EQ(runs[9], "ipset restore < destroy nvtmp_2\n");
  EXPECT_EQ(runs[10], "ipset restore < destroy nv_old\n");
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  EXPECT_LT(host_.IndexOf("ipset -exist restore < del nv_keep"), host_.IndexOf("iptables-restore -c"));
  EXPECT_LT(host_.IndexOf("ipset restore < swap"), host_.IndexOf("iptables-restore -c"));
  EXPECT_LT(host_.IndexOf("iptables-restore -c"), host_.IndexOf("ipset restore < destroy nv_old"));

  // The manager knows what it loaded: applying again touches no set and
  // lists none...
  host_.runner.ClearCalls();
  ASSERT_TRUE(m->Apply());
  EXPECT_THAT(host_.IpsetRuns(), IsEmpty());
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  // ...and one new address is added to its own set alone, in place, as is
  // one taken away.
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "k2", .name = "keep", .address = "192.0.2.3"}));
  EXPECT_THAT(host_.IpsetRuns(), ElementsAre("ipset -exist restore < add nv_keep 192.0.2.3 timeout 0\n"));
  host_.runner.ClearCalls();
  ASSERT_TRUE(m->DeleteAddressListEntry("k"));
  EXPECT_THAT(host_.IpsetRuns(), ElementsAre("ipset -exist restore < del nv_keep 192.0.2.1\n"));
  // A list dropped by its last entry and its last rule: its set goes, after
  // the ruleset no longer names it.
  host_.runner.ClearCalls();
  ASSERT_TRUE(m->DeleteFilterRule("f1"));
  EXPECT_THAT(host_.IpsetRuns(), ElementsAre("ipset restore < destroy nv_ref\n"));
  EXPECT_LT(host_.IndexOf("iptables-restore -c"), host_.IndexOf("ipset restore < destroy nv_ref"));

  // A set destroyed behind the manager's back: the change in place fails,
  // the host's sets are listed, and the apply goes through from that list.
  host_.sets = {"nv_new_list"};
  host_.runner.ClearCalls();
  host_.runner.Expect("ipset", {"-exist", "restore"})
      .Calls([](const host::Command& c) -> core::Result<host::CommandResult> {
        host::CommandResult r;
        if (c.input && c.input->starts_with("add nv_keep 192.0.2.4")) {
          r.output = "ipset v7.17: Error in line 1: The set with the given name does not exist\n";
          r.exit_code = 1;
        }
        return r;
      })
      .Once();
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "k3", .name = "keep", .address = "192.0.2.4"}));
  auto again = host_.IpsetRuns();
  EXPECT_THAT(again, Contains("ipset list -n"));
  EXPECT_THAT(again, Contains(StartsWith("ipset restore < create nv_keep hash:net")));
  EXPECT_THAT(again, Contains("ipset -exist restore < add nv_keep 192.0.2.3\nadd nv_keep 192.0.2.4\n"));
}

TEST_F(FirewallManagerTest, AtStartARefusedRuleIsLeftOutAndLogged) {
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json",
                                    R"([{"id":"good","chain":"input","action":"drop","protocol":"tcp","dst_port":"22"},
          {"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"},
          {"id":"hand\"made","chain":"input","action":"drop"}])",
                                    0600));
  host_.restore = [](const std::string& payload, bool test) -> std::pair<std::string, int> {
    int line = LineOf(payload, "bad");
    if (test || line == 0) {
      return {"", 0};
    }
    return {"line " + std::to_string(line) + ": RULE_APPEND failed (Invalid argument)\n", 4};
  };
  auto m = Start();
  ASSERT_EQ(host_.applied.size(), 1U);
  EXPECT_THAT(host_.applied[0], HasSubstr("id:good"));
  EXPECT_THAT(host_.applied[0], Not(HasSubstr("id:bad")));
  auto logged = logging::GetLogger().List(0, "left out");
  std::vector<std::string> messages;
  for (const auto& e : logged) {
    messages.push_back(e.message);
  }
  EXPECT_THAT(messages, Contains(HasSubstr("Rule bad is refused by the host and left out")));
  EXPECT_THAT(messages, Contains(HasSubstr("Rule \"hand\\\"made\" is left out: invalid id")));
  // The rules stay stored: the administrator decides.
  EXPECT_EQ(m->ListFilterRules().size(), 3U);
}

// A change holds only its change lock while the host takes the ruleset:
// listings, counters, the summary and the address lists answer meanwhile,
// with the records as they were until the host took the change.
TEST_F(FirewallManagerTest, ReadersAnswerWhileAChangeWaitsOnTheHost) {
  auto m = Start();
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "e1", .name = "blocked", .address = "192.0.2.1"}));
  testutil::HeldCommand held(host_.runner, "iptables-restore");
  std::jthread change([&] { EXPECT_TRUE(m->SaveFilterRule({.id = "held", .chain = "input", .action = "drop"})); });
  ASSERT_TRUE(held.WaitEntered());
  std::string listing;
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { listing = m->FilterRuleListing().body; }));
  EXPECT_THAT(listing, Not(HasSubstr("\"held\"")));
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { (void)m->ListNATRules(); }));
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { (void)m->GetSummary(); }));
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { EXPECT_EQ(m->ListAddressLists().size(), 1U); }));
  held.Release();
  change.join();
  EXPECT_THAT(m->FilterRuleListing().body, HasSubstr("\"held\""));
}

// A rule stored before its condition was refused stays stored, is never
// applied (not without its condition either), says why in the listing,
// and cannot be switched on.
TEST_F(FirewallManagerTest, AStoredRuleWithARefusedConditionIsNotApplied) {
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json",
                                    R"([{"id":"l7","chain":"forward","action":"drop","layer7_protocol":"http"},
          {"id":"mac","chain":"forward","action":"drop","src_mac_address":"02:00:00:00:00:99"}])",
                                    0600));
  auto m = Start();
  ASSERT_EQ(host_.applied.size(), 1U);
  EXPECT_THAT(host_.applied[0], Not(HasSubstr("id:l7")));
  EXPECT_THAT(host_.applied[0], HasSubstr("-A FORWARD -m mac --mac-source 02:00:00:00:00:99 -m comment --comment "
                                          "\"id:mac\" -j DROP"));
  auto listed = core::json::Parse(m->FilterRuleListing().body).value();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_THAT(listed[0].value("not_applied", ""), HasSubstr("invalid layer7_protocol \"http\""));
  EXPECT_FALSE(listed[1].contains("not_applied"));
  std::vector<std::string> messages;
  for (const auto& e : logging::GetLogger().List(0, "left out")) {
    messages.push_back(e.message);
  }
  EXPECT_THAT(messages, Contains(HasSubstr("Rule \"l7\" is left out: invalid layer7_protocol")));

  auto enable = m->SetFilterRuleState("l7", false);
  ASSERT_FALSE(enable.has_value());
  EXPECT_TRUE(enable.error().Is(core::ErrorKind::kInvalid));
  EXPECT_THAT(enable.error().Message(), HasSubstr("rule l7 cannot be enabled: invalid layer7_protocol"));
  EXPECT_TRUE(m->SetFilterRuleState("l7", true).has_value());
  EXPECT_EQ(m->ListFilterRules().size(), 2U);
}

TEST_F(FirewallManagerTest, ListsCarryLiveCounters) {
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule({.id = "a", .chain = "forward", .action = "drop", .packets = 4, .bytes = 40}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "b", .chain = "forward", .action = "drop", .packets = 5, .bytes = 50}));
  host_.runner.Expect("iptables-save", {"-c"})
      .Returns(
          "*filter\n[10:1000] -A FORWARD -i x -m comment --comment \"id:a\" -j DROP\n"
          "[5:500] -A FORWARD -i y -m comment --comment \"id:a\" -j DROP\nCOMMIT\n");
  auto rules = m->ListFilterRules();
  EXPECT_EQ(rules[2].packets, 15U);
  EXPECT_EQ(rules[2].bytes, 1500U);
  EXPECT_EQ(rules[3].packets, 5U);  // not in the listing: stored values
  host_.runner.Expect("iptables-save").Fails(core::Error("exec: \"iptables-save\": executable file not found"));
  rules = m->ListFilterRules();
  EXPECT_EQ(rules[2].packets, 4U);
  EXPECT_EQ(rules[2].bytes, 40U);
}

// The encoded listing the API answers with is, byte for byte, the JSON of
// the listed rules, with live counters where the host has them, also after
// the rules changed and when the counters cannot be read.
TEST_F(FirewallManagerTest, TheEncodedListingIsTheListedRules) {
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule(
      {.id = "a", .chain = "forward", .action = "drop", .comment = "<b> & \"q\" \\ \u00e9", .packets = 4}));
  ASSERT_TRUE(m->SaveNATRule({.id = "n", .chain = "dstnat", .action = "dst-nat", .to_addresses = "10.0.0.9"}));
  const std::string save =
      "*filter\n[10:1000] -A FORWARD -m comment --comment \"id:a\" -j DROP\n"
      "[18446744073709551615:7] -A INPUT -m comment --comment \"id:b\" -j ACCEPT\nCOMMIT\n"
      "*nat\n[3:30] -A PREROUTING -m comment --comment \"id:n\" -j DNAT --to-destination 10.0.0.9\nCOMMIT\n";
  struct Step {
    const char* name;
    std::function<void()> before;
  };
  const std::vector<Step> steps = {
      {"live counters", [&] { host_.runner.Expect("iptables-save", {"-c"}).Returns(save); }},
      {"a rule added", [&] { ASSERT_TRUE(m->SaveFilterRule({.id = "b", .chain = "input", .action = "accept"})); }},
      {"a rule moved", [&] { ASSERT_TRUE(m->MoveFilterRule("b", "up")); }},
      {"no counters", [&] { host_.runner.Expect("iptables-save").Returns("", 1); }},
      {"an empty list",
       [&] {
         for (const auto& r : m->ListMangleRules()) {
           ASSERT_TRUE(m->DeleteMangleRule(r.id));
         }
       }},
  };
  // The listing adds what the host holds of each applied rule ("host"),
  // which the rules themselves do not carry.
  auto without_host = [](const std::string& body) {
    core::json::Value v = core::json::Parse(body).value();
    for (auto& rule : v) {
      EXPECT_TRUE(rule.contains("host")) << rule.dump();
      rule.erase("host");
    }
    return core::json::DumpBody(v);
  };
  for (const auto& step : steps) {
    step.before();
    EXPECT_EQ(without_host(m->FilterRuleListing().body), core::json::EncodeBody(m->ListFilterRules())) << step.name;
    EXPECT_EQ(without_host(m->NATRuleListing().body), core::json::EncodeBody(m->ListNATRules())) << step.name;
    EXPECT_EQ(without_host(m->MangleRuleListing().body), core::json::EncodeBody(m->ListMangleRules())) << step.name;
  }
  EXPECT_THAT(m->NATRuleListing().body, HasSubstr(R"("host":"-j DNAT --to-destination 10.0.0.9"})"));
  host_.runner.Expect("iptables-save", {"-c"}).Returns(save);
  EXPECT_THAT(m->FilterRuleListing().body, HasSubstr("\"packets\":18446744073709551615,\"bytes\":7"));
}

TEST_F(FirewallManagerTest, RenameCarriesPlainInterfacesOnly) {
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule({.id = "a",
                                 .chain = "forward",
                                 .action = "accept",
                                 .in_interface = "eth0",
                                 .out_interface = "!eth0",
                                 .in_interface_list = "WAN"}));
  ASSERT_TRUE(m->SaveMangleRule({.id = "m", .chain = "forward", .action = "accept", .out_interface = "eth0"}));
  host_.applied.clear();
  m->RenameInterface("eth0", "lan0");
  auto f = m->ListFilterRules()[2];
  EXPECT_EQ(f.in_interface, "lan0");
  EXPECT_EQ(f.out_interface, "!eth0");
  EXPECT_EQ(f.in_interface_list, "WAN");
  EXPECT_EQ(m->ListMangleRules()[0].out_interface, "lan0");
  EXPECT_EQ(host_.applied.size(), 1U);
  EXPECT_THAT(File("mangle.json"), HasSubstr("lan0"));

  m->RenameInterface("lan0", "bad name");
  m->RenameInterface("nothing", "x0");
  EXPECT_EQ(host_.applied.size(), 1U);
  EXPECT_EQ(m->ListFilterRules()[2].in_interface, "lan0");
}

TEST_F(FirewallManagerTest, SummaryAndTheGeoIPMember) {
  auto geo = std::make_shared<FakeGeoIP>();
  geo->status = core::json::Value::parse(R"({"enabled_count":3,"total_subnets":"many"})");
  ASSERT_TRUE(
      host::WriteFileAtomic(folder_ / "filter.json",
                            R"([{"id":"a","chain":"input","action":"drop","src_geoip":"gr","dst_geoip":"!geo:eu"},
                                        {"id":"b","chain":"input","action":"drop","src_geoip":"gr"},
                                        {"id":"c","chain":"input","action":"drop","src_geoip":"de","disabled":true}])",
                            0600));
  auto m = Start(geo);
  EXPECT_EQ(m->GeoIP(), nullptr);  // a stand-in is used, but is no GeoIPManager
  EXPECT_EQ(geo->applied_all, 1);
  EXPECT_THAT(geo->ensured, ElementsAre("gr", "!geo:eu"));

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m->SaveAddressListEntry({.name = "same", .address = core::Sprintf("10.0.0.%d", i + 1)}));
  }
  host_.runner.Expect("conntrack", {"-L"})
      .Returns(
          "ipv4 2 udp 17 29 src=10.0.0.2 dst=10.0.1.2 sport=4 dport=53\n"
          "ipv4 2 tcp 6 9 ESTABLISHED src=10.0.0.2 dst=10.0.1.2 sport=5 dport=80\n");
  FirewallSummary s = m->GetSummary();
  EXPECT_EQ(s, (FirewallSummary{.filter_rules_count = 3,
                                .nat_rules_count = 1,
                                .mangle_rules_count = 0,
                                .address_lists_count = 3,
                                .geo_countries_count = 3,
                                .geo_subnets_count = 0,
                                .active_connections = 2}));

  // Without a GeoIP member the counts are 0; reset never fails.
  auto plain = Start();
  EXPECT_EQ(plain->GetSummary().geo_countries_count, 0);
  host_.runner.Expect("iptables", {"-Z"}).Fails(core::Error("exec: \"iptables\": executable file not found"));
  EXPECT_TRUE(plain->ResetCounters());
  EXPECT_THAT(host_.Lines("iptables"), Contains("iptables -Z"));
}

}  // namespace
}  // namespace quenzo::firewall
