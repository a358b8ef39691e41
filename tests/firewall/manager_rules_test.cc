// The firewall manager's stored rules over a recording runner that plays
// the host: the defaults at first start, a damaged file and the rule store's
// operations.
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using test_support::FirewallManagerTest;
using test_support::Mode;
using test_support::Slurp;

TEST_F(FirewallManagerTest, FirstStartWritesTheDefaultsAndAppliesThem) {
  // The constructor behind Start does the work checked here: it writes the settings files and
  // applies them, so the test calls nothing else before reading the folder and the host.
  auto m = Start();
  auto filter = core::json::Parse(File("filter.json"));
  ASSERT_TRUE(filter.has_value());
  ASSERT_EQ(filter->size(), 2U);
  // MatchesRegex has to match the whole id. The two filter defaults differ in the suffix -1 and
  // -2, while the single NAT default below must have no suffix.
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
  // The mangle file names its format (rules of the first format read
  // passthrough as true).
  EXPECT_EQ(File("mangle.json"), "{\n  \"format_version\": 2,\n  \"rules\": []\n}");
  EXPECT_EQ(File("address_lists.json"), "[]");
  EXPECT_EQ(Mode(folder_), 0755U);
  for (const char* f : {"filter.json", "nat.json", "mangle.json", "address_lists.json"}) {
    EXPECT_EQ(Mode(folder_ / f), 0600U) << f;
  }

  // One pass, no separate test run; roles came from the metadata path given.
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  ASSERT_EQ(host_.applied.size(), 1U);
  // This refers into host_.applied, so it must not be used after the second Start below, whose
  // apply can grow the vector and move its elements.
  const std::string& payload = host_.applied[0];
  // The stored rule names the list WAN, but the payload names ether1: the list is resolved to
  // interfaces when the payload is built, not when the rule is stored.
  EXPECT_THAT(payload, HasSubstr("-A POSTROUTING -o ether1 -m comment --comment \"id:" +
                                 (*nat)[0]["id"].get<std::string>() + "\" -j MASQUERADE\n"));
  EXPECT_THAT(payload, HasSubstr("-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -m comment"));

  // Filter rules but no NAT rule: only the NAT default comes back.
  const std::string filter_before = File("filter.json");
  // The text null parses as JSON but holds no rules, so it counts as an empty table and not as a
  // damaged file.
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "nat.json", "null", 0600));
  m = Start();
  EXPECT_EQ(File("filter.json"), filter_before);
  EXPECT_EQ(m->ListNATRules().size(), 1U);
}

TEST_F(FirewallManagerTest, DamagedFileIsKeptAsideAndTheDefaultsServe) {
  // The text breaks off inside an object, so parsing fails. The two defaults must then serve, and
  // the broken bytes must survive unchanged in exactly one filter.json.bad- file.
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
  // A new rule goes to the end whatever order it carries: with two defaults stored, a gets 3 and b
  // gets 4, not 99.
  ASSERT_TRUE(m->SaveFilterRule({.id = "b", .order = 99, .chain = "input", .action = "accept"}));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : m->ListFilterRules()) {
      out.push_back(r.id + "@" + std::to_string(r.order));
    }
    return out;
  };
  // This is a copy from before the moves, so rules[0].id keeps naming the first default in the
  // steps below.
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
  // The steps run in sequence on one manager. The first rule cannot go higher and "UP" is no known
  // direction, so both succeed, move nothing and still apply. Then "down" takes a from 3 to 4 and
  // b to 3. Deleting an unknown id also succeeds and applies.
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
    // Cleared before each step, so the count below is that step's own commits.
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
  // The fifth rule has a generated id, so the list supplies its own value there. The check covers
  // the length and the first four places.
  EXPECT_THAT(ids(), ::testing::ElementsAreArray(std::vector<std::string>{d1, d2, "b@3", "a@4", ids()[4]}));

  ASSERT_TRUE(m->SetFilterRuleState("b", true));
  // The closing quote in the pattern ends the id, so another id that merely begins with b would
  // not match.
  EXPECT_THAT(host_.applied.back(), Not(HasSubstr("id:b\"")));
  ASSERT_TRUE(m->DeleteFilterRule("a"));
  EXPECT_THAT(ids(), ElementsAre(d1, d2, "b@3", ids()[3]));
  auto stored = core::json::Parse(File("filter.json"));
  ASSERT_TRUE(stored.has_value());
  // Passing true to SetFilterRuleState disables the rule. It stays in the file and leaves the
  // payload.
  EXPECT_EQ((*stored)[2]["disabled"], true);
  // Deleting a closes the gap: the rule with the generated id moves from order 5 to 4, in the file
  // as well.
  EXPECT_EQ((*stored)[3]["order"], 4);
}

}  // namespace
}  // namespace quenzo::firewall
