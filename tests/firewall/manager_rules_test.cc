// The firewall manager's stored rules over a recording runner that plays
// the host: the defaults at first start, a damaged file, the rule store's
// operations, refusals, and changes the host refuses.
#include "firewall/firewall_manager.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/manager_fixture.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::FakeGeoIP;
using test_support::FirewallManagerTest;
using test_support::LineOf;
using test_support::Mode;
using test_support::Slurp;

TEST_F(FirewallManagerTest, FirstStartWritesTheDefaultsAndAppliesThem) {
  auto m = Start();
  auto filter = core::json::Parse(File("filter.json"));
  ASSERT_TRUE(filter.has_value());
  ASSERT_EQ(filter->size(), 2U);
  EXPECT_THAT((*filter)[0]["id"].get<std::string>(), MatchesRegex("filter-[0-9]{19}-1"));
  EXPECT_THAT((*filter)[1]["id"].get<std::string>(), MatchesRegex("filter-[0-9]{19}-2"));
  EXPECT_EQ((*filter)[0]["chain"], "input");
  EXPECT_EQ((*filter)[1]["comment"], "defconf: accept established,related forward");
  EXPECT_EQ((*filter)[1]["connection_state"], core::json::Value::parse(R"(["established","related"])"));
  auto nat = core::json::Parse(File("nat.json"));
  ASSERT_TRUE(nat.has_value());
  ASSERT_EQ(nat->size(), 1U);
  EXPECT_THAT((*nat)[0]["id"].get<std::string>(), MatchesRegex("nat-[0-9]{19}"));
  EXPECT_EQ((*nat)[0]["out_interface_list"], "WAN");
  EXPECT_EQ(File("mangle.json"), "[]");
  EXPECT_EQ(File("address_lists.json"), "[]");
  EXPECT_EQ(Mode(folder_), 0755U);
  for (const char* f : {"filter.json", "nat.json", "mangle.json", "address_lists.json"}) {
    EXPECT_EQ(Mode(folder_ / f), 0600U) << f;
  }

  // One pass, no separate test run; roles came from the metadata path given.
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  ASSERT_EQ(host_.applied.size(), 1U);
  const std::string& payload = host_.applied[0];
  EXPECT_THAT(payload, HasSubstr("-A POSTROUTING -o ether1 -m comment --comment \"id:" +
                                 (*nat)[0]["id"].get<std::string>() + "\" -j MASQUERADE\n"));
  EXPECT_THAT(payload, HasSubstr("-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -m comment"));

  // Filter rules but no NAT rule: only the NAT default comes back.
  const std::string filter_before = File("filter.json");
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "nat.json", "null", 0600));
  m = Start();
  EXPECT_EQ(File("filter.json"), filter_before);
  EXPECT_EQ(m->ListNATRules().size(), 1U);
}

TEST_F(FirewallManagerTest, DamagedFileIsKeptAsideAndTheDefaultsServe) {
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json", "[{\"id\": oops", 0600));
  auto m = Start();
  EXPECT_EQ(m->ListFilterRules().size(), 2U);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(folder_)) {
    if (e.path().filename().string().starts_with("filter.json.bad-")) {
      aside.push_back(Slurp(e.path()));
    }
  }
  EXPECT_THAT(aside, ElementsAre("[{\"id\": oops"));
}

