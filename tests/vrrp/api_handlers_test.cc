// The VRRP endpoints over the real VRRP manager on a recording runner, an
// in-memory kernel and temporary files: plain-text errors, JSON successes,
// the password left out for the read role, and that a refused value stores,
// writes and runs nothing.
#include "vrrp/api_handlers.h"

#include <net/if.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "core/json.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using api::Response;
using api::SessionInfo;

// The fixture puts a real Manager behind an API server that serves only its routes, with a fake
// runner, a fake kernel and a temporary directory underneath. Run sends a table of requests in
// order to that one server, so state carries over: an instance saved by one row is what later rows
// switch, list or delete. The tests then look past the responses, at the systemctl calls the
// runner recorded and at the files on disk, to tell a refused request from one that had an effect.
constexpr const char* kJSON = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// One request and what must come back: status, content type and the exact
// body (or its beginning when `body` ends in '*').
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  // Compared with the whole Content-Type header, so the charset part of the plain-text type has to
  // match too.
  std::string type;
  std::string body;
};

// GoogleTest builds a new fixture for each test, so every test starts with no instances, an empty
// directory and its own record of calls.
class VRRPEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Link eth0;
    eth0.name = "eth0";
    eth0.flags = IFF_UP;
    eth0.operstate = static_cast<std::uint8_t>(host::OperState::kUp);
    nl_.AddLink(eth0);
    // systemctl is-active prints "inactive" and exits with 3 for a stopped unit. The answer is set
    // up before the Manager is built, so it is in place for any query from the constructor
    // onwards.
    runner_.Expect("systemctl", {"is-active"}).Returns("inactive\n", 3);
    // The four paths lie in the test's own directory, in subdirectories that the fixture does not
    // create, so a successful save also depends on them being made on the way.
    manager_ = std::make_unique<Manager>(runner_, nl_,
                                         ManagerOptions{.store_path = tmp_ / "etc/vrrp.json",
                                                        .keepalived_conf = tmp_ / "keepalived/keepalived.conf",
                                                        .notify_script = tmp_ / "bin/vrrp-notify.sh",
                                                        .state_dir = tmp_ / "run/vrrp"});
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*manager_, Routes()); });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to dereference
    // an empty server_.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // The token picks the role: tok-full is shown passwords in the listing, tok-read is not.
  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }

  // The checks are EXPECTs, so a mismatch does not stop the table. When several rows fail, start
  // with the first, as later rows may depend on what it should have stored.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = As("tok-full", c.method, c.target, c.request);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
      // The empty check comes first because back() on an empty string is undefined. An empty
      // expected body is therefore compared exactly, while "abc*" accepts any body that starts
      // with "abc".
      if (!c.body.empty() && c.body.back() == '*') {
        EXPECT_THAT(w.body, StartsWith(c.body.substr(0, c.body.size() - 1)));
      } else {
        EXPECT_EQ(w.body, c.body);
      }
    }
  }

  std::string Slurp(const fs::path& p) const {
    // ReadFile has two layers: the outer one fails when the read does, the inner one is empty when
    // there is no content to give. Both end up as "<missing>", so this result alone does not tell
    // an absent file from an unreadable one.
    auto r = host::ReadFile(p);
    return r && r->has_value() ? **r : "<missing>";
  }
  // The systemctl calls that change something.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& l : runner_.CallLines("systemctl")) {
      // Status queries are dropped by exact match, so tests can pin the list of changes without
      // depending on how often the state is asked for. Any other systemctl line counts as a
      // change.
      if (l != "systemctl is-active keepalived") {
        out.push_back(l);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order: the server goes first, then the manager it calls, then
  // the fakes and the directory the manager works on. Keep new members in that order of
  // dependence.
  testutil::TempDir tmp_{"vrrp-api-test"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(VRRPEndpoints, InstancesSavedSwitchedAndDeleted) {
  // The first POST shows how input is normalised: the id is "vrrp-" plus the name, priority 0
  // becomes 100 and the unknown key is ignored. The last row sends "enabled":false, which is
  // stored as disabled, and the checks below rely on it.
  Run({
      {"GET", "/api/vrrp/instances", "", 200, kJSON, "[]\n"},
      {"GET", "/api/vrrp/summary", "", 200, kJSON,
       "{\"total_instances\":0,\"master_instances\":0,\"backup_instances\":0,\"fault_instances\":0}\n"},
      // The answer is the instance as stored: its id and the defaults.
      {"POST", "/api/vrrp/instances",
       R"({"name":"edge","interface":"eth0","vrid":42,"virtual_ips":["192.0.2.1/24"],"auth_type":"pass",
           "auth_password":"s3cret","priority":0,"unknown":true})",
       200, kJSON,
       "{\"id\":\"vrrp-edge\",\"name\":\"edge\",\"interface\":\"eth0\",\"vrid\":42,\"priority\":100,\"interval\":1,"
       "\"preempt\":false,\"version\":3,\"virtual_ips\":[\"192.0.2.1/24\"],\"auth_type\":\"pass\","
       "\"auth_password\":\"s3cret\",\"disabled\":false,\"state\":\"\",\"running\":false,\"virtual_mac\":\"\","
       "\"last_transition\":\"0001-01-01T00:00:00Z\"}\n"},
      {"POST", "/api/vrrp/instances", "{\"name\":", 400, kText, "invalid request body\n"},
      // No body is refused; "enabled" reads as the inverse (below).
      {"POST", "/api/vrrp/instances/vrrp-edge/state", "", 400, kText, "\"disabled\" is required: true or false\n"},
      {"POST", "/api/vrrp/instances/vrrp-edge/state", R"({"disabled":"yes"})", 400, kText,
       "json: cannot decode string into \"disabled\" (boolean)\n"},
      {"POST", "/api/vrrp/instances/vrrp-nope/state", R"({"disabled":true})", 404, kText,
       "VRRP instance not found: vrrp-nope\n"},
      {"POST", "/api/vrrp/instances/vrrp-edge/state", R"({"enabled":false})", 200, kJSON, "{\"success\":true}\n"},
  });
  // The list is exact: saving restarts keepalived, and disabling the only instance stops it. The
  // refused rows in between add nothing.
  EXPECT_THAT(Changes(), ElementsAre("systemctl restart keepalived", "systemctl stop keepalived"));
  auto listed = core::json::Parse(As("tok-full", "GET", "/api/vrrp/instances").body);
  ASSERT_TRUE(listed.has_value());
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(listed->size(), 1U);
  // State and virtual MAC were empty in the answer to the save; the listing fills them in.
  EXPECT_EQ((*listed)[0].value("state", ""), "DISABLED");
  // A VRRP virtual MAC for IPv4 is 00:00:5E:00:01 followed by the VRID in hex: 42 is 0x2A.
  EXPECT_EQ((*listed)[0].value("virtual_mac", ""), "00:00:5E:00:01:2A");

  // The second delete of the same id must be a 404, not a silent success, and the emptied listing
  // is "[]" rather than null.
  Run({
      {"DELETE", "/api/vrrp/instances/vrrp-edge", "", 200, kJSON, "{\"success\":true}\n"},
      {"DELETE", "/api/vrrp/instances/vrrp-edge", "", 404, kText, "VRRP instance not found: vrrp-edge\n"},
      {"GET", "/api/vrrp/instances", "", 200, kJSON, "[]\n"},
  });
}

