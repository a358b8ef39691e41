/*
 * Runs the firewall manager against a temporary folder and a fake host that records commands and
 * answers them from a few settable fields. Creating a manager already loads the files and applies
 * them, so a test has to write its settings files and set up the host before it calls Start.
 * Changes then go through the manager, and the checks compare its records, the stored files and
 * the recorded commands. The order of commands matters as much as their text, because sets have to
 * exist before the ruleset names them and may go only after it stops doing so.
 */
#include "firewall/firewall_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/forms.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall {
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

// The mask drops the file type bits, so a regular file of mode 100600 gives 0600. A path that
// cannot be read gives 0, which differs from the modes the tests expect.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The host as the fake runner plays it: the sets that exist, and a verdict
// on each iptables-restore run.
struct Host {
  host::FakeRunner runner;
  // Read when "ipset list -n" runs and changed by tests alone: create, swap and destroy commands
  // leave it as it is. A test that wants the host to lose a set has to assign this field.
  std::set<std::string> sets;
  // Returns the tool's output and status for a payload (test or commit).
  std::function<std::pair<std::string, int>(const std::string& payload, bool test)> restore = [](const std::string&,
                                                                                                 bool) {
    return std::pair<std::string, int>{"", 0};
  };
  std::vector<std::string> applied;  // committed payloads, in order

  // Both handlers capture this, so a Host must stay where it was built. Copying or moving it would
  // leave them reading the fields of the old object.
  Host() {
    runner.Expect("ipset", {"list", "-n"}).Calls([this](const host::Command&) -> core::Result<host::CommandResult> {
      std::string out;
      // One name to a line, in sorted order as std::set keeps them. With no sets the output is
      // empty and the command still succeeds.
      for (const auto& s : sets) {
        out += s + "\n";
      }
      host::CommandResult r;
      r.output = out;
      return r;
    });
    runner.Expect("iptables-restore").Calls([this](const host::Command& c) -> core::Result<host::CommandResult> {
      const bool test = !c.args.empty() && c.args[0] == "--test";
      // The verdict is looked up at the time of the run, so a test can replace restore between two
      // changes of the same manager.
      auto [output, status] = restore(c.input.value_or(""), test);
      // A refused payload is not recorded, nor is a test run. A rollback therefore shows up in
      // applied as an entry of its own, without the payload that made it necessary.
      if (!test && status == 0) {
        applied.push_back(c.input.value_or(""));
      }
      host::CommandResult r;
      r.output = output;
      r.exit_code = status;
      return r;
    });
  }

  // The commands of one program, as lines.
  std::vector<std::string> Lines(std::string_view program) const { return runner.CallLines(program); }
  // The ipset runs, each as its line and, after " < ", its input.
  std::vector<std::string> IpsetRuns() const {
    std::vector<std::string> out;
    for (const auto& c : runner.Calls()) {
      if (c.program == "ipset") {
        // Input is part of the text because the set commands travel on standard input: without it,
        // a swap and a destroy would both read "ipset restore".
        out.push_back(host::FakeRunner::Line(c) + (c.input ? " < " + *c.input : ""));
      }
    }
    return out;
  }
  // The position of the first command whose line (and input) starts with prefix.
  std::size_t IndexOf(std::string_view prefix) const {
    auto calls = runner.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if ((host::FakeRunner::Line(c) + (c.input ? " < " + *c.input : "")).starts_with(prefix)) {
        return i;
      }
    }
    // With no match the result is the number of calls, which lies past every real index. A command
    // that did not run therefore fails a less-than check when it stands on the left.
    return calls.size();
  }
};

// The 1-based line of the payload that holds the rule's comment.
int LineOf(const std::string& payload, const std::string& id) {
  int n = 1;
  std::size_t pos = 0;
  // The quotes on both sides make the match exact: looking for b does not find the line of
  // "id:bad".
  const std::string needle = "\"id:" + id + "\"";
  while (pos < payload.size()) {
    std::size_t end = payload.find('\n', pos);
    // Only appended rules count, so the text has to stand on a line that begins with "-A ". In a
    // payload of "*filter", a chain line and then the rule, the result is 3, the number
    // iptables-restore would report.
    if (payload.substr(pos, end - pos).find(needle) != std::string::npos && payload.compare(pos, 3, "-A ") == 0) {
      return n;
    }
    ++n;
    pos = end + 1;
  }
  // Line numbers start at 1, so 0 is free to mean that the payload does not hold the rule. The
  // refusing verdicts below rely on this to let such payloads through.
  return 0;
}

