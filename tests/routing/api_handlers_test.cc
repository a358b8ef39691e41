// The route, policy rule and table endpoints over the real routing manager
// on a recording runner, an in-memory kernel and temporary files: each
// route's status and exact body, and that a refused value stores, writes
// and runs nothing.
#include "routing/api_handlers.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/answer.h"
#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "core/json.h"
#include "test_util.h"

namespace quenzo::routing {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using api::Response;
using api::SessionInfo;
using test::Slurp;

// One request and what must come back. `body` is the exact answer, or, when
// it ends in '*', its beginning. "{id}" in the target, the request and the
// answer stands for the id the test learned last.
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  std::string body;
};

class RoutingEndpoints : public test::RoutingFixture {
 protected:
  void SetUp() override {
    test::RoutingFixture::SetUp();
    manager_ = Make();
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*manager_, Routes()); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }

  static std::string WithId(std::string text, const std::string& id) {
    for (auto p = text.find("{id}"); p != std::string::npos; p = text.find("{id}", p + id.size())) {
      text.replace(p, 4, id);
    }
    return text;
  }

  void Run(const std::vector<Case>& cases, const std::string& id = {}) {
    for (const Case& c : cases) {
      const std::string target = WithId(c.target, id);
      SCOPED_TRACE(c.method + " " + target + " " + c.request);
      auto w = As("tok-full", c.method, target, WithId(c.request, id));
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      const std::string want = WithId(c.body, id);
      if (!want.empty() && want.back() == '*') {
        EXPECT_THAT(w.body, StartsWith(want.substr(0, want.size() - 1)));
      } else {
        EXPECT_EQ(w.body, want);
      }
    }
  }

  // The id of a route saved over the API.
  std::string SaveRoute(const std::string& body) {
    auto w = As("tok-full", "POST", "/api/routes", body);
    EXPECT_EQ(w.status, 200) << w.body;
    auto v = core::json::Parse(w.body);
    return v ? v->value("id", "") : "";
  }

  std::unique_ptr<RoutingManager> manager_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(RoutingEndpoints, RoutesSavedEditedSwitchedAndDeleted) {
  runner_.ClearCalls();
  const std::string id = SaveRoute(R"({"dst_address":"10.10.0.0/16","gateway":"192.0.2.1","comment":"lab"})");
  EXPECT_THAT(id, MatchesRegex("route-[0-9]+"));
  EXPECT_THAT(IpLines(), ::testing::ElementsAre("ip route replace 10.10.0.0/16 via 192.0.2.1 proto static"));

  Run(
      {
          // Saved again under its id: changed in place, the same id answered.
          {"POST", "/api/routes", R"({"id":"{id}","dst_address":"10.10.0.0/16","gateway":"192.0.2.1","distance":5,
            "old_dst_address":"10.10.0.0/16","old_routing_table":"main","old_distance":0,"unknown":1})",
           200, "{\"id\":\"{id}\",\"success\":true}\n"},
          {"POST", "/api/routes", "{\"dst_address\":", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n"},
          {"POST", "/api/routes", R"({"dst_address":"10.0.0.0/8","distance":"5"})", 400,
           "{\"error\":true,\"message\":\"invalid request body: json: cannot decode string into "
           "\\\"distance\\\" (integer)\"}\n"},
          // The state route's body must state it: "enabled" reads as the
          // inverse; none, or one unreadable, is refused, not taken for "enable".
          {"POST", "/api/routes/{id}/state", R"({"disabled":true})", 200,
           "{\"disabled\":true,\"id\":\"{id}\",\"success\":true}\n"},
          {"POST", "/api/routes/{id}/state", R"({"enabled":true})", 200,
           "{\"disabled\":false,\"id\":\"{id}\",\"success\":true}\n"},
          {"POST", "/api/routes/{id}/state", "", 400,
           "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n"},
          {"POST", "/api/routes/{id}/state", "not json", 400,
           "{\"error\":true,\"message\":\"the body must be a JSON object giving \\\"disabled\\\": true or "
           "false\"}\n"},
          {"POST", "/api/routes/route-1/state", R"({"disabled":true})", 404,
           "{\"error\":true,\"message\":\"route not found\"}\n"},
          {"DELETE", "/api/routes/route-1", "", 404, "{\"error\":true,\"message\":\"route not found\"}\n"},
      },
      id);
  auto stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ((*stored)[0].distance, 5);
  EXPECT_FALSE((*stored)[0].disabled);

  // A listed kernel route's id is adopted under a new id.
  kernel_.Add({.dst = "10.40.0.0/16", .gateway = "192.0.2.9", .oif = eth1_, .protocol = 3});
  const std::string adopted = SaveRoute(R"({"id":"kr-254-10.40.0.0_16-192.0.2.9","dst_address":"10.40.0.0/16",
    "gateway":"192.0.2.9"})");
  EXPECT_THAT(adopted, MatchesRegex("route-[0-9]+"));
  EXPECT_NE(adopted, id);

  Run({{"DELETE", "/api/routes/{id}", "", 200, "{\"id\":\"{id}\",\"success\":true}\n"},
       {"DELETE", "/api/routes/{id}", "", 404, "{\"error\":true,\"message\":\"route not found\"}\n"}},
      id);
}