TEST_F(VRRPEndpoints, ThePasswordIsLeftOutForTheReadRole) {
  // Saved straight through the manager, so the test rests on the listing alone and not on the POST
  // route.
  ASSERT_TRUE(manager_->Save({.name = "edge",
                              .interface = "eth0",
                              .vrid = 42,
                              .virtual_ips = {"192.0.2.1"},
                              .auth_type = "pass",
                              .auth_password = "s3cret"}));
  auto full = As("tok-full", "GET", "/api/vrrp/instances");
  EXPECT_EQ(full.status, 200);
  EXPECT_THAT(full.body, HasSubstr("\"auth_password\":\"s3cret\""));
  auto read = As("tok-read", "GET", "/api/vrrp/instances");
  EXPECT_EQ(read.status, 200);
  // The key itself must be gone, not merely blanked; the next check makes sure the value does not
  // turn up under another key.
  EXPECT_THAT(read.body, Not(HasSubstr("auth_password")));
  EXPECT_THAT(read.body, Not(HasSubstr("s3cret")));
  // The read role still learns that a password is in use, just not which one.
  EXPECT_THAT(read.body, HasSubstr("\"auth_type\":\"pass\""));
  // The stored password is untouched by the read session's listing.
  EXPECT_THAT(As("tok-full", "GET", "/api/vrrp/instances").body, HasSubstr("\"auth_password\":\"s3cret\""));
}

// What the manager refuses answers 400 with its message as plain text;
// nothing is stored, written or run.
TEST_F(VRRPEndpoints, RefusedValuesChangeNothing) {
  // Drops whatever was run while the fixture was set up, so that the check on changes covers these
  // requests only.
  runner_.ClearCalls();
  // Apart from the value under test, each row is kept valid, so the message shows which check
  // refused it. 256 is one past the top of the VRID range, and the values with a space would
  // otherwise carry extra words into the configuration.
  Run({
      {"POST", "/api/vrrp/instances", R"({"interface":"eth0","vrid":1,"virtual_ips":["192.0.2.1"]})", 400, kText,
       "name and interface are required\n"},
      {"POST", "/api/vrrp/instances", R"({"name":"a","interface":"eth0","vrid":256,"virtual_ips":["192.0.2.1"]})", 400,
       kText, "VRID must be between 1 and 255\n"},
      {"POST", "/api/vrrp/instances", R"({"name":"a","interface":"eth0","vrid":1})", 400, kText,
       "at least one Virtual IP (VIP) is required\n"},
      {"POST", "/api/vrrp/instances",
       R"({"name":"a","interface":"eth0","vrid":1,"virtual_ips":["192.0.2.1/24 scope host"]})", 400, kText,
       "virtual_ips: invalid virtual IP address: 192.0.2.1/24 scope host\n"},
      {"POST", "/api/vrrp/instances", R"({"name":"a","interface":"eth0 up","vrid":1,"virtual_ips":["192.0.2.1"]})", 400,
       kText, "invalid interface name \"eth0 up\"\n"},
      {"POST", "/api/vrrp/instances", R"({"name":"a","interface":"eth0","vrid":1,"virtual_ips":["2001:db8::1"]})", 400,
       kText, "virtual_ips: invalid virtual IP address: 2001:db8::1: only IPv4 addresses are supported\n"},
  });
  // Checked once after the whole table: a single change or file left by any row would show here.
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_EQ(Slurp(tmp_ / "etc/vrrp.json"), "<missing>");
  EXPECT_EQ(Slurp(tmp_ / "keepalived/keepalived.conf"), "<missing>");
}

// The fixture starts without instances, which is what makes the sweep's names unknown. The sweep
// returns its findings as a list, so a failure prints them.
TEST_F(VRRPEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::vrrp
