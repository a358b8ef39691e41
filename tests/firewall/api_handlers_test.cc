// The firewall endpoints over the real firewall and GeoIP managers, on a
// recording runner that plays iptables-restore, ipset and conntrack, and a
// zone service played by the test: every route with its status and answer,
// and that refused or unreadable requests change nothing.
#include "firewall/api_handlers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/new_firewall_manager.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using api::Response;
using api::SessionInfo;
using api::testing::Call;
using test_support::Slurp;
using test_support::WaitFor;

// The zone service: a body per code (404 for the others); `Hold` keeps
// fetches waiting until released.
class Zones final : public ZoneSource {
 public:
  // Runs on a thread other than the test's during a refresh: update-now answers while its fetch is
  // still held here.
  core::Result<ZoneResponse> Fetch(std::string_view code, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a held fetch is already visible in Fetches(). GeoIPRoutes relies
    // on this: it polls for the count to rise while `hold_` is still true, and counting after the
    // wait would let that poll time out.
    ++fetches_;
    cv_.notify_all();
    // Returns when the hold is lifted or when a stop is requested, so a manager that cancels its
    // fetch does not hang on a hold nobody releases.
    cv_.wait(lock, stop, [&] { return !hold_; });
    // Tested even when the hold is off, so a cancelled fetch fails although a body for the code is
    // there.
    if (stop.stop_requested()) {
      return core::Fail(core::Error("request canceled"));
    }
    // The key must match exactly, so a test has to serve a code in the case in which the manager
    // asks for it, such as "de" for the country listed as DE.
    if (auto it = bodies_.find(std::string(code)); it != bodies_.end()) {
      return ZoneResponse{.status = 200, .body = it->second};
    }
    // An unknown code is an HTTP answer with its own status, not a failed Result. The two take
    // different paths in the caller, and the update of "at" in GeoIPRoutes depends on this one.
    return ZoneResponse{.status = 404, .body = {}};
  }
  void Serve(const std::string& code, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[code] = std::move(body);
  }
  // The flag changes under the mutex, so a fetch between its check and its sleep cannot miss the
  // change. The lock is dropped before the notify, so the woken fetches can take it at once.
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  int Fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  // Guards the bodies, the count and the hold flag, which the test changes while a fetch may be
  // running. Mutable so that the const Fetches() can lock it.
  mutable std::mutex mu_;
  // The `_any` variant, because only that one has a wait that takes a stop token.
  std::condition_variable_any cv_;
  std::map<std::string, std::string> bodies_;
  int fetches_ = 0;
  bool hold_ = false;
};

// One request and what must come back.
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  // A plain string here means the whole body, trailing newline included; a matcher such as
  // StartsWith or HasSubstr loosens that where part of the answer is generated or too long to
  // spell out.
  Matcher<const std::string&> body;
};

// The message goes in as it is, without JSON escaping. One that holds quotes must be passed
// already escaped, as in Error("country \\\"ZZ\\\" not found").
std::string Error(const std::string& message) { return "{\"error\":true,\"message\":\"" + message + "\"}\n"; }

// {"id":"PREFIX-<19 digits>","success":true}: a record saved without an id,
// under the one the handler made.
Matcher<const std::string&> NewIdAnswer(const std::string& prefix) {
  // The prefix becomes part of the pattern unescaped, so it must hold no regex characters.
  // regex_match has to consume the whole body, so a longer id or an extra field fails.
  const std::regex form("\\{\"id\":\"" + prefix + "-[0-9]{19}\",\"success\":true\\}\n");
  return ::testing::Truly([form](const std::string& body) { return std::regex_match(body, form); });
}