TEST_F(FirewallManagerTest, RuleStoreOperations) {
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule({.id = "a", .chain = "input", .action = "drop"}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "b", .order = 99, .chain = "input", .action = "accept"}));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : m->ListFilterRules()) {
      out.push_back(r.id + "@" + std::to_string(r.order));
    }
    return out;
  };
  auto rules = m->ListFilterRules();
  const std::string d1 = rules[0].id + "@1";
  const std::string d2 = rules[1].id + "@2";
  EXPECT_THAT(ids(), ElementsAre(d1, d2, "a@3", "b@4"));

  // Replacing keeps the stored order whatever the rule carries.
  ASSERT_TRUE(m->SaveFilterRule({.id = "a", .order = 99, .chain = "input", .action = "reject"}));
  EXPECT_EQ(m->ListFilterRules()[2].action, "reject");
  EXPECT_THAT(ids(), ElementsAre(d1, d2, "a@3", "b@4"));

  // An empty id gets one of its own.
  ASSERT_TRUE(m->SaveFilterRule({.chain = "output", .action = "accept"}));
  EXPECT_THAT(m->ListFilterRules().back().id, MatchesRegex("filter-[0-9]{19}"));

  struct Step {
    const char* name;
    std::function<core::Result<void>()> op;
    const char* error;  // "" for success
    bool applies;
  };
  const std::vector<Step> steps = {
      {"move the first up", [&] { return m->MoveFilterRule(rules[0].id, "up"); }, "", true},
      {"direction in capitals", [&] { return m->MoveFilterRule("a", "UP"); }, "", true},
      {"move down", [&] { return m->MoveFilterRule("a", "down"); }, "", true},
      {"move unknown", [&] { return m->MoveFilterRule("zz", "up"); }, "rule not found", false},
      {"state of unknown", [&] { return m->SetFilterRuleState("zz", true); }, "rule not found", false},
      {"delete unknown", [&] { return m->DeleteFilterRule("zz"); }, "", true},
      {"address state of unknown", [&] { return m->SetAddressListEntryState("zz", true); },
       "address list entry not found", false},
  };
  for (const auto& s : steps) {
    host_.applied.clear();
    auto r = s.op();
    if (std::string_view(s.error).empty()) {
      EXPECT_TRUE(r.has_value()) << s.name;
    } else {
      ASSERT_FALSE(r.has_value()) << s.name;
      EXPECT_EQ(r.error().Message(), s.error) << s.name;
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound)) << s.name;
    }
    EXPECT_EQ(host_.applied.size(), s.applies ? 1U : 0U) << s.name;
  }
  EXPECT_THAT(ids(), ::testing::ElementsAreArray(std::vector<std::string>{d1, d2, "b@3", "a@4", ids()[4]}));

  ASSERT_TRUE(m->SetFilterRuleState("b", true));
  EXPECT_THAT(host_.applied.back(), Not(HasSubstr("id:b\"")));
  ASSERT_TRUE(m->DeleteFilterRule("a"));
  EXPECT_THAT(ids(), ElementsAre(d1, d2, "b@3", ids()[3]));
  auto stored = core::json::Parse(File("filter.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)[2]["disabled"], true);
  EXPECT_EQ((*stored)[3]["order"], 4);
}

TEST_F(FirewallManagerTest, RefusalsStoreNothingAndRunNothing) {
  auto m = Start();
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "e1", .name = "a b", .address = "10.0.0.1"}));
  const std::string files = Files();
  host_.runner.ClearCalls();

  struct Case {
    const char* name;
    std::function<core::Result<void>()> op;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"backslash id", [&] { return m->SaveFilterRule({.id = "x\\", .action = "drop"}); }, "invalid id"},
      {"quote in an address", [&] { return m->SaveFilterRule({.src_address = "10.0.0.1\""}); },
       "invalid src_address \"10.0.0.1\\\"\""},
      {"leading dash", [&] { return m->SaveFilterRule({.chain = "-P"}); }, "invalid chain \"-P\""},
      {"bare bang", [&] { return m->SaveMangleRule({.dst_address = "!"}); }, "invalid dst_address \"!\""},
      {"tarpit", [&] { return m->SaveFilterRule({.action = "tarpit"}); }, "invalid action \"tarpit\""},
      {"nat drop", [&] { return m->SaveNATRule({.chain = "srcnat", .action = "drop"}); }, "invalid action \"drop\""},
      {"nat without chain", [&] { return m->SaveNATRule({.action = "masquerade"}); }, "a nat rule needs a chain"},
      {"port !80", [&] { return m->SaveFilterRule({.protocol = "tcp", .dst_port = "!80"}); },
       "invalid dst_port \"!80\""},
      {"change-mss on udp", [&] { return m->SaveMangleRule({.action = "change-mss", .protocol = "udp"}); },
       "change-mss works on tcp only"},
      {"list named geo_GR", [&] { return m->SaveAddressListEntry({.name = "geo_GR", .address = "10.0.0.1"}); },
       "invalid name \"geo_GR\""},
      {"list name of 29",
       [&] { return m->SaveAddressListEntry({.name = std::string(29, 'x'), .address = "10.0.0.1"}); }, "invalid name"},
      {"IPv6 in a list", [&] { return m->SaveAddressListEntry({.name = "l", .address = "2001:db8::1"}); },
       "IPv4 addresses only"},
      {"host name in a list", [&] { return m->SaveAddressListEntry({.name = "l", .address = "localhost"}); },
       "invalid address \"localhost\""},
      {"two names, one set", [&] { return m->SaveAddressListEntry({.name = "a_b", .address = "10.0.0.2"}); },
       "invalid name \"a_b\": the list \"a b\" has the same set nv_a_b"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message)) << c.name;
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
  }
  EXPECT_THAT(host_.runner.CallLines(), IsEmpty());
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(m->ListAddressLists().size(), 1U);
}

// The section of one table in a payload, "*table" to "COMMIT\n".
std::string Section(const std::string& payload, const std::string& table) {
  const std::size_t start = payload.find("*" + table + "\n");
  if (start == std::string::npos) {
    return "<missing>";
  }
  const std::size_t end = payload.find("COMMIT\n", start);
  return payload.substr(start, end + 7 - start);
}

