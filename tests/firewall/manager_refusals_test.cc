// What the firewall manager refuses, over a recording runner that plays the
// host: refused values store nothing and run nothing, and a change the host
// refuses is not kept.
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

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::FakeGeoIP;
using test_support::FirewallManagerTest;
using test_support::LineOf;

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
      {"backslash id", [&] { return m->SaveFilterRule({.id = "x\\", .chain = "input", .action = "drop"}); },
       "invalid id"},
      {"quote in an address",
       [&] { return m->SaveFilterRule({.chain = "input", .action = "drop", .src_address = "10.0.0.1\""}); },
       "invalid src_address \"10.0.0.1\\\"\""},
      {"leading dash", [&] { return m->SaveFilterRule({.chain = "-P", .action = "drop"}); }, "invalid chain \"-P\""},
      {"bare bang", [&] { return m->SaveMangleRule({.chain = "forward", .action = "accept", .dst_address = "!"}); },
       "invalid dst_address \"!\""},
      {"tarpit", [&] { return m->SaveFilterRule({.chain = "input", .action = "tarpit"}); },
       "invalid action \"tarpit\""},
      {"nat drop", [&] { return m->SaveNATRule({.chain = "srcnat", .action = "drop"}); }, "invalid action \"drop\""},
      {"nat without chain", [&] { return m->SaveNATRule({.action = "masquerade"}); }, "a nat rule needs a chain"},
      {"port !80",
       [&] { return m->SaveFilterRule({.chain = "input", .action = "drop", .protocol = "tcp", .dst_port = "!80"}); },
       "invalid dst_port \"!80\""},
      {"change-mss on udp",
       [&] { return m->SaveMangleRule({.chain = "forward", .action = "change-mss", .protocol = "udp"}); },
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
  ASSERT_TRUE(m->SaveFilterRule({.id = "keep", .chain = "forward", .action = "drop", .src_address_list = "blocked"}));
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
      {"a new rule on a new list: the set made for it goes again",
       [&] {
         return m->SaveFilterRule({.id = "fresh", .chain = "forward", .action = "drop", .src_address_list = "fresh"});
       },
       "fresh",
       "failed to apply iptables: rule fresh: ",
       {},
       {"ipset restore < create nv_fresh hash:net family inet hashsize 1024 maxelem 65536 timeout 0\n",
        "ipset restore < destroy nv_fresh\n"}},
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

// A stored rule the host refuses, at start or in an apply that does not
// touch it, is left out of every later apply with the host's reason in the
// listing and the shell's view, so an unrelated rule, a NAT rule, a list
// entry and a delete each still apply. A change of that rule asks the host
// again: refused once more, the change fails and nothing changes; taken,
// the rule applies.
TEST_F(FirewallManagerTest, AStoredRuleTheHostRefusesNeverStopsAnotherChange) {
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json", R"([
    {"id":"ok","chain":"input","action":"accept","protocol":"icmp"},
    {"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"}])",
                                    0600));
  // The host refuses a reset on anything but tcp.
  host_.restore = [](const std::string& payload, bool) -> std::pair<std::string, int> {
    std::size_t pos = 0;
    int line = 1;
    while (pos < payload.size()) {
      const std::size_t end = payload.find('\n', pos);
      const std::string text = payload.substr(pos, end - pos);
      if (text.find("tcp-reset") != std::string::npos && text.find("-p tcp") == std::string::npos) {
        return {"iptables-restore v1.8.9 (nf_tables): \nline " + std::to_string(line) +
                    ": RULE_APPEND failed (Invalid argument): rule in chain INPUT\n",
                4};
      }
      pos = end + 1;
      ++line;
    }
    return {"", 0};
  };
  auto m = Start();
  const std::string why = "refused by the host: RULE_APPEND failed (Invalid argument): rule in chain INPUT";
  ASSERT_EQ(host_.applied.size(), 1U);
  EXPECT_THAT(host_.applied.back(), HasSubstr("id:ok"));
  EXPECT_THAT(host_.applied.back(), Not(HasSubstr("id:bad")));
  EXPECT_EQ(m->NotApplied(), (FirewallManager::Reasons{{"bad", why}}));
  EXPECT_THAT(m->FilterRuleListing().body, HasSubstr(R"("id":"bad")"));
  EXPECT_THAT(m->FilterRuleListing().body, HasSubstr(R"("not_applied":")" + why + R"("})"));

  struct Step {
    const char* name;
    std::function<core::Result<void>()> change;
    const char* in_payload;  // what the applied payload now holds
  };
  const std::vector<Step> steps = {
      {"an unrelated rule",
       [&] { return m->SaveFilterRule({.id = "ssh", .chain = "input", .action = "accept", .dst_port = "22"}); },
       "id:ssh"},
      {"a NAT rule", [&] { return m->SaveNATRule({.id = "nat", .chain = "srcnat", .action = "masquerade"}); },
       "id:nat"},
      {"a list entry", [&] { return m->SaveAddressListEntry({.id = "e", .name = "blocked", .address = "192.0.2.1"}); },
       "id:nat"},
      {"a rule on that list",
       [&] {
         return m->SaveFilterRule({.id = "use", .chain = "input", .action = "drop", .src_address_list = "blocked"});
       },
       "id:use"},
      {"a delete", [&] { return m->DeleteFilterRule("ssh"); }, "id:use"},
      {"a move", [&] { return m->MoveFilterRule("bad", "up"); }, "id:ok"},
  };
  for (const Step& step : steps) {
    host_.applied.clear();
    ASSERT_TRUE(step.change()) << step.name;
    ASSERT_EQ(host_.applied.size(), 1U) << step.name;
    EXPECT_THAT(host_.applied.back(), HasSubstr(step.in_payload)) << step.name;
    EXPECT_THAT(host_.applied.back(), Not(HasSubstr("id:bad"))) << step.name;
    EXPECT_EQ(m->NotApplied(), (FirewallManager::Reasons{{"bad", why}})) << step.name;
  }

  // Changing the refused rule asks the host again.
  const std::string files = Files();
  host_.applied.clear();
  auto again = m->SaveFilterRule({.id = "bad",
                                  .chain = "input",
                                  .action = "reject",
                                  .reject_with = "tcp-reset",
                                  .protocol = "udp",
                                  .comment = "x"});
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), StartsWith("failed to apply iptables: rule bad: "));
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(m->NotApplied(), (FirewallManager::Reasons{{"bad", why}}));
  // Saved again as it is stored, too.
  auto same = m->SaveFilterRule(
      {.id = "bad", .chain = "input", .action = "reject", .reject_with = "tcp-reset", .protocol = "udp"});
  ASSERT_FALSE(same.has_value());
  EXPECT_THAT(same.error().Message(), StartsWith("failed to apply iptables: rule bad: "));
  EXPECT_EQ(Files(), files);
  ASSERT_TRUE(m->SetFilterRuleState("bad", true));  // disabled: nothing to refuse
  EXPECT_TRUE(m->NotApplied().empty());
  EXPECT_FALSE(m->SetFilterRuleState("bad", false).has_value());
  ASSERT_TRUE(m->SaveFilterRule(
      {.id = "bad", .chain = "input", .action = "reject", .reject_with = "tcp-reset", .protocol = "tcp"}));
  EXPECT_THAT(host_.applied.back(), HasSubstr("id:bad"));
  EXPECT_TRUE(m->NotApplied().empty());
  EXPECT_THAT(m->FilterRuleListing().body, Not(HasSubstr("not_applied")));
}

}  // namespace
}  // namespace quenzo::firewall