// A route the kernel refuses is stored (the re-check installs it later),
// and the answer says why it is not installed instead of passing for an
// installed one; once the kernel takes it, the answer has no such word.
TEST_F(RoutingEndpoints, ARouteTheKernelRefusesIsSavedWithTheReason) {
  runner_.Expect("ip", {"route", "replace", "10.20.0.0/16"}).Returns("Error: Nexthop has invalid gateway.\n", 2).Once();
  auto w = As("tok-full", "POST", "/api/routes", R"({"dst_address":"10.20.0.0/16","gateway":"198.51.100.7"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, MatchesRegex("\\{\"id\":\"route-[0-9]+\",\"install_error\":\"Error: Nexthop has invalid "
                                   "gateway.\",\"success\":true\\}\n"));
  const std::string id = core::json::Parse(w.body)->value("id", "");
  auto stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ((*stored)[0].id, id);

  // Saved again, now taken: a plain success.
  Run({{"POST", "/api/routes", R"({"id":"{id}","dst_address":"10.20.0.0/16","gateway":"198.51.100.7"})", 200,
        "{\"id\":\"{id}\",\"success\":true}\n"}},
      id);
  // A disabled route is not installed by choice: no refusal to tell.
  runner_.Expect("ip", {"route", "replace", "10.21.0.0/16"}).Returns("Error: Nexthop has invalid gateway.\n", 2);
  w = As("tok-full", "POST", "/api/routes", R"({"dst_address":"10.21.0.0/16","gateway":"198.51.100.7"})");
  EXPECT_THAT(w.body, ::testing::HasSubstr("install_error"));
  const std::string second = core::json::Parse(w.body)->value("id", "");
  Run({{"POST", "/api/routes", R"({"id":"{id}","dst_address":"10.21.0.0/16","gateway":"198.51.100.7","disabled":true})",
        200, "{\"id\":\"{id}\",\"success\":true}\n"}},
      second);
}

// What the manager refuses answers 500 with its message; nothing is
// stored, written or run.
TEST_F(RoutingEndpoints, RefusedValuesChangeNothing) {
  const std::string before = Slurp(RoutesFile());
  const std::string tables_before = Slurp(RTTables());
  runner_.ClearCalls();
  Run({
      {"POST", "/api/routes", R"({"gateway":"192.0.2.1"})", 400,
       "{\"error\":true,\"message\":\"destination address is required\"}\n"},
      {"POST", "/api/routes", R"({"dst_address":"10.0.0.1/8","gateway":"192.0.2.1"})", 400,
       "{\"error\":true,\"message\":\"invalid dst_address \\\"10.0.0.1/8\\\": host bits are set*"},
      {"POST", "/api/routes", R"({"dst_address":"2001:db8::/32","gateway":"eth1"})", 400,
       "{\"error\":true,\"message\":\"invalid dst_address \\\"2001:db8::/32\\\": only IPv4*"},
      {"POST", "/api/routes", R"({"dst_address":"10.0.0.0/8","gateway":"192.0.2.1 dev lo"})", 400,
       "{\"error\":true,\"message\":\"invalid gateway *"},
      {"POST", "/api/routes",
       R"({"dst_address":"default","gateway":"192.0.2.1","check_gateway":"internet","check_target":"-f"})", 400,
       "{\"error\":true,\"message\":\"invalid check target \\\"-f\\\": not an IPv4 address\"}\n"},
      {"POST", "/api/routes", R"({"dst_address":"10.0.0.0/8","gateway":"192.0.2.1","routing_table":"nosuch"})", 400,
       "{\"error\":true,\"message\":\"unknown routing table \\\"nosuch\\\"\"}\n"},
      {"POST", "/api/routing/tables", R"({"name":"isp\n1 main"})", 400,
       "{\"error\":true,\"message\":\"invalid request body: name must not contain control characters\"}\n"},
      {"POST", "/api/routing/tables", R"({"name":"-x"})", 400,
       "{\"error\":true,\"message\":\"invalid table name \\\"-x\\\": it must begin with a letter, a digit or '_'\"}\n"},
      {"POST", "/api/routing/tables", R"({"name":"100"})", 400, "{\"error\":true,\"message\":\"invalid table name *"},
      {"POST", "/api/routing/tables", R"({"name":"isp9","table_id":254})", 400,
       "{\"error\":true,\"message\":\"invalid table ID 254: 253-255 are the built-in tables\"}\n"},
  });
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  EXPECT_EQ(Slurp(RoutesFile()), before);
  EXPECT_EQ(Slurp(RTTables()), tables_before);
  EXPECT_EQ(Slurp(TablesFile()), "<missing>");
}