// Records what the firewall asks of the GeoIP member; a reference is "made"
// (its set did not exist) until it was kept.
class FakeGeoIP final : public GeoIPSets {
 public:
  void ApplyAllEnabledSets() override { ++applied_all; }
  core::Result<bool> EnsureCountryOrPreset(std::string_view reference) override {
    // Kept in call order with repeats, so a test can see whether the manager asks twice for the
    // same country.
    ensured.emplace_back(reference);
    // True tells the manager that this call created the set, which makes the manager responsible
    // for dropping it if the change fails. Once KeepForRules has stored the reference the answer
    // turns to false.
    return std::find(kept.begin(), kept.end(), reference) == kept.end();
  }
  void KeepForRules(const std::vector<std::string>& references) override {
    kept.insert(kept.end(), references.begin(), references.end());
  }
  void DropSets(const std::vector<std::string>& references) override {
    dropped.insert(dropped.end(), references.begin(), references.end());
  }
  core::json::Value GetStatus() override { return status; }

  int applied_all = 0;
  std::vector<std::string> ensured;
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  // Returned as it stands by GetStatus, so a test can put in fields of the wrong type.
  core::json::Value status;
};

// GoogleTest builds a new fixture for each test, so the folder, the metadata and the recorded
// calls are not shared between tests.
class FirewallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::GetLogger();
    // The roles must be on disk before Start, since the first apply already has to turn WAN into
    // ether1. ASSERT stops the test if the write fails.
    ASSERT_TRUE(
        host::WriteFileAtomic(meta_, R"({"interfaces":{"ether1":{"role":"WAN"},"ether2":{"role":"LAN"}}})", 0644));
  }

  // A second call on the same fixture acts as a restart: the new manager reads the files the
  // earlier one left and talks to the same host. Without an argument the manager has no GeoIP
  // member.
  std::unique_ptr<FirewallManager> Start(std::shared_ptr<GeoIPSets> geoip = nullptr) {
    return std::make_unique<FirewallManager>(
        host_.runner, FirewallOptions{.folder = folder_, .metadata_path = meta_.string(), .geoip = geoip});
  }

  std::string File(const char* name) const { return Slurp(folder_ / name); }
  // Every settings file, for "nothing changed" checks.
  std::string Files() const {
    return File("filter.json") + File("nat.json") + File("mangle.json") + File("address_lists.json");
  }

  // Members are initialised in the order they are declared, and the two paths below are built from
  // this one, so it has to come first.
  testutil::TempDir dir_{"quenzo-firewall"};
  fs::path folder_ = dir_ / "etc" / "firewall";
  fs::path meta_ = dir_ / "meta.json";
  Host host_;
};

TEST_F(FirewallManagerTest, FirstStartWritesTheDefaultsAndAppliesThem) {
  // Nothing is on disk yet except the metadata, so both the filter and the NAT defaults have to be
  // generated, stored and applied within this call.
  auto m = Start();
  auto filter = core::json::Parse(File("filter.json"));
  ASSERT_TRUE(filter.has_value());
  ASSERT_EQ(filter->size(), 2U);
  // The suffix keeps the two filter ids apart. The pattern has to cover the whole id, so a suffix
  // on the NAT id further down would fail that check.
  EXPECT_THAT((*filter)[0]["id"].get<std::string>(), MatchesRegex("filter-[0-9]{19}-1"));
  EXPECT_THAT((*filter)[1]["id"].get<std::string>(), MatchesRegex("filter-[0-9]{19}-2"));
  EXPECT_EQ((*filter)[0]["chain"], "input");
  EXPECT_EQ((*filter)[1]["comment"], "defconf: accept established,related forward");
  // Compared as JSON values, so spacing in the file does not matter but the order of the two
  // states does.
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
  // The size is asserted before the first element is taken. The reference below stays valid until
  // another payload is pushed, which the second Start does.
  ASSERT_EQ(host_.applied.size(), 1U);
  const std::string& payload = host_.applied[0];
  // The stored rule has the list WAN and the payload has ether1, the one interface with that role
  // in the metadata. The rule's id goes along as a comment, which is how counters and refusals
  // find their way back to it.
  EXPECT_THAT(payload, HasSubstr("-A POSTROUTING -o ether1 -m comment --comment \"id:" +
                                 (*nat)[0]["id"].get<std::string>() + "\" -j MASQUERADE\n"));
  EXPECT_THAT(payload, HasSubstr("-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -m comment"));

  // Filter rules but no NAT rule: only the NAT default comes back.
  const std::string filter_before = File("filter.json");
  // A file that holds null is readable but has no rules. The defaults are decided table by table,
  // so the filter file must stay the same byte for byte, generated ids included.
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "nat.json", "null", 0600));
  m = Start();
  EXPECT_EQ(File("filter.json"), filter_before);
  EXPECT_EQ(m->ListNATRules().size(), 1U);
}

