// The DNS endpoints over the real DNS manager on a recording runner and
// temporary folders: every route with its status and exact body.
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
#include "dns/api_handlers.h"
#include "dns/dns_test_support.h"
#include "dns/manager.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::dns {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using api::Response;
using api::Server;
using api::SessionInfo;
using api::testing::Call;
using test_support::Slurp;

// Sends requests to the DNS routes and compares status, content type and body with what a client
// should see. Each request passes through the API server to a DNS manager, which keeps its
// settings in a temporary store and drives dnsmasq through a controller on a fake runner. Tests
// script failures on that runner to see how a refusal by the host reaches the client. Rows given
// to one test run in order against the same manager, so later rows see what earlier ones stored,
// while each test starts with new folders.
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  std::string body;  // exact, or its beginning when it ends in '*'
};

class DNSEndpoints : public ::testing::Test {
 protected:
  // The manager has to exist before the routes are bound, because the binder is handed a reference
  // to it.
  void SetUp() override {
    dns_ = std::make_unique<Manager>(ctl_, ManagerOptions{.store_path = Store(),
                                                          .conf_path = Conf(),
                                                          .resolv_path = dir_ / "resolv.conf",
                                                          .peer_servers_file = dir_ / "peers.conf"});
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*dns_, Routes()); });
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to use
    // an empty `server_`.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // The manager's options and the tests that read the files back both take their paths from these
  // two functions, so they always look at the same files.
  fs::path Store() const { return dir_ / "dns" / "settings.json"; }
  fs::path Conf() const { return dir_ / "dnsmasq.d" / "quenzo_dns.conf"; }

  // Each request carries the same bearer token, so the tests vary only the method, target and
  // body.
  Response Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    return Call(*server_, method, target, {{"Authorization", "Bearer tok-full"}}, body);
  }

  // Checks here are not fatal: a failing row is reported with its request and the remaining rows
  // still run. The JSON content type is required of error answers as well.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = Do(c.method, c.target, c.request);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      // The empty check comes first because back() on an empty string is undefined. A body of just
      // "*" leaves an empty prefix and so accepts any answer.
      if (!c.body.empty() && c.body.back() == '*') {
        EXPECT_THAT(w.body, StartsWith(c.body.substr(0, c.body.size() - 1)));
      } else {
        EXPECT_EQ(w.body, c.body);
      }
    }
  }

  // Declaration order matters: the controller's initializer uses the folder and the runner, and
  // destruction runs in reverse, so the server goes before the manager it serves and the manager
  // before its controller.
  testutil::TempDir dir_;
  host::FakeRunner runner_;
  dnsmasq::Controller ctl_{runner_, {.conf_dir = dir_ / "dnsmasq.d"}};
  std::unique_ptr<Manager> dns_;
  std::unique_ptr<Server> server_;
};