TEST_F(RoutingEndpoints, ListingIsTheManagersListingInItsBodyForm) {
  kernel_.Add({.dst = "192.0.2.0/24", .oif = eth1_, .protocol = 2, .scope = 253});
  kernel_.Add({.dst = "10.52.0.0/16", .gateway = "192.0.2.1", .oif = eth1_, .metric = 20, .protocol = 12});
  SaveRoute(R"({"dst_address":"10.10.0.0/16","gateway":"192.0.2.1","comment":"<b>&amp;</b>"})");
  SaveRoute(R"({"dst_address":"10.11.0.0/16","gateway":"192.0.2.1","disabled":true})");

  for (const char* token : {"tok-full", "tok-read"}) {
    SCOPED_TRACE(token);
    auto w = As(token, "GET", "/api/routes");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    // The same bytes as the records written through the answer helper.
    Response want;
    api::WriteJSON(want, 200, manager_->ListRoutes());
    EXPECT_EQ(w.body, want.body);
    EXPECT_THAT(w.body, ::testing::HasSubstr("\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"));
    auto v = core::json::Parse(w.body);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), 4U) << w.body;
  }
}

TEST_F(RoutingEndpoints, PolicyRulesAndTables) {
  runner_.ClearCalls();
  auto w = As("tok-full", "POST", "/api/routing/rules", R"({"src_address":"10.0.0.0/24","table":"isp2"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, MatchesRegex("\\{\"id\":\"prule-[0-9]+\",\"success\":true\\}\n"));
  EXPECT_THAT(IpLines(), ::testing::ElementsAre("ip rule add pref 1000 from 10.0.0.0/24 lookup isp2"));

  // ip's refusal: its message, nothing stored.
  runner_.Expect("ip", {"rule", "add"}).Returns("Error: fwmark value is invalid\n", 255);
  const std::string rules_before = Slurp(RulesFile());
  Run({
      {"POST", "/api/routing/rules", R"({"routing_mark":"0x10"})", 500,
       "{\"error\":true,\"message\":\"failed to add rule (rule add pref 1010 fwmark 0x10 lookup main): Error: "
       "fwmark value is invalid: *"},
      // Values are checked before ip runs: 400 naming the field.
      {"POST", "/api/routing/rules", R"({"src_address":"a\u0000b"})", 400,
       "{\"error\":true,\"message\":\"invalid request body: src_address must not contain control characters\"}\n"},
      {"POST", "/api/routing/rules", R"({"src_address":"10.0.0.0/8 x"})", 400,
       "{\"error\":true,\"message\":\"invalid src_address *"},
      {"POST", "/api/routing/rules", R"({"dst_address":"-f"})", 400,
       "{\"error\":true,\"message\":\"invalid dst_address *"},
      {"POST", "/api/routing/rules", "{}", 400,
       "{\"error\":true,\"message\":\"src_address, dst_address or routing_mark is required for a rule that looks up "
       "main\"}\n"},
      {"POST", "/api/routing/rules", "[1,2]", 400,
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode array into value (object)\"}\n"},
      // An unknown id is no error.
      {"DELETE", "/api/routing/rules/prule-1", "", 200, "{\"id\":\"prule-1\",\"success\":true}\n"},
  });
  EXPECT_EQ(Slurp(RulesFile()), rules_before);

  // The kernel's rules as listed; the stored rule keeps its id.
  host::Rule main_rule;
  main_rule.family = AF_INET;
  main_rule.priority = 32766;
  main_rule.table = 254;
  nl_.SetRules({main_rule});
  w = As("tok-read", "GET", "/api/routing/rules");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "[{\"id\":\"rule-32766-254\",\"priority\":32766,\"table\":\"main\",\"table_id\":254,\"action\":\"\","
            "\"is_default\":true,\"is_system\":true}]\n");

  Run({
      {"POST", "/api/routing/tables", R"({"name":"isp3","comment":"backup line"})", 200,
       "{\"name\":\"isp3\",\"success\":true}\n"},
      {"POST", "/api/routing/tables", R"({"name":"isp3","table_id":120})", 409,
       "{\"error\":true,\"message\":\"table with name \\\"isp3\\\" or ID 120 already exists\"}\n"},
      {"POST", "/api/routing/tables", R"({"table_id":7})", 400,
       "{\"error\":true,\"message\":\"table name is required\"}\n"},
      {"POST", "/api/routing/tables", "{", 400, "{\"error\":true,\"message\":\"table name is required\"}\n"},
      {"GET", "/api/routing/tables", "", 200,
       "[{\"name\":\"main\",\"table_id\":254,\"comment\":\"Default system routing table\"},"
       "{\"name\":\"default\",\"table_id\":253,\"comment\":\"Default fallback table\"},"
       "{\"name\":\"local\",\"table_id\":255,\"comment\":\"Local kernel device table\"},"
       "{\"name\":\"isp3\",\"table_id\":100,\"comment\":\"backup line\"}]\n"},
  });
  EXPECT_THAT(Slurp(RTTables()), ::testing::HasSubstr("\n100\tisp3\n"));
}

TEST_F(RoutingEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  // A refusal stores nothing: the routing files stay as they were.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_, {}, {}, [&] { return api::testing::FolderContents(Dir()); }),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::routing