TEST_F(FirewallManagerTest, DamagedFileIsKeptAsideAndTheDefaultsServe) {
  // This is cut off in the middle of an object. The manager has to start anyway, with the two
  // filter defaults in place of what it cannot read.
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json", "[{\"id\": oops", 0600));
  auto m = Start();
  EXPECT_EQ(m->ListFilterRules().size(), 2U);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(folder_)) {
    if (e.path().filename().string().starts_with("filter.json.bad-")) {
      aside.push_back(Slurp(e.path()));
    }
  }
  // Exactly one file is set aside, with its content untouched, so that the rules in it can still
  // be recovered by hand.
  EXPECT_THAT(aside, ElementsAre("[{\"id\": oops"));
}

TEST_F(FirewallManagerTest, RuleStoreOperations) {
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule({.id = "a", .chain = "input", .action = "drop"}));
  // The order a new rule carries is ignored: it is appended after the two defaults and a, so it
  // gets 4 and not 99.
  ASSERT_TRUE(m->SaveFilterRule({.id = "b", .order = 99, .chain = "input", .action = "accept"}));
  // Reads the list anew on each call and joins id and order, so one comparison checks both the
  // sequence and the numbering.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : m->ListFilterRules()) {
      out.push_back(r.id + "@" + std::to_string(r.order));
    }
    return out;
  };
  // Held by value, so the first default's id is still at hand after the moves below have changed
  // the list.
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
  // Each step starts from the list the one before it left. Moving the first rule up and the
  // direction "UP" change nothing, yet they succeed and apply. The plain "down" then swaps a at 3
  // with b at 4. An unknown id is an error for a move or a state change but not for a delete.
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
    // The view compares the text and not the pointer, so any empty literal means success.
    if (std::string_view(s.error).empty()) {
      EXPECT_TRUE(r.has_value()) << s.name;
    } else {
      ASSERT_FALSE(r.has_value()) << s.name;
      EXPECT_EQ(r.error().Message(), s.error) << s.name;
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound)) << s.name;
    }
    // An error has to come back before anything is sent to the host, while a successful step
    // commits exactly one payload, even when the order did not change.
    EXPECT_EQ(host_.applied.size(), s.applies ? 1U : 0U) << s.name;
  }
  // The last id was generated, so its own value is passed back in. What is really checked is that
  // there are five rules and which four come first.
  EXPECT_THAT(ids(), ::testing::ElementsAreArray(std::vector<std::string>{d1, d2, "b@3", "a@4", ids()[4]}));

  ASSERT_TRUE(m->SetFilterRuleState("b", true));
  // True means disabled, so b must be missing from the newest payload. It stays in the list and in
  // the file, where the field is read back below.
  EXPECT_THAT(host_.applied.back(), Not(HasSubstr("id:b\"")));
  ASSERT_TRUE(m->DeleteFilterRule("a"));
  EXPECT_THAT(ids(), ElementsAre(d1, d2, "b@3", ids()[3]));
  auto stored = core::json::Parse(File("filter.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)[2]["disabled"], true);
  // After a is deleted the orders run from 1 to 4 without a gap, and the file has the new numbers
  // too.
  EXPECT_EQ((*stored)[3]["order"], 4);
}

TEST_F(FirewallManagerTest, RefusalsStoreNothingAndRunNothing) {
  auto m = Start();
  // This entry is there for the last case: "a b" becomes the set nv_a_b, and so would "a_b". Two
  // lists sharing one set would mix their addresses, so the second name is refused.
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "e1", .name = "a b", .address = "10.0.0.1"}));
  const std::string files = Files();
  // The start and the entry above ran commands of their own. They are cleared so that the check at
  // the end sees what the refused calls ran.
  host_.runner.ClearCalls();

  struct Case {
    const char* name;
    std::function<core::Result<void>()> op;
    const char* message;
  };
  // The name of 29 characters makes 32 with the prefix nv_, one more than ipset takes. The name
  // geo_GR would become nv_geo_GR, a name of the form country sets use. The quote and backslash
  // cases matter because ids and addresses end up inside the payload text.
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
    // The kind sets a bad request apart from a host that refused a valid one.
    // FailedChangesAreNotKept checks the opposite for the same calls.
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
  }
  // No program at all may have run, not even to list sets: validation comes before any contact
  // with the host.
  EXPECT_THAT(host_.runner.CallLines(), IsEmpty());
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(m->ListAddressLists().size(), 1U);
}