// Puts the real manager and endpoints behind a served API, with the host commands and the zone
// service faked. GoogleTest builds a new fixture for each test, so rules, payloads and recorded
// calls do not carry over from one to the next.
class FirewallEndpoints : public ::testing::Test {
 protected:
  // The order matters: the files and the iptables-restore script are in place before the manager
  // is built, since it may read and apply from its start. A failed ASSERT here keeps the test body
  // from running, but TearDown still runs.
  void SetUp() override {
    logging::GetLogger();
    ASSERT_TRUE(host::WriteFileAtomic(meta_, R"({"interfaces":{"eth1":{"role":"WAN"},"eth2":{"role":"LAN"}}})", 0644));
    // GR is enabled by default; its zone is cached, so the start-up task
    // only loads it.
    ASSERT_TRUE(host::WriteFileAtomic(geo_ / "zones" / "gr.zone", "10.10.1.0/24\n# x\n192.0.2.0/25\n", 0644, 0755));
    // Called for each iptables-restore run. The payload arrives on standard input, and a run
    // without input counts as an empty payload. The dry run is recognised only when `--test` is
    // the first argument.
    runner_.Expect("iptables-restore").Calls([this](const host::Command& c) -> core::Result<host::CommandResult> {
      host::CommandResult r;
      const std::string payload = c.input.value_or("");
      const bool test = !c.args.empty() && c.args[0] == "--test";
      // The host refuses the rule "bad", at commit only.
      int line = 1;
      // Walks the payload line by line, counting from 1. The min matters for a last line without a
      // newline: find gives npos, and npos + 1 wraps to 0, which would start the loop over for
      // ever. For "a\nb" (size 3) `end` is 1, then 3, and `pos` goes 0, 2, 4 and stops.
      for (std::size_t pos = 0; pos < payload.size(); ++line) {
        const std::size_t end = std::min(payload.find('\n', pos), payload.size());
        // The quotes are part of the search, so an id that merely starts with "bad" is accepted.
        // The dry run lets the rule through, so the refusal comes at the later stage.
        if (!test && payload.substr(pos, end - pos).find("\"id:bad\"") != std::string::npos) {
          // The output gives a line number and not the rule's id, so the name in the endpoint's
          // answer has to be worked out by the manager.
          r.output = core::Sprintf("iptables-restore: line %d failed\n", line);
          r.exit_code = 4;
          return r;
        }
        pos = end + 1;
      }
      // A refused payload has returned above and a dry run is skipped, so the last element is what
      // the host would now be running.
      if (!test) {
        std::lock_guard lock(mu_);
        applied_.push_back(payload);
      }
      return r;
    });
    firewall_ = NewFirewallManager(runner_, FirewallOptions{.folder = folder_, .metadata_path = meta_.string()},
                                   GeoIPOptions{.folder = geo_, .source = zones_});
    // Without this wait the start-up task could still be loading GR while a test reads the subnet
    // counts or compares recorded calls.
    firewall_->GeoIP()->WaitForStartupTask();
    Serve(*firewall_);
  }

  // The server goes first because its routes call into the manager. The manager goes next, while
  // the runner, the mutex and the payload list its commands use are still alive.
  void TearDown() override {
    server_.reset();
    firewall_.reset();
  }

  // Can be called again with another manager, as the test without GeoIP does; later requests then
  // go to that one. The endpoints are kept in a member so that they last as long as the routes
  // bound to them.
  void Serve(FirewallManager& firewall) {
    endpoints_ = std::make_unique<Endpoints>(Endpoints{firewall, runner_});
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return BindRoutes(b, *endpoints_); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // The token picks the session: "tok-full" may read and write, while "tok-read" gets 403 on
  // writes.
  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  Response Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  // Sends the cases in order against the same state, so a case may rely on the ones before it. A
  // mismatch does not stop the run, so one early failure can cause others further down. The
  // content type is checked on error answers too.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = Do(c.method, c.target, c.request);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_THAT(w.body, c.body);
    }
  }

  // A body that does not parse gives a default Value instead of dereferencing a failed result.
  core::json::Value Json(const Response& w) {
    auto v = core::json::Parse(w.body);
    return v ? *v : core::json::Value();
  }

  // Every settings file, for "nothing changed" checks.
  std::string Files() const {
    std::string out;
    // The order is fixed, so two snapshots can be compared as plain strings. As raw text they also
    // show a reordered or rewritten file. The GeoIP folder is not part of it.
    for (const char* f : {"filter.json", "nat.json", "mangle.json", "address_lists.json"}) {
      out += Slurp(folder_ / f);
    }
    return out;
  }
  std::vector<std::string> Applied() {
    // Returns a copy made under the lock, so the caller can look at it while another apply
    // appends.
    std::lock_guard lock(mu_);
    return applied_;
  }

  // Declared first because the paths below are built from it, and destroyed last, after the
  // manager that works in those folders.
  testutil::TempDir dir_{"quenzo-firewall-api"};
  fs::path folder_ = dir_.path() / "firewall";
  fs::path geo_ = dir_.path() / "geoip";
  fs::path meta_ = dir_.path() / "metadata.json";
  // Declared before the manager, which runs its commands through it and so must be destroyed
  // earlier.
  host::FakeRunner runner_;
  std::shared_ptr<Zones> zones_ = std::make_shared<Zones>();
  // Guards `applied_`, which the runner's callback fills.
  std::mutex mu_;
  std::vector<std::string> applied_;  // committed payloads
  std::unique_ptr<FirewallManager> firewall_;
  std::unique_ptr<Endpoints> endpoints_;
  std::unique_ptr<api::Server> server_;
};