TEST_F(DNSEndpoints, Settings) {
  // The first row shows the defaults with nothing stored yet. Later rows show that a post replaces
  // rather than merges the remote flag, which turns false when left out, that addresses are
  // trimmed and blank ones dropped, and that a cache size of 100000 is cut to 50000.
  Run({
      {"GET", "/api/dns/settings", "", 200,
       "{\"servers\":[\"1.1.1.1\",\"8.8.8.8\"],\"dynamic_servers\":[],\"allow_remote_requests\":true,"
       "\"cache_size\":2048,\"domain\":\"\",\"verify_doh_cert\":false,\"static_records\":[]}\n"},
      {"POST", "/api/dns/settings", R"({"servers":[]})", 400,
       "{\"error\":true,\"message\":\"at least one valid upstream DNS server is required\"}\n"},
      {"POST", "/api/dns/settings", R"({"servers":["9.9.9.9; rm"]})", 400,
       "{\"error\":true,\"message\":\"servers: invalid upstream DNS IP address \\\"9.9.9.9; rm\\\"\"}\n"},
      {"POST", "/api/dns/settings", "servers", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n"},
      // Cache size 0 keeps the former size; the answer shows what is stored.
      {"POST", "/api/dns/settings", R"({"servers":[" 9.9.9.9 ",""],"cache_size":0,"domain":"lan"})", 200,
       "{\"settings\":{\"servers\":[\"9.9.9.9\"],\"dynamic_servers\":[],\"allow_remote_requests\":false,"
       "\"cache_size\":2048,\"domain\":\"lan\",\"verify_doh_cert\":false,\"static_records\":[]},\"success\":true}\n"},
      {"POST", "/api/dns/settings", R"({"servers":["9.9.9.9"],"cache_size":100000})", 200,
       "{\"settings\":{\"servers\":[\"9.9.9.9\"],\"dynamic_servers\":[],\"allow_remote_requests\":false,"
       "\"cache_size\":50000,*"},
  });
}

TEST_F(DNSEndpoints, StaticRecordsStateFlushAndStatus) {
  // With no records the answer is an empty array, not null.
  Run({{"GET", "/api/dns/static", "", 200, "[]\n"}});
  // The answer is kept for later because the id in it is generated and is known only once the list
  // has been read. The padded name and lower-case type are there to show that both are tidied
  // before storing.
  const Response saved = Do("POST", "/api/dns/static", R"({"name":" nas.lan ","type":"a","address":"192.168.1.10"})");
  EXPECT_EQ(saved.status, 200);
  // None of these may leave a record behind: the size check that follows expects only the one
  // saved above. The `#` row gives no type, and its refusal is about the name.
  Run({
      {"POST", "/api/dns/static", R"({"name":"mail.lan","type":"MX","address":"10.0.0.1"})", 400,
       "{\"error\":true,\"message\":\"unsupported record type \\\"MX\\\": must be A, AAAA, CNAME, or TXT\"}\n"},
      // A name that would widen what an address line answers.
      {"POST", "/api/dns/static", R"({"name":"#","address":"10.6.6.6"})", 400,
       "{\"error\":true,\"message\":\"invalid DNS name \\\"#\\\"*"},
      {"POST", "/api/dns/static", "[", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n"},
  });
  auto list = core::json::Parse(Do("GET", "/api/dns/static").body);
  // Fatal, since the first element is read next.
  ASSERT_TRUE(list && list->size() == 1) << Do("GET", "/api/dns/static").body;
  const std::string id = (*list)[0].value("id", "");
  EXPECT_THAT(id, StartsWith("dns-rec-"));
  EXPECT_EQ((*list)[0].value("name", ""), "nas.lan");
  EXPECT_EQ((*list)[0].value("type", ""), "A");
  // The answer carries the record as stored: the id it was given, its
  // values as served.
  EXPECT_EQ(saved.body, "{\"record\":{\"id\":\"" + id +
                            "\",\"name\":\"nas.lan\",\"type\":\"A\",\"address\":\"192.168.1.10\","
                            "\"disabled\":false},\"success\":true}\n");

  // Order matters here, as the id has to exist until its delete, after which the list is empty and
  // static_count is 0. Either key sets the state, so `enabled` true is answered as `disabled`
  // false, while an empty body is refused instead of being taken as a default.
  Run({
      {"POST", "/api/dns/static/" + id + "/state", R"({"disabled":true})", 200,
       "{\"disabled\":true,\"id\":\"" + id + "\",\"success\":true}\n"},
      {"POST", "/api/dns/static/" + id + "/state", "", 400,
       "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n"},
      {"POST", "/api/dns/static/" + id + "/state", R"({"enabled":true})", 200,
       "{\"disabled\":false,\"id\":\"" + id + "\",\"success\":true}\n"},
      {"POST", "/api/dns/static/dns-rec-1/state", R"({"disabled":true})", 404,
       "{\"error\":true,\"message\":\"static DNS record \\\"dns-rec-1\\\" not found\"}\n"},
      {"DELETE", "/api/dns/static/dns-rec-1", "", 404,
       "{\"error\":true,\"message\":\"static DNS record \\\"dns-rec-1\\\" not found\"}\n"},
      {"DELETE", "/api/dns/static/" + id, "", 200, "{\"id\":\"" + id + "\",\"success\":true}\n"},
      {"GET", "/api/dns/static", "", 200, "[]\n"},
      {"POST", "/api/dns/flush", "", 200, "{\"message\":\"DNS cache flushed successfully\",\"success\":true}\n"},
      {"GET", "/api/dns/status", "", 200,
       "{\"active_servers\":[\"1.1.1.1\",\"8.8.8.8\"],\"allow_remote_requests\":true,\"cache_size\":2048,"
       "\"static_count\":0,\"domain\":\"\",\"resolv_conf_content\":\"*"},
  });
  // Contains leaves room for other systemctl calls, since the writes before the flush may have
  // made some of their own.
  EXPECT_THAT(runner_.CallLines("systemctl"), ::testing::Contains("systemctl reload dnsmasq"));

  // A flush that the unit refuses is an error, not a success.
  runner_.Expect("systemctl", {"reload"}).Returns("Job for dnsmasq.service failed.\n", 1);
  // The error carries the exit status and the unit's own words, without the line break that ended
  // its output.
  Run({{"POST", "/api/dns/flush", "", 500,
        "{\"error\":true,\"message\":\"failed to reload dnsmasq: exit status 1: Job for dnsmasq.service "
        "failed.\"}\n"}});
}

// A record that dnsmasq itself refuses: 400 with dnsmasq's words, and the
// settings file and drop-in stay as they were. (TXT records live in the
// drop-in, which dnsmasq checks.)
TEST_F(DNSEndpoints, RefusedByDnsmasqStoresNothing) {
  // This first record succeeds, so the store and drop-in already have contents to compare when the
  // second one is refused.
  Run({{"POST", "/api/dns/static", R"({"name":"a.lan","type":"TXT","address":"a"})", 200, "*"}});
  const std::string store = Slurp(Store());
  const std::string conf = Slurp(Conf());
  runner_.Expect("dnsmasq", {"--test"}).Returns("dnsmasq: bad option at line 7\n", 1);
  // Cleared after the first save so that only the calls of the refused one are counted. The
  // scripted reply has to survive this, since the 400 below depends on it.
  runner_.ClearCalls();
  Run({{"POST", "/api/dns/static", R"({"name":"b.lan","type":"TXT","address":"b"})", 400,
        "{\"error\":true,\"message\":\"dnsmasq configuration test failed: dnsmasq: bad option at line 7\"}\n"}});
  EXPECT_EQ(Slurp(Store()), store);
  EXPECT_EQ(Slurp(Conf()), conf);
  // Exactly one call: after the failed check nothing goes on to reload or restart the service.
  EXPECT_THAT(runner_.CallLines(), ElementsAre(StartsWith("dnsmasq --test")));
}

// A delete the host refuses is a failure of the host, not an unknown
// record: the record stays, and the caller is not told it never existed.
TEST_F(DNSEndpoints, ADeleteTheHostRefusesIsNoUnknownRecord) {
  // A TXT record is used because it lives in the drop-in, so deleting it changes a file that
  // dnsmasq reads.
  const Response saved = Do("POST", "/api/dns/static", R"({"name":"a.lan","type":"TXT","address":"a"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto record = core::json::Parse(saved.body);
  ASSERT_TRUE(record) << saved.body;
  const std::string id = (*record)["record"].value("id", "");
  // Scripted only after the save, which has to succeed first.
  runner_.Expect("systemctl", {"restart"}).Returns("Job for dnsmasq.service failed.\n", 1);
  const Response refused = Do("DELETE", "/api/dns/static/" + id);
  // An id that is not stored would give 404, so 500 is what tells the two cases apart.
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, ::testing::HasSubstr("dnsmasq"));
  // The record is still listed after the failed delete, so the caller can try again with the same
  // id.
  EXPECT_THAT(Do("GET", "/api/dns/static").body, ::testing::HasSubstr(id));
}

TEST_F(DNSEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::dns