// The section of one table in a payload, "*table" to "COMMIT\n".
std::string Section(const std::string& payload, const std::string& table) {
  // The newline after the name ends it, so one table name cannot match the start of a longer one.
  const std::size_t start = payload.find("*" + table + "\n");
  if (start == std::string::npos) {
    // A text that no payload contains, so a comparison fails with a readable reason.
    return "<missing>";
  }
  const std::size_t end = payload.find("COMMIT\n", start);
  // The 7 is the length of "COMMIT\n", which belongs to the section: a rollback has to be a
  // complete table that the host can commit.
  return payload.substr(start, end + 7 - start);
}

// A change the host refuses leaves the records, the files, the sets and the
// tables as they were, and names the rule. The payload goes to the host once:
// the host commits table by table, so a table that went in before the refused
// one gets its previous content back, and only when it changed.
TEST_F(FirewallManagerTest, FailedChangesAreNotKept) {
  host_.sets = {"nv_blocked"};
  // A stored NAT rule keeps the default from being added. It names ether2 so that the rename below
  // changes the nat table as well as the filter table.
  ASSERT_TRUE(host::WriteFileAtomic(
      folder_ / "nat.json", R"([{"id":"n1","chain":"srcnat","action":"masquerade","out_interface":"ether2"}])", 0600));
  auto geo = std::make_shared<FakeGeoIP>();
  auto m = Start(geo);
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "e1", .name = "blocked", .address = "10.9.0.0/16"}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "keep", .action = "drop", .src_address_list = "blocked"}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "lan", .chain = "input", .action = "accept", .in_interface = "ether2"}));
  // Everything from here to the snapshot of the lists is the last good state. Each case has to
  // return to it, so the cases do not depend on one another.
  const std::string files = Files();
  const std::string good_payload = host_.applied.back();
  const auto rules_before = m->ListFilterRules();
  const auto nat_before = m->ListNATRules();
  const auto lists_before = m->ListAddressLists();

  struct Case {
    const char* name;
    std::function<core::Result<void>()> change;
    const char* refused_rule;  // the host refuses the line of this rule
    // Empty when the change reports no error. The rename is such a case, and its loop pass checks
    // the state alone.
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
         // RenameInterface returns nothing, so a success is made up here. That the rename was
         // undone is seen from the unchanged rules and files, and from the old nat section being
         // committed again.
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
    // Refuses any payload that holds the chosen rule and accepts the rest. The rollback of the
    // rename carries the nat section alone, without the rule lan, so it goes through and is
    // recorded.
    host_.restore = [&](const std::string& payload, bool test) -> std::pair<std::string, int> {
      int line = LineOf(payload, refused);
      if (line == 0 || test) {
        return {"", 0};
      }
      // The message holds a line number and no rule id. The manager has to map the number back to
      // the rule to begin its error with "rule bad" or "rule keep".
      return {"iptables-restore v1.8.9 (nf_tables): \nline " + std::to_string(line) +
                  ": RULE_APPEND failed (Invalid argument): rule in chain INPUT\n",
              4};
    };
    geo->dropped.clear();
    auto r = c.change();
    // The country set made for a refused change goes again, and the country
    // is not kept enabled.
    if (std::string(c.refused_rule) == "bad") {
      // The fake answered that the set for at was newly made, so the manager has to drop it again.
      // The other cases name no country and must drop nothing.
      EXPECT_THAT(geo->dropped, ElementsAre("at")) << c.name;
    } else {
      EXPECT_THAT(geo->dropped, IsEmpty()) << c.name;
    }
    EXPECT_THAT(geo->kept, Not(Contains("at"))) << c.name;
    if (*c.want != '\0') {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr("exit status")) << c.name;
      // The rule passed validation and the host turned it down, so the error must not look like
      // bad input from the caller.
      EXPECT_FALSE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
    }
    EXPECT_EQ(m->ListFilterRules(), rules_before) << c.name;
    EXPECT_EQ(m->ListNATRules(), nat_before) << c.name;
    EXPECT_EQ(m->ListAddressLists(), lists_before) << c.name;
    EXPECT_EQ(Files(), files) << c.name;
    EXPECT_THAT(host_.Lines("iptables-restore"), Contains("iptables-restore -c")) << c.name;
    // The single commit also serves as the test. An extra test run would send the whole payload
    // twice for every change.
    EXPECT_THAT(host_.Lines("iptables-restore"), Not(Contains("iptables-restore --test -c"))) << c.name;
    EXPECT_EQ(host_.applied, c.applied) << c.name;
    EXPECT_EQ(host_.IpsetRuns(), c.ipset) << c.name;
  }

  // The next change applies. The sets got their content back, so they are
  // neither listed nor filled again.
  host_.runner.ClearCalls();
  // The verdict set in the loop refers to a string that ended with the loop pass, so it has to be
  // replaced before another change reaches the host.
  host_.restore = [](const std::string&, bool) { return std::pair<std::string, int>{"", 0}; };
  EXPECT_TRUE(m->SaveFilterRule({.id = "next", .chain = "input", .action = "accept"}));
  EXPECT_THAT(host_.IpsetRuns(), IsEmpty());
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  // The country a refused rule named is kept once a change naming it is
  // stored.
  EXPECT_TRUE(m->SaveFilterRule({.id = "geo", .chain = "input", .action = "accept", .src_geoip = "at"}));
  // The earlier refusal left at out of kept, so this shows that keeping a country depends on the
  // rule being stored and not on it being asked for.
  EXPECT_THAT(geo->kept, Contains("at"));
}