// One long sequence, because later answers and the final counts depend on earlier steps.
TEST_F(FirewallEndpoints, RulesAndAddressListsInTheOrderAClientUsesThem) {
  // Deleting an unknown id answers 200, while moving it or setting its state answers 404. The nat
  // move has no body and still gets 404, so an absent direction does not skip the lookup.
  Run({
      {"GET", "/api/firewall/filter", "", 200, StartsWith("[{\"id\":\"filter-")},
      // The id is made before the save, so the answer names the stored rule.
      {"POST", "/api/firewall/filter", "{}", 200, NewIdAnswer("filter")},
      {"POST", "/api/firewall/filter",
       R"({"id":"web","chain":"forward","action":"drop","protocol":"tcp","dst_port":"1024-65535"})", 200,
       "{\"id\":\"web\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter",
       R"({"id":"ssh","chain":"forward","action":"accept","protocol":"tcp","dst_port":"22"})", 200,
       "{\"id\":\"ssh\",\"success\":true}\n"},
      {"POST", "/api/firewall/nat",
       R"({"chain":"dstnat","action":"redirect","protocol":"tcp","dst_port":"8080","to_ports":"80"})", 200,
       NewIdAnswer("nat")},
      {"POST", "/api/firewall/mangle", R"({"id":"mk","chain":"prerouting","action":"mark-connection"})", 200,
       "{\"id\":\"mk\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/ssh/move", R"({"direction":"up"})", 200, "{\"id\":\"ssh\",\"success\":true}\n"},
      {"POST", "/api/firewall/nat/anything/move", "", 404, Error("rule not found")},
      // Any other word, and an empty body, move nothing and answer 200.
      {"POST", "/api/firewall/filter/web/move", R"({"direction":"UP"})", 200, "{\"id\":\"web\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/web/move", "", 200, "{\"id\":\"web\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/web/state", R"({"disabled":true})", 200,
       "{\"disabled\":true,\"id\":\"web\",\"success\":true}\n"},
      // An empty body enables.
      {"POST", "/api/firewall/mangle/mk/state", "", 200, "{\"disabled\":false,\"id\":\"mk\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/none/state", R"({"disabled":true})", 404, Error("rule not found")},
      {"DELETE", "/api/firewall/mangle/no-such-rule", "", 200, "{\"id\":\"no-such-rule\",\"success\":true}\n"},
      {"DELETE", "/api/firewall/mangle/mk", "", 200, "{\"id\":\"mk\",\"success\":true}\n"},
      {"GET", "/api/firewall/mangle", "", 200, "[]\n"},
      {"GET", "/api/firewall/address-lists", "", 200, "[]\n"},
      {"POST", "/api/firewall/address-lists", R"({"name":"blocked"})", 400, Error("name and address are required")},
      {"POST", "/api/firewall/address-lists", R"({"name":"blocked","address":"192.0.2.0/24","comment":"lab"})", 200,
       NewIdAnswer("addrlist")},
      {"POST", "/api/firewall/address-lists", R"({"id":"al1","name":"blocked","address":"198.51.100.7"})", 200,
       "{\"id\":\"al1\",\"success\":true}\n"},
      {"POST", "/api/firewall/address-lists/al1/state", R"({"disabled":true})", 200,
       "{\"disabled\":true,\"id\":\"al1\",\"success\":true}\n"},
      {"POST", "/api/firewall/address-lists/al9/state", R"({"disabled":true})", 404,
       Error("address list entry not found")},
      {"DELETE", "/api/firewall/address-lists/al1", "", 200, "{\"id\":\"al1\",\"success\":true}\n"},
      {"POST", "/api/firewall/reset-counters", "ignored", 200, "{\"success\":true}\n"},
  });
  // Exactly one, so none of the rule changes above zeroed the counters as a side effect.
  EXPECT_EQ(runner_.Count("iptables", {"-Z"}), 1U);

  // The stored order and flags, as listed.
  std::vector<std::string> ids;
  for (const auto& rule : Json(Do("GET", "/api/firewall/filter"))) {
    ids.push_back(rule.value("id", ""));
    if (rule.value("id", "") == "web") {
      EXPECT_EQ(rule.value("disabled", false), true);
      EXPECT_EQ(rule.value("dst_port", ""), "1024-65535");
    }
  }
  // Fatal, because the next check indexes ids[2] and steps two past the beginning. Five is the two
  // rules present from the start plus the three added above.
  ASSERT_EQ(ids.size(), 5U);
  // The new rule's id is generated, so ids[2] is compared with itself and only the last two places
  // are really pinned. The rules were added as new, web, ssh; "up" swapped the last two, and the
  // "UP" and empty moves left them so.
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 2, ids.end()),
              ::testing::ElementsAre(ids[2], "ssh", "web"));  // the new rule, then ssh moved above web
  auto lists = Json(Do("GET", "/api/firewall/address-lists"));
  ASSERT_EQ(lists.size(), 1U);
  // The entry al1 was deleted, so the one left is the entry saved under a generated id, with its
  // comment intact.
  EXPECT_EQ(lists[0].value("comment", ""), "lab");

  // The last payload carries the port range in the form iptables reads.
  ASSERT_FALSE(Applied().empty());
  // A disabled rule stays in the listing but is left out of the payload.
  EXPECT_THAT(Applied().back(), Not(HasSubstr("id:web")));  // disabled
  ASSERT_EQ(Do("POST", "/api/firewall/filter/web/state", R"({"disabled":false})").status, 200);
  // The hyphen of "1024-65535" is kept in the stored rule and becomes a colon only in the payload.
  // The quoted id inside the rule is also what the runner in SetUp searches for.
  EXPECT_THAT(Applied().back(), AllOf(HasSubstr("1024:65535"), HasSubstr("\"id:web\" -j DROP")));

  auto summary = Json(Do("GET", "/api/firewall/summary"));
  // Compared as parsed objects, so key order is irrelevant but a missing or extra field fails. Nat
  // has one rule from the start and one added; mangle is back to 0 after mk was deleted; the GeoIP
  // numbers come from the cached GR zone.
  EXPECT_EQ(summary, core::json::Parse(R"({"filter_rules_count":5,"nat_rules_count":2,"mangle_rules_count":0,)"
                                       R"("address_lists_count":1,"geo_countries_count":1,"geo_subnets_count":2,)"
                                       R"("active_connections":0})")
                         .value());

  // A read session lists and changes nothing.
  EXPECT_EQ(As("tok-read", "GET", "/api/firewall/nat").status, 200);
  EXPECT_EQ(As("tok-read", "POST", "/api/firewall/reset-counters").status, 403);
  EXPECT_EQ(As("tok-read", "DELETE", "/api/firewall/filter/web").status, 403);
}