// A change the host refuses leaves the records, the files, the sets and the
// tables as they were, and names the rule. The payload goes to the host once:
// the host commits table by table, so a table that went in before the refused
// one gets its previous content back, and only when it changed.
TEST_F(FirewallManagerTest, FailedChangesAreNotKept) {
  host_.sets = {"nv_blocked"};
  ASSERT_TRUE(host::WriteFileAtomic(
      folder_ / "nat.json", R"([{"id":"n1","chain":"srcnat","action":"masquerade","out_interface":"ether2"}])", 0600));
  auto geo = std::make_shared<FakeGeoIP>();
  auto m = Start(geo);
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "e1", .name = "blocked", .address = "10.9.0.0/16"}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "keep", .action = "drop", .src_address_list = "blocked"}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "lan", .chain = "input", .action = "accept", .in_interface = "ether2"}));
  const std::string files = Files();
  const std::string good_payload = host_.applied.back();
  const auto rules_before = m->ListFilterRules();
  const auto nat_before = m->ListNATRules();
  const auto lists_before = m->ListAddressLists();

  struct Case {
    const char* name;
    std::function<core::Result<void>()> change;
    const char* refused_rule;  // the host refuses the line of this rule
    const char* want;
    // The rollback payloads committed after the refusal, and the ipset runs.
    std::vector<std::string> applied;
    std::vector<std::string> ipset;
  };
  const std::string refill =
      "ipset -exist restore < create nvtmp_0 hash:net family inet hashsize 1024 maxelem "
      "65536\nadd nvtmp_0 10.8.0.0/16\n";
  const std::vector<Case> cases = {
      {"a new filter rule: the earlier tables went in unchanged, nothing to put back",
       [&] {
         return m->SaveFilterRule({.id = "bad",
                                   .chain = "input",
                                   .action = "reject",
                                   .reject_with = "tcp-reset",
                                   .protocol = "udp",
                                   .src_geoip = "at"});
       },
       "bad",
       "failed to apply iptables: rule bad: iptables-restore v1.8.9 (nf_tables): \nline ",
       {},
       {}},
      {"a new address: the set is filled under its twin, swapped in and back",
       [&] { return m->SaveAddressListEntry({.id = "e1", .name = "blocked", .address = "10.8.0.0/16"}); },
       "keep",
       "failed to apply iptables: rule keep: ",
       {},
       {refill, "ipset restore < swap nvtmp_0 nv_blocked\n", "ipset restore < swap nvtmp_0 nv_blocked\n",
        "ipset restore < destroy nvtmp_0\n"}},
      {"a rename across tables: the nat table went in changed and gets its old content back",
       [&] {
         m->RenameInterface("ether2", "lan9");
         return core::Result<void>{};
       },
       "lan",
       "",
       {Section(good_payload, "nat")},
       {}},
  };
  for (const auto& c : cases) {
    host_.runner.ClearCalls();
    host_.applied.clear();
    const std::string refused = c.refused_rule;
    host_.restore = [&](const std::string& payload, bool test) -> std::pair<std::string, int> {
      int line = LineOf(payload, refused);
      if (line == 0 || test) {
        return {"", 0};
      }
      return {"iptables-restore v1.8.9 (nf_tables): \nline " + std::to_string(line) +
                  ": RULE_APPEND failed (Invalid argument): rule in chain INPUT\n",
              4};
    };
    geo->dropped.clear();
    auto r = c.change();
    // The country set made for a refused change goes again, and the country
    // is not kept enabled.
    if (std::string(c.refused_rule) == "bad") {
      EXPECT_THAT(geo->dropped, ElementsAre("at")) << c.name;
    } else {
      EXPECT_THAT(geo->dropped, IsEmpty()) << c.name;
    }
    EXPECT_THAT(geo->kept, Not(Contains("at"))) << c.name;
    if (*c.want != '\0') {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr("exit status")) << c.name;
      EXPECT_FALSE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
    }
    EXPECT_EQ(m->ListFilterRules(), rules_before) << c.name;
    EXPECT_EQ(m->ListNATRules(), nat_before) << c.name;
    EXPECT_EQ(m->ListAddressLists(), lists_before) << c.name;
    EXPECT_EQ(Files(), files) << c.name;
    EXPECT_THAT(host_.Lines("iptables-restore"), Contains("iptables-restore -c")) << c.name;
    EXPECT_THAT(host_.Lines("iptables-restore"), Not(Contains("iptables-restore --test -c"))) << c.name;
    EXPECT_EQ(host_.applied, c.applied) << c.name;
    EXPECT_EQ(host_.IpsetRuns(), c.ipset) << c.name;
  }

  // The next change applies. The sets got their content back, so they are
  // neither listed nor filled again.
  host_.runner.ClearCalls();
  host_.restore = [](const std::string&, bool) { return std::pair<std::string, int>{"", 0}; };
  EXPECT_TRUE(m->SaveFilterRule({.id = "next", .chain = "input", .action = "accept"}));
  EXPECT_THAT(host_.IpsetRuns(), IsEmpty());
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  // The country a refused rule named is kept once a change naming it is
  // stored.
  EXPECT_TRUE(m->SaveFilterRule({.id = "geo", .chain = "input", .action = "accept", .src_geoip = "at"}));
  EXPECT_THAT(geo->kept, Contains("at"));
}

}  // namespace
}  // namespace quenzo::firewall