TEST_F(FirewallManagerTest, SetsAreFilledWholeSwappedAndStaleOnesGoAfterTheRuleset) {
  // One set for each fate: nv_keep is in use, nv_old belongs to no list, nv_geo_GR is a country
  // set, nvtmp_3 is a twin left over, and other is not the manager's.
  host_.sets = {"nv_keep", "nv_old", "nv_geo_GR", "nvtmp_3", "other"};
  // The list ref has no entries, but a rule names it, so an empty set has to exist or the host
  // would refuse the ruleset. The leading "!" is not part of the name. The second rule points at a
  // country set, which is not created here.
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
      R"(,{"id":"k","name":"keep","address":"192.0.2.1"},{"id":"d","name":"keep","address":"192.0.2.2","disabled":true}])";
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "address_lists.json", big, 0600));
  auto m = Start();

  auto runs = host_.IpsetRuns();
  ASSERT_EQ(runs.size(), 8U);
  EXPECT_EQ(runs[0], "ipset list -n");
  // The leftover twin goes before any new one is made, which frees the temporary names.
  EXPECT_EQ(runs[1], "ipset restore < destroy nvtmp_3\n");
  // New sets exist, sized, before the payload is tested...
  EXPECT_EQ(runs[2],
            "ipset restore < create nv_new_list hash:net family inet hashsize 32768 maxelem 70000\n"
            "create nv_ref hash:net family inet hashsize 1024 maxelem 65536\n");
  // ...and each is filled by one run: the existing one through its twin.
  EXPECT_EQ(runs[3],
            "ipset -exist restore < create nvtmp_0 hash:net family inet hashsize 1024 maxelem 65536\n"
            "add nvtmp_0 192.0.2.1\n");
  // A new set is filled under its own name, since no loaded rule can be using it yet. An existing
  // one must not be seen half full, hence the twin and the swap.
  EXPECT_THAT(runs[4], StartsWith("ipset -exist restore < add nv_new_list 10.0.0.0\nadd nv_new_list 10.0.0.1\n"));
  // One line for each address and none for a create, because the set was already made in the
  // earlier run.
  EXPECT_EQ(std::count(runs[4].begin(), runs[4].end(), '\n'), 70000);
  EXPECT_EQ(runs[5], "ipset restore < swap nvtmp_0 nv_keep\n");
  // Stale sets go only after the new ruleset is in; country sets and sets
  // of others stay.
  EXPECT_EQ(runs[6], "ipset restore < destroy nvtmp_0\n");
  EXPECT_EQ(runs[7], "ipset restore < destroy nv_old\n");
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  // Together these fix the sequence of fill, swap, ruleset and removal. Destroying nv_old earlier
  // would fail on a real host as long as a loaded rule still refers to it.
  EXPECT_LT(host_.IndexOf("ipset -exist restore"), host_.IndexOf("ipset restore < swap"));
  EXPECT_LT(host_.IndexOf("ipset restore < swap"), host_.IndexOf("iptables-restore -c"));
  EXPECT_LT(host_.IndexOf("iptables-restore -c"), host_.IndexOf("ipset restore < destroy nv_old"));

  // The manager knows what it loaded: applying again touches no set and
  // lists none...
  host_.runner.ClearCalls();
  ASSERT_TRUE(m->Apply());
  EXPECT_THAT(host_.IpsetRuns(), IsEmpty());
  EXPECT_THAT(host_.Lines("iptables-restore"), ElementsAre("iptables-restore -c"));
  // ...and one new address refills its own set alone, through its twin.
  ASSERT_TRUE(m->SaveAddressListEntry({.id = "k2", .name = "keep", .address = "192.0.2.3"}));
  EXPECT_THAT(host_.IpsetRuns(),
              ElementsAre("ipset -exist restore < create nvtmp_0 hash:net family inet hashsize 1024 maxelem 65536\n"
                          "add nvtmp_0 192.0.2.1\nadd nvtmp_0 192.0.2.3\n",
                          "ipset restore < swap nvtmp_0 nv_keep\n", "ipset restore < destroy nvtmp_0\n"));
  // A list dropped by its last entry and its last rule: its set goes, after
  // the ruleset no longer names it.
  host_.runner.ClearCalls();
  // This was the one rule that named ref, and the list has no entries, so nothing needs nv_ref any
  // longer.
  ASSERT_TRUE(m->DeleteFilterRule("f1"));
  EXPECT_THAT(host_.IpsetRuns(), ElementsAre("ipset restore < destroy nv_ref\n"));
  EXPECT_LT(host_.IndexOf("iptables-restore -c"), host_.IndexOf("ipset restore < destroy nv_ref"));

  // A set destroyed behind the manager's back: the swap into it fails, the
  // host's sets are listed, and the apply goes through from that list.
  host_.sets = {"nv_new_list"};
  host_.runner.ClearCalls();
  // Once limits this handler to a single answer. The swap fails the first time, and the repeated
  // apply meets the normal behaviour again.
  host_.runner.Expect("ipset", {"restore"})
      .Calls([](const host::Command& c) -> core::Result<host::CommandResult> {
        host::CommandResult r;
        if (c.input && c.input->starts_with("swap nvtmp_0 nv_keep")) {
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
  EXPECT_THAT(again,
              Contains("ipset -exist restore < add nv_keep 192.0.2.1\nadd nv_keep 192.0.2.3\nadd nv_keep 192.0.2.4\n"));
}

TEST_F(FirewallManagerTest, AtStartARefusedRuleIsLeftOutAndLogged) {
  // The first rule is fine, the second passes the manager's checks but not the host's, and the
  // third has a quote in its id, which the manager refuses itself. Such a file can come from
  // editing by hand.
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json",
                                    R"([{"id":"good","chain":"input","action":"drop","protocol":"tcp","dst_port":"22"},
          {"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"},
          {"id":"hand\"made","chain":"input","action":"drop"}])",
                                    0600));
  host_.restore = [](const std::string& payload, bool test) -> std::pair<std::string, int> {
    // The verdict depends on the rule being present, so the manager's next try without it
    // succeeds. Refused payloads are not recorded, which is why applied holds one entry.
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
  // Contains leaves room for other log entries with the same words. The two messages differ
  // because one rule was refused by the host and the other by the manager's own check of the id.
  EXPECT_THAT(messages, Contains(HasSubstr("Rule bad is refused by the host and left out")));
  EXPECT_THAT(messages, Contains(HasSubstr("Rule \"hand\\\"made\" is left out: invalid id")));
  // The rules stay stored: the administrator decides.
  EXPECT_EQ(m->ListFilterRules().size(), 3U);
}