// Every refusal answers 400 naming what was refused, and neither the files
// nor the host see anything of it.
TEST_F(FirewallEndpoints, RefusedOrUnreadableRequestsChangeNothing) {
  // Gives the move and state refusals below a real target in the filter table and in the address
  // lists. The nat case also uses "keep", which that table lacks, and expects 400 rather than 404:
  // the body is decoded before the rule is looked up.
  ASSERT_EQ(Do("POST", "/api/firewall/filter", R"({"id":"keep","chain":"input","action":"drop"})").status, 200);
  ASSERT_EQ(Do("POST", "/api/firewall/address-lists", R"({"id":"a1","name":"blocked","address":"192.0.2.1"})").status,
            200);
  const std::string files = Files();
  // Drops the calls made by the two saves above, so the zero counts at the end cover the refusals
  // alone.
  runner_.ClearCalls();

  struct Refusal {
    std::string method;
    std::string target;
    std::string request;
    std::string message;  // the message, or its start when it ends in '*'
  };
  // An unreadable body gets "invalid request body" on the rule routes, but the address list save
  // answers as if both fields were absent. An empty object is refused for nat, which needs a
  // chain, though the filter table accepts it.
  const std::vector<Refusal> refusals = {
      {"POST", "/api/firewall/filter", "{\"id\":", "invalid request body"},
      {"POST", "/api/firewall/filter", R"({"chain":7})", "invalid request body"},
      {"POST", "/api/firewall/nat", "[]", "invalid request body"},
      {"POST", "/api/firewall/filter", R"({"id":"r1\\","chain":"input","action":"drop"})", "invalid id \"r1*"},
      {"POST", "/api/firewall/filter", R"({"src_address":"10.0.0.1\" -j ACCEPT","action":"drop"})",
       "invalid src_address \"10.0.0.1\\\" -j ACCEPT\": *"},
      {"POST", "/api/firewall/filter", R"({"chain":"-P","action":"drop"})", "invalid chain \"-P\": *"},
      {"POST", "/api/firewall/filter", R"({"in_interface":"!","action":"drop"})", "invalid in_interface \"!\": *"},
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"tarpit"})",
       "invalid action \"tarpit\": the filter table has no such action"},
      {"POST", "/api/firewall/nat", R"({"chain":"srcnat","action":"drop"})",
       "invalid action \"drop\": the nat table has no such action"},
      {"POST", "/api/firewall/nat", "{}", "invalid chain \"\": a nat rule needs a chain"},
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"drop","protocol":"tcp","dst_port":"!80"})",
       "invalid dst_port \"!80\": *"},
      {"POST", "/api/firewall/address-lists", "{", "name and address are required"},
      {"POST", "/api/firewall/address-lists", R"({"name":"geo_GR","address":"10.0.0.1"})",
       "invalid name \"geo_GR\": *"},
      {"POST", "/api/firewall/address-lists", R"({"name":"abcdefghijklmnopqrstuvwxyz123","address":"10.0.0.1"})",
       "invalid name \"abcdefghijklmnopqrstuvwxyz123\": *"},
      {"POST", "/api/firewall/address-lists", R"({"name":"v6","address":"2001:db8::1"})",
       "invalid address \"2001:db8::1\": address lists hold IPv4 addresses only"},
      {"POST", "/api/firewall/address-lists", R"({"name":"names","address":"localhost"})",
       "invalid address \"localhost\": *"},
      // A body that is there must decode: taking it for the defaults would
      // move nothing, or switch the rule on.
      {"POST", "/api/firewall/filter/keep/move", "{\"direction\":", "invalid request body"},
      {"POST", "/api/firewall/filter/keep/state", "yes", "invalid request body"},
      {"POST", "/api/firewall/nat/keep/state", R"({"disabled":"no"})", "invalid request body"},
      {"POST", "/api/firewall/address-lists/a1/state", "[true]", "invalid request body"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.target + " " + c.request);
    auto w = Do(c.method, c.target, c.request);
    EXPECT_EQ(w.status, 400) << w.body;
    auto answer = Json(w);
    EXPECT_EQ(answer.value("error", false), true) << w.body;
    // 'invalid id "r1*' is compared as 'invalid id "r1'. The comparison uses the decoded message,
    // so the expected texts carry one level of escaping less than the raw body.
    if (c.message.ends_with('*')) {
      EXPECT_THAT(answer.value("message", ""), StartsWith(c.message.substr(0, c.message.size() - 1)));
    } else {
      EXPECT_EQ(answer.value("message", ""), c.message);
    }
  }
  EXPECT_EQ(Files(), files);
  // Not even a `--test` run is made, so these refusals are decided before the host is asked.
  EXPECT_EQ(runner_.Count("iptables-restore"), 0U);
  EXPECT_EQ(runner_.Count("ipset"), 0U);
}