TEST_F(FirewallManagerTest, ListsCarryLiveCounters) {
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule({.id = "a", .action = "drop", .packets = 4, .bytes = 40}));
  ASSERT_TRUE(m->SaveFilterRule({.id = "b", .action = "drop", .packets = 5, .bytes = 50}));
  // The rule a takes up two lines, one for each interface, and their counters are added: 10 + 5
  // gives 15 packets and 1000 + 500 gives 1500 bytes. The stored 4 and 40 are replaced and not
  // added in.
  host_.runner.Expect("iptables-save", {"-c"})
      .Returns(
          "*filter\n[10:1000] -A FORWARD -i x -m comment --comment \"id:a\" -j DROP\n"
          "[5:500] -A FORWARD -i y -m comment --comment \"id:a\" -j DROP\nCOMMIT\n");
  auto rules = m->ListFilterRules();
  // Index 2 is a, because the two default filter rules take the first places.
  EXPECT_EQ(rules[2].packets, 15U);
  EXPECT_EQ(rules[2].bytes, 1500U);
  EXPECT_EQ(rules[3].packets, 5U);  // not in the listing: stored values
  // Counters are an extra: when the tool cannot run, the list still comes back, with the stored
  // values.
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
  // The comment mixes characters that JSON encoders treat differently, such as angle brackets,
  // quotes, a backslash and a letter outside ASCII, so a difference in escaping would show in the
  // comparison.
  ASSERT_TRUE(m->SaveFilterRule({.id = "a", .action = "drop", .comment = "<b> & \"q\" \\ \u00e9", .packets = 4}));
  ASSERT_TRUE(m->SaveNATRule({.id = "n", .chain = "dstnat", .action = "dst-nat", .to_addresses = "10.0.0.9"}));
  // The line for b is there before the rule exists, so the first step also covers a counter line
  // without a matching rule. Its packet count is the largest unsigned 64-bit value.
  const std::string save =
      "*filter\n[10:1000] -A FORWARD -m comment --comment \"id:a\" -j DROP\n"
      "[18446744073709551615:7] -A INPUT -m comment --comment \"id:b\" -j ACCEPT\nCOMMIT\n"
      "*nat\n[3:30] -A PREROUTING -m comment --comment \"id:n\" -j DNAT --to-destination 10.0.0.9\nCOMMIT\n";
  struct Step {
    const char* name;
    std::function<void()> before;
  };
  // The steps build on one another, and the fake's answer for the counters stays in force until a
  // later step replaces it.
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
  for (const auto& step : steps) {
    step.before();
    // The two sides read the counters separately, so the comparison holds because the fake gives
    // both the same answer.
    EXPECT_EQ(m->FilterRuleListing().body, core::json::EncodeBody(m->ListFilterRules())) << step.name;
    EXPECT_EQ(m->NATRuleListing().body, core::json::EncodeBody(m->ListNATRules())) << step.name;
    EXPECT_EQ(m->MangleRuleListing().body, core::json::EncodeBody(m->ListMangleRules())) << step.name;
  }
  // The counters were switched off by an earlier step and have to come back first. The value must
  // be printed in full, which a signed number or a floating-point one could not do.
  host_.runner.Expect("iptables-save", {"-c"}).Returns(save);
  EXPECT_THAT(m->FilterRuleListing().body, HasSubstr("\"packets\":18446744073709551615,\"bytes\":7"));
}