// The host refuses a rule at commit: 500 naming it, the rule is not kept,
// and the next change applies. The tables committed before the filter table
// did not change, so nothing needs to be put back.
TEST_F(FirewallEndpoints, AnApplyTheHostRefusesNamesTheRuleAndKeepsNothing) {
  const std::string files = Files();
  // Compared as a count, since the manager may have committed payloads before this test began.
  const std::size_t applied = Applied().size();
  auto w = Do("POST", "/api/firewall/filter", R"({"id":"bad","chain":"input","action":"accept"})");
  EXPECT_EQ(w.status, 500);
  // Stops before the line number, which depends on how the payload is laid out.
  EXPECT_THAT(Json(w).value("message", ""), StartsWith("failed to apply iptables: rule bad: iptables-restore: line "));
  EXPECT_EQ(Files(), files);
  EXPECT_THAT(Do("GET", "/api/firewall/filter").body, Not(HasSubstr("\"bad\"")));
  // Unchanged also means that no restoring payload was committed after the failure.
  EXPECT_EQ(Applied().size(), applied);

  // Shows that the refused rule is gone from memory as well as from disk: were it still in the
  // next payload, the runner would refuse that one too.
  Run({{"POST", "/api/firewall/filter", R"({"id":"next","chain":"input","action":"accept"})", 200,
        "{\"id\":\"next\",\"success\":true}\n"}});
  EXPECT_THAT(Applied().back(), HasSubstr("id:next"));
}