TEST_F(FirewallManagerTest, RenameCarriesPlainInterfacesOnly) {
  auto m = Start();
  // One rule with three uses: the plain name has to follow the rename, while the negated "!eth0"
  // and the list name WAN have to stay as they are.
  ASSERT_TRUE(
      m->SaveFilterRule({.id = "a", .in_interface = "eth0", .out_interface = "!eth0", .in_interface_list = "WAN"}));
  ASSERT_TRUE(m->SaveMangleRule({.id = "m", .out_interface = "eth0"}));
  host_.applied.clear();
  m->RenameInterface("eth0", "lan0");
  auto f = m->ListFilterRules()[2];
  EXPECT_EQ(f.in_interface, "lan0");
  EXPECT_EQ(f.out_interface, "!eth0");
  EXPECT_EQ(f.in_interface_list, "WAN");
  EXPECT_EQ(m->ListMangleRules()[0].out_interface, "lan0");
  // The rename touches the filter and the mangle table but reaches the host as one payload, so
  // there is no moment with just one of them changed.
  EXPECT_EQ(host_.applied.size(), 1U);
  EXPECT_THAT(File("mangle.json"), HasSubstr("lan0"));

  // A name with a space is no valid interface name, and no rule uses "nothing". Neither call may
  // apply anything, so the count stays at 1.
  m->RenameInterface("lan0", "bad name");
  m->RenameInterface("nothing", "x0");
  EXPECT_EQ(host_.applied.size(), 1U);
  EXPECT_EQ(m->ListFilterRules()[2].in_interface, "lan0");
}

TEST_F(FirewallManagerTest, SummaryAndTheGeoIPMember) {
  auto geo = std::make_shared<FakeGeoIP>();
  // The subnet total is text instead of a number. The summary has to take it as 0 and still report
  // the 3 countries.
  geo->status = core::json::Value::parse(R"({"enabled_count":3,"total_subnets":"many"})");
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "filter.json",
                                    R"([{"id":"a","src_geoip":"gr","dst_geoip":"!geo:eu"},
                                        {"id":"b","src_geoip":"gr"},
                                        {"id":"c","src_geoip":"de","disabled":true}])",
                                    0600));
  auto m = Start(geo);
  EXPECT_EQ(m->GeoIP(), nullptr);  // a stand-in is used, but is no GeoIPManager
  EXPECT_EQ(geo->applied_all, 1);
  // The country gr is named by two rules but asked for once, the negated reference is passed on as
  // written, and de is left out because its rule is disabled.
  EXPECT_THAT(geo->ensured, ElementsAre("gr", "!geo:eu"));

  for (int i = 0; i < 3; ++i) {
    // The entries have no id, so each is stored as a new one instead of replacing the last. They
    // share a name, and the summary counts 3 entries, not 1 list.
    ASSERT_TRUE(m->SaveAddressListEntry({.name = "same", .address = core::Sprintf("10.0.0.%d", i + 1)}));
  }
  host_.runner.Expect("conntrack", {"-L"})
      .Returns(
          "ipv4 2 udp 17 29 src=10.0.0.2 dst=10.0.1.2 sport=4 dport=53\n"
          "ipv4 2 tcp 6 9 ESTABLISHED src=10.0.0.2 dst=10.0.1.2 sport=5 dport=80\n");
  FirewallSummary s = m->GetSummary();
  // The disabled filter rule is counted as well, the NAT rule is the default added at start, and
  // the two connections are the two lines of the listing.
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
  // The host has no iptables program here. ResetCounters still reports success, and the check
  // below shows that it did try the command.
  host_.runner.Expect("iptables", {"-Z"}).Fails(core::Error("exec: \"iptables\": executable file not found"));
  EXPECT_TRUE(plain->ResetCounters());
  EXPECT_THAT(host_.Lines("iptables"), Contains("iptables -Z"));
}

}  // namespace
}  // namespace quenzo::firewall