TEST_F(FirewallEndpoints, ConnectionsAreListedAndKilledOnlyByAddress) {
  // One TCP entry with a state and [ASSURED], and one UDP entry with neither. Each line holds two
  // address pairs, first the original direction and then the reply.
  runner_.Expect("conntrack", {"-L"})
      .Returns(
          "ipv4     2 tcp      6 299 ESTABLISHED src=10.10.1.2 dst=10.20.1.2 sport=40000 dport=80 src=10.20.1.2 "
          "dst=10.20.1.1 sport=80 dport=40000 [ASSURED] mark=0 use=1\n"
          "ipv4     2 udp      17 20 src=10.10.1.2 dst=10.20.1.2 sport=5353 dport=53 src=10.20.1.2 dst=10.20.1.1 "
          "sport=53 dport=5353 mark=0 use=1\n");
  auto listed = Do("GET", "/api/firewall/connections");
  ASSERT_EQ(listed.status, 200);
  auto list = Json(listed);
  ASSERT_EQ(list.size(), 2U) << listed.body;
  // Built from the upper-cased protocol and the original direction's addresses and ports.
  EXPECT_EQ(list[0].value("id", ""), "TCP-10.10.1.2:40000-10.20.1.2:80");
  // Comes from the second dst= on the line; the first one is 10.20.1.2.
  EXPECT_EQ(list[0].value("reply_dst_address", ""), "10.20.1.1");
  EXPECT_EQ(list[0].value("tcp_state", ""), "ESTABLISHED");
  EXPECT_EQ(list[0].value("assured", false), true);
  // The output has no byte counters, so the field is left out rather than reported as 0.
  EXPECT_FALSE(list[0].contains("bytes"));
  EXPECT_EQ(list[1].value("protocol", ""), "UDP");
  EXPECT_EQ(Json(Do("GET", "/api/firewall/summary")).value("active_connections", 0), 2);

  // A listing that fails is answered as an empty list with 200, not as an error.
  runner_.Expect("conntrack", {"-L"}).Returns("conntrack v1.4.7: operation failed\n", 1);
  Run({{"GET", "/api/firewall/connections", "", 200, "[]\n"}});

  runner_.ClearCalls();
  // Ports must be JSON numbers, and a protocol and port alone are not enough to select what to
  // kill. In the accepted request "TCP" is lower-cased for the command, and port 0 counts as not
  // given.
  Run({
      {"POST", "/api/firewall/connections/kill", "", 400, Error("invalid request body")},
      {"POST", "/api/firewall/connections/kill", R"({"protocol":"tcp","dport":"80"})", 400,
       Error("invalid request body")},
      {"POST", "/api/firewall/connections/kill", R"({"protocol":"tcp","dport":80})", 400,
       StartsWith("{\"error\":true,\"message\":\"a source or destination address is required")},
      {"POST", "/api/firewall/connections/kill", R"({"src":"10.0.0.1 -F"})", 400,
       StartsWith("{\"error\":true,\"message\":\"invalid src \\\"10.0.0.1 -F\\\"")},
      {"POST", "/api/firewall/connections/kill",
       R"({"protocol":"TCP","src":"10.10.1.2","sport":40000,"dst":"10.20.1.2","dport":0})", 200,
       "{\"success\":true}\n"},
  });
  // Exactly one line, so the four refused requests ran no conntrack command, and no `--dport 0`
  // was passed on.
  EXPECT_THAT(runner_.CallLines("conntrack"),
              ::testing::ElementsAre("conntrack -D -p tcp -s 10.10.1.2 -d 10.20.1.2 --sport 40000"));

  // A kill that matches nothing makes conntrack exit with 1; the client gets a 500 that carries
  // conntrack's own output.
  runner_.Expect("conntrack", {"-D"}).Returns("conntrack v1.4.7: 0 flow entries have been deleted.\n", 1);
  auto failed = Do("POST", "/api/firewall/connections/kill", R"({"dst":"10.20.1.2"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(Json(failed).value("message", ""),
              StartsWith("failed to terminate connection: conntrack v1.4.7: 0 flow entries have been deleted."));
}

TEST_F(FirewallEndpoints, GeoIPRoutes) {
  // Two networks, which is the "subnets":2 that the update of de answers below.
  zones_->Serve("de", "10.50.0.0/16\n10.51.0.0/16\n");
  zones_->Serve("fr", "<html>Sign in</html>\n");
  // The order matters: de has null subnets until its update fetches them. A well-formed but
  // unknown code answers 404, a malformed one 400, and a failure of the zone service 500. The
  // preset "none" clears the selection even with "enabled":true, as the last status shows.
  Run({
      {"GET", "/api/firewall/geoip/status", "", 200,
       AllOf(
           StartsWith("{\"auto_update\":true,\"interval_hours\":24,"),
           HasSubstr("\"enabled_countries\":[\"GR\"],\"enabled_count\":1,\"total_subnets\":2,\"is_updating\":false}"))},
      {"POST", "/api/firewall/geoip/config", "{", 400, Error("invalid request body")},
      // The answer shows what was sent; the stored interval is 24.
      {"POST", "/api/firewall/geoip/config", R"({"auto_update":false,"interval_hours":0})", 200,
       "{\"config\":{\"auto_update\":false,\"interval_hours\":0},\"success\":true}\n"},
      {"GET", "/api/firewall/geoip/status", "", 200, StartsWith("{\"auto_update\":false,\"interval_hours\":24,")},
      {"GET", "/api/firewall/geoip/countries/de/subnets", "", 200, "{\"code\":\"de\",\"subnets\":null}\n"},
      {"GET", "/api/firewall/geoip/countries/gr/subnets", "", 200,
       "{\"code\":\"gr\",\"subnets\":[\"10.10.1.0/24\",\"192.0.2.0/25\"]}\n"},
      // The code is echoed as sent; the manager upper-cases it.
      {"POST", "/api/firewall/geoip/countries/de/toggle", R"({"enabled":true})", 200,
       "{\"code\":\"de\",\"enabled\":true,\"success\":true}\n"},
      {"POST", "/api/firewall/geoip/countries/zz/toggle", R"({"enabled":true})", 404,
       Error("country \\\"ZZ\\\" not found")},
      {"POST", "/api/firewall/geoip/countries/de/update", "", 200,
       "{\"code\":\"de\",\"subnets\":2,\"success\":true}\n"},
      {"POST", "/api/firewall/geoip/countries/g1/update", "", 400,
       Error("invalid country code \\\"g1\\\": want two letters")},
      {"POST", "/api/firewall/geoip/countries/at/update", "", 500, Error("ipdeny returned HTTP 404 for AT")},
      // A page the service sent is its fault, not the request's.
      {"POST", "/api/firewall/geoip/countries/fr/update", "", 500,
       StartsWith("{\"error\":true,\"message\":\"refused the zone for FR: line 1: ")},
      {"POST", "/api/firewall/geoip/batch-toggle", "{", 400, Error("invalid request body")},
      {"POST", "/api/firewall/geoip/batch-toggle", R"({"preset":"none","enabled":true})", 200,
       "{\"enabled\":true,\"preset\":\"none\",\"success\":true}\n"},
      {"GET", "/api/firewall/geoip/status", "", 200, HasSubstr("\"enabled_countries\":[],\"enabled_count\":0,")},
  });
  // A toggle body is read leniently: an empty one switches the country off.
  ASSERT_EQ(Do("POST", "/api/firewall/geoip/countries/gr/toggle", R"({"enabled":true})").status, 200);
  Run({{"POST", "/api/firewall/geoip/countries/gr/toggle", "", 200,
        "{\"code\":\"gr\",\"enabled\":false,\"success\":true}\n"}});
  auto countries = Json(Do("GET", "/api/firewall/geoip/countries"));
  ASSERT_EQ(countries.size(), 249U);
  EXPECT_EQ(countries[0].value("code", ""), "GR");
  // The fallback is the opposite of what is expected, so a missing field fails the check.
  EXPECT_EQ(countries[0].value("enabled", true), false);
  EXPECT_EQ(countries[0].value("ipset_name", ""), "nv_geo_GR");

  // A refresh held on the zone service: a second one is refused with 409.
  ASSERT_EQ(Do("POST", "/api/firewall/geoip/countries/de/toggle", R"({"enabled":true})").status, 200);
  // Set before the refresh starts, so it cannot finish before the second request arrives. The
  // country de was switched on again just above because the selection was empty, and a refresh
  // needs something to fetch.
  zones_->Hold(true);
  const int before = zones_->Fetches();
  Run({{"POST", "/api/firewall/geoip/update-now", "", 200, "{\"message\":\"update started\",\"success\":true}\n"}});
  // update-now answers before the work is done. Waiting until a fetch has reached the zone service
  // makes sure the 409 below meets a running update.
  ASSERT_TRUE(WaitFor([&] { return zones_->Fetches() > before; }));
  Run({
      {"POST", "/api/firewall/geoip/update-now", "", 409, Error("update already in progress")},
      {"GET", "/api/firewall/geoip/status", "", 200, HasSubstr("\"is_updating\":true}")},
  });
  // Lets the held fetch finish; the status is then polled because the refresh ends in the
  // background.
  zones_->Hold(false);
  EXPECT_TRUE(
      WaitFor([&] { return Json(Do("GET", "/api/firewall/geoip/status")).value("is_updating", true) == false; }));
}

// A firewall manager without a GeoIP member answers the GeoIP routes 503 and
// everything else as before.
TEST_F(FirewallEndpoints, WithoutGeoIPTheGeoIPRoutesAreUnavailable) {
  // A folder of its own, so this manager shares no settings files with the fixture's manager,
  // which stays alive beside it.
  testutil::TempDir other{"quenzo-firewall-api-nogeo"};
  FirewallManager plain(runner_, FirewallOptions{.folder = other.path(), .metadata_path = meta_.string()});
  Serve(plain);
  // The summary still answers 200 and reports zeros for GeoIP instead of failing.
  Run({
      {"GET", "/api/firewall/geoip/status", "", 503, Error("geoip manager not configured")},
      {"POST", "/api/firewall/geoip/update-now", "", 503, Error("geoip manager not configured")},
      {"GET", "/api/firewall/summary", "", 200, HasSubstr("\"geo_countries_count\":0,\"geo_subnets_count\":0,")},
  });
  // TearDown would come too late: `plain` is a local and is destroyed when the test body ends, so
  // the server that calls into it has to go first.
  server_.reset();
}

// The fixture's server carries this area's routes alone, so what the sweep reports concerns them,
// and it must report nothing.
TEST_F(FirewallEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::firewall
