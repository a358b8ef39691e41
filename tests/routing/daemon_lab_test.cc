// Static routes, policy rules, routing tables and VRRP through the real
// norvane-router in lab sandboxes, over real HTTP with a full and a read
// session: what the answers say, what the kernel, the table-name file and
// keepalived show afterwards, what a restart of the daemon puts back, and
// what an interface rename carries into routes and VRRP instances.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::routing {
namespace {

using lab::ApiClient;
using lab::Json;
using lab::kAdminPassword;
using lab::kApiPort;
using lab::WithAdmin;

using namespace std::chrono_literals;
using core::json::Value;
using lab::Daemon;
using lab::Sandbox;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the daemon from outside: a test builds a router sandbox with two gateways, starts the
// daemon in it, logs in over HTTP, makes changes, and then looks in the same sandbox for their
// effect. Save and RunSteps speak to the API, while Ip, KernelRule, HasAddress and
// KeepalivedActive read the system without it, so an answer is not taken as proof of itself. The
// port must be open before a login, and the steps of a test build on one another. Addresses that
// keepalived sets are mostly polled for, since it acts in its own time, whereas routes are read
// straight after a save.
constexpr const char* kJSON = "application/json";
// In these tests the VRRP endpoints answer their errors in plain text and the routing endpoints in
// JSON, so each Step states the type it expects.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kRoutesFile = "/etc/norvane-router/routing/static_routes.json";
constexpr const char* kVRRPFile = "/etc/norvane-router/vrrp.json";
constexpr const char* kKeepalivedConf = "/etc/keepalived/keepalived.conf";

class RoutingDaemonLab : public lab::LabTest {};

// A failed ASSERT leaves only this helper: the calling test is marked as failed but goes on with
// its next line.
void Exec(const Sandbox& box, const std::vector<std::string>& argv) {
  auto r = box.Exec(argv);
  ASSERT_TRUE(r.Ok()) << ::testing::PrintToString(argv) << ": " << r.Describe();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// `ip -j ...` inside the sandbox; a table that holds nothing yet lists nothing.
Value Ip(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  // Standard error is kept apart so that a warning cannot end up inside the JSON; the check below
  // reads it from r.error.
  auto r = box.Exec(args, {.merge_stderr = false});
  if (!r.Ok() && r.error.find("does not exist") != std::string::npos) {
    return Value::array();
  }
  EXPECT_TRUE(r.Ok()) << r.Describe() << r.error;
  // No output counts as an empty list, and anything but an array becomes one. Callers may
  // therefore loop over the result or take its size without a check, but must make sure of an
  // entry before they use [0].
  Value v = Json(r.output.empty() ? "[]" : r.output);
  return v.is_array() ? v : Value::array();
}

// The kernel rule of a preference, or null.
Value KernelRule(const Sandbox& box, int pref) {
  for (const auto& r : Ip(box, {"rule", "show"})) {
    // The default of -1 keeps a rule printed without a priority from matching, since preferences
    // are not negative.
    if (r.value("priority", -1) == pref) {
      return r;
    }
  }
  return Value();
}

bool HasAddress(const Sandbox& box, const std::string& dev, const std::string& addr) {
  for (const auto& link : Ip(box, {"-4", "addr", "show", "dev", dev})) {
    for (const auto& a : link.value("addr_info", Value::array())) {
      if (a.value("local", "") == addr) {
        return true;
      }
    }
  }
  return false;
}

bool KeepalivedActive(const Sandbox& box) {
  // Compares the printed word and not the exit status, because systemctl is-active exits with an
  // error for a stopped unit. Trim removes the newline after "active".
  return Trim(box.Exec({"systemctl", "is-active", "keepalived"}).output) == "active";
}

// The id a successful save answered.
std::string Save(const ApiClient& c, std::string_view path, const Value& record) {
  // A wrong status is recorded but does not stop the test, and an answer without an id gives an
  // empty string. Callers that depend on the id check its form or compare it.
  auto r = c.Do("POST", path, record.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return Json(r.body).value("id", "");
}

// One request, its status, content type and exact answer (or the answer's
// beginning when `body` ends in '*'). "{id}" stands for the id given to
// RunSteps.
struct Step {
  std::string method;
  std::string path;
  std::string request;
  int status;
  std::string type;
  std::string body;
};

std::string WithId(std::string text, const std::string& id) {
  // The search goes on behind the inserted id, so inserted text is not scanned again and the loop
  // ends. With the id "route-17", "/api/routes/{id}/state" becomes "/api/routes/route-17/state";
  // with an empty id the placeholder is just dropped.
  for (auto p = text.find("{id}"); p != std::string::npos; p = text.find("{id}", p + id.size())) {
    text.replace(p, 4, id);
  }
  return text;
}

void RunSteps(const ApiClient& c, const std::vector<Step>& steps, const std::string& id = {}) {
  for (const Step& s : steps) {
    const std::string path = WithId(s.path, id);
    SCOPED_TRACE(s.method + " " + path + " " + s.request);
    auto r = c.Do(s.method, path, s.request);
    // These are EXPECT checks, so the remaining steps still run after a mismatch, and the trace
    // above names the step that failed.
    EXPECT_EQ(r.status, s.status) << r.error << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), s.type);
    const std::string want = WithId(s.body, id);
    // The test for an empty string guards back(), which must not be called on one. An empty
    // expected body therefore has to match exactly.
    if (!want.empty() && want.back() == '*') {
      EXPECT_THAT(r.body, StartsWith(want.substr(0, want.size() - 1)));
    } else {
      EXPECT_EQ(r.body, want);
    }
  }
}

// A router sandbox with two gateways on its LAN sides.
struct Net {
  Sandbox router{"rtr"};
  Sandbox gw1{"gw1"};
  Sandbox gw2{"gw2"};
  Net() {
    EXPECT_TRUE(router.Link("eth1", gw1, "lan", "192.168.1.2/24", "192.168.1.1/24").Ok());
    EXPECT_TRUE(router.Link("eth2", gw2, "lan", "192.168.2.2/24", "192.168.2.1/24").Ok());
  }
};

// The virtual address lies in eth1's subnet but belongs to neither end of the link, so finding it
// on the router means that keepalived put it there. The name "edge" leads to the id "vrrp-edge"
// used in the request paths.
Value Instance(const std::string& iface) {
  return Value{{"name", "edge"},      {"interface", iface},       {"vrid", 42},
               {"priority", 200},     {"preempt", true},          {"virtual_ips", {"192.168.1.100/24"}},
               {"auth_type", "pass"}, {"auth_password", "s3cret"}};
}

TEST_F(RoutingDaemonLab, RouteRuleAndTableEndpoints) {
  // The sandboxes are declared before the daemon, so the daemon is destroyed first, while the
  // sandbox it runs in still exists. The other tests keep this order.
  Net net;
  Daemon d(net.router, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer = ApiClient::Login(net.router, "viewer", "viewer-pass");

  // A single route, then a multipath group of two.
  const std::string single = Save(c, "/api/routes", Value{{"dst_address", "10.10.0.0/16"}, {"gateway", "192.168.1.1"}});
  ASSERT_THAT(single, MatchesRegex("route-[0-9]+"));
  Value k = Ip(net.router, {"route", "show", "10.10.0.0/16"});
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0].value("gateway", ""), "192.168.1.1");
  EXPECT_EQ(k[0].value("protocol", ""), "static");
  // Two saves with the same destination and the same distance become one kernel route with two
  // next hops, not two routes.
  Save(c, "/api/routes", Value{{"dst_address", "10.20.0.0/16"}, {"gateway", "192.168.1.1"}, {"distance", 1}});
  Save(c, "/api/routes", Value{{"dst_address", "10.20.0.0/16"}, {"gateway", "192.168.2.1"}, {"distance", 1}});
  k = Ip(net.router, {"route", "show", "10.20.0.0/16"});
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0]["nexthops"].size(), 2U) << k.dump();

  RunSteps(c,
           {
               {"POST", "/api/routes", "{\"dst_address\":", 400, kJSON,
                "{\"error\":true,\"message\":\"invalid request body\"}\n"},
               {"POST", "/api/routes", R"({"dst_address":"10.30.0.1/16","gateway":"192.168.1.1"})", 400, kJSON,
                "{\"error\":true,\"message\":\"invalid dst_address \\\"10.30.0.1/16\\\": host bits*"},
               {"POST", "/api/routes", R"({"dst_address":"10.30.0.0/16","gateway":"192.168.1.1 dev lo"})", 400, kJSON,
                "{\"error\":true,\"message\":\"invalid gateway *"},
               // The state route reads no body as "enable".
               {"POST", "/api/routes/{id}/state", R"({"disabled":true})", 200, kJSON,
                "{\"disabled\":true,\"id\":\"{id}\",\"success\":true}\n"},
           },
           single);
  EXPECT_TRUE(Ip(net.router, {"route", "show", "10.30.0.0/16"}).empty());
  EXPECT_TRUE(Ip(net.router, {"route", "show", "10.10.0.0/16"}).empty());
  RunSteps(c,
           {{"POST", "/api/routes/{id}/state", R"({"enabled":true})", 200, kJSON,
             "{\"disabled\":false,\"id\":\"{id}\",\"success\":true}\n"}},
           single);
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.10.0.0/16"}).size(), 1U);

  // A distance edit moves the route to its new metric and leaves nothing at
  // the old one.
  const int old_metric = Ip(net.router, {"route", "show", "10.10.0.0/16"})[0].value("metric", 0);
  EXPECT_EQ(Save(c, "/api/routes",
                 Value{{"id", single}, {"dst_address", "10.10.0.0/16"}, {"gateway", "192.168.1.1"}, {"distance", 7}}),
            single);
  k = Ip(net.router, {"route", "show", "10.10.0.0/16"});
  // The metric is part of what identifies a route in the kernel, so installing the route at 7
  // would not by itself replace the one at the old metric. A single entry shows that the old one
  // was removed.
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0].value("metric", 0), 7) << k.dump();
  // Makes sure that the edit really changed the metric; otherwise the checks above would prove
  // nothing.
  EXPECT_NE(old_metric, 7);

  // The listing: kernel routes and stored ones, for both roles alike.
  auto full_list = c.Do("GET", "/api/routes");
  ASSERT_EQ(full_list.status, 200);
  EXPECT_EQ(full_list.Header("Content-Type").value_or(""), kJSON);
  auto read_list = viewer.Do("GET", "/api/routes");
  // Compared as whole bodies: unlike the VRRP listing further down, nothing is held back from the
  // read session.
  EXPECT_EQ(read_list.body, full_list.body);
  bool listed = false;
  for (const auto& r : Json(full_list.body)) {
    if (r.value("id", "") == single) {
      // Neither save of this route named an interface, so the eth1 in the listing was found by the
      // daemon and not copied from the request.
      listed = r.value("active", false) && r.value("static", false) && r.value("interface", "") == "eth1";
    }
  }
  EXPECT_TRUE(listed) << full_list.body;

  // A kernel route added by hand is adopted through its listed id; one of
  // another protocol is not removed by it.
  Exec(net.router, {"ip", "route", "add", "10.40.0.0/16", "via", "192.168.1.1"});
  Exec(net.router, {"ip", "route", "add", "10.41.0.0/16", "via", "192.168.1.1", "proto", "dhcp"});
  const std::string adopted = Save(
      c, "/api/routes",
      Value{{"id", "kr-254-10.40.0.0_16-192.168.1.1"}, {"dst_address", "10.40.0.0/16"}, {"gateway", "192.168.1.1"}});
  EXPECT_THAT(adopted, MatchesRegex("route-[0-9]+"));
  // The route was added by hand without a protocol, so "static" shows that the adoption installed
  // it anew as the daemon's own.
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.40.0.0/16"})[0].value("protocol", ""), "static");
  RunSteps(c,
           {
               {"DELETE", "/api/routes/kr-254-10.41.0.0_16-192.168.1.1", "", 409, kJSON,
                "{\"error\":true,\"message\":\"cannot remove route kr-254-10.41.0.0_16-192.168.1.1: it belongs to "
                "protocol dhcp\"}\n"},
               {"DELETE", "/api/routes/{id}", "", 200, kJSON, "{\"id\":\"{id}\",\"success\":true}\n"},
               {"DELETE", "/api/routes/{id}", "", 404, kJSON, "{\"error\":true,\"message\":\"route not found\"}\n"},
           },
           single);
  EXPECT_TRUE(Ip(net.router, {"route", "show", "10.10.0.0/16"}).empty());
  // The refused deletion left the dhcp route in the kernel.
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.41.0.0/16"}).size(), 1U);

  // Tables and rules.
  const std::string rt_tables = net.router.ReadFile("/etc/iproute2/rt_tables").value_or("");
  // The first table gets the id 100. The repeated request gives no id either, so its refusal names
  // 101, the next one free.
  RunSteps(c, {
                  {"POST", "/api/routing/tables", R"({"name":"isp2","comment":"second line"})", 200, kJSON,
                   "{\"name\":\"isp2\",\"success\":true}\n"},
                  {"POST", "/api/routing/tables", R"({"name":"isp2"})", 409, kJSON,
                   "{\"error\":true,\"message\":\"table with name \\\"isp2\\\" or ID 101 already exists\"}\n"},
                  {"POST", "/api/routing/tables", R"({"name":"evil\n7 main"})", 400, kJSON,
                   "{\"error\":true,\"message\":\"invalid request body: name must not contain control "
                   "characters\"}\n"},
                  {"POST", "/api/routing/tables", R"({"name":"evil 7 main"})", 400, kJSON,
                   "{\"error\":true,\"message\":\"invalid table name *"},
                  {"POST", "/api/routing/tables", "{}", 400, kJSON,
                   "{\"error\":true,\"message\":\"table name is required\"}\n"},
              });
  // The whole file is compared, so the refused names must have left no trace. Written as it came,
  // "evil\n7 main" would have added a line of its own that gives the number 7 the name main.
  EXPECT_EQ(net.router.ReadFile("/etc/iproute2/rt_tables").value_or(""), rt_tables + "100\tisp2\n");
  Value tables = viewer.Get("/api/routing/tables");
  // Three built-in tables, main, default and local, come first, so the new one is at index 3.
  ASSERT_EQ(tables.size(), 4U) << tables.dump();
  EXPECT_EQ(tables[3], (Value{{"name", "isp2"}, {"table_id", 100}, {"comment", "second line"}}));
  Save(c, "/api/routes", Value{{"dst_address", "10.70.0.0/16"}, {"gateway", "192.168.2.1"}, {"routing_table", "isp2"}});
  // ip finds the number for "isp2" in the table-name file, so this query depends on the line
  // written there as well as on the route.
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.70.0.0/16", "table", "isp2"}).size(), 1U);

  const std::string rule =
      Save(c, "/api/routing/rules", Value{{"priority", 1000}, {"src_address", "10.0.0.0/24"}, {"table", "isp2"}});
  EXPECT_THAT(rule, MatchesRegex("prule-[0-9]+"));
  Value kr = KernelRule(net.router, 1000);
  EXPECT_EQ(kr.value("table", ""), "isp2") << kr.dump();
  // Counted before the refused requests, so that a rule added by either of them would show.
  const std::size_t kernel_rules = Ip(net.router, {"rule", "show"}).size();
  RunSteps(
      c, {
             {"POST", "/api/routing/rules", R"({"routing_mark":"office"})", 400, kJSON,
              "{\"error\":true,\"message\":\"invalid routing_mark \\\"office\\\": must be a number, 0x-hex, with an "
              "optional /mask\"}\n"},
             {"POST", "/api/routing/rules", "[", 400, kJSON, "{\"error\":true,\"message\":\"invalid request body\"}\n"},
         });
  EXPECT_EQ(Ip(net.router, {"rule", "show"}).size(), kernel_rules);
  bool stored_rule = false;
  for (const auto& r : viewer.Get("/api/routing/rules")) {
    // The kernel rule must be listed under the id that the save returned, with the table's name
    // resolved to its number.
    stored_rule = stored_rule || (r.value("id", "") == rule && r.value("table_id", 0) == 100);
  }
  EXPECT_TRUE(stored_rule);
  RunSteps(c, {{"DELETE", "/api/routing/rules/{id}", "", 200, kJSON, "{\"id\":\"{id}\",\"success\":true}\n"}}, rule);
  EXPECT_TRUE(KernelRule(net.router, 1000).is_null());

  // The read session lists and changes nothing.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/routes", R"({"dst_address":"10.99.0.0/16","gateway":"192.168.1.1"})"},
           {"POST", "/api/routes/" + adopted + "/state", R"({"disabled":true})"},
           {"DELETE", "/api/routes/" + adopted, ""},
           {"POST", "/api/routing/tables", R"({"name":"isp9"})"},
           {"POST", "/api/routing/rules", R"({"priority":900})"}}) {
    SCOPED_TRACE(method + " " + path);
    // The last body has no selector and would be refused as a bad request in a full session. The
    // 403 shows that the role is checked before the content.
    EXPECT_EQ(viewer.Do(method, path, body).status, 403);
  }
  EXPECT_TRUE(Ip(net.router, {"route", "show", "10.99.0.0/16"}).empty());
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.40.0.0/16"}).size(), 1U);
  EXPECT_TRUE(KernelRule(net.router, 900).is_null());
}

TEST_F(RoutingDaemonLab, VRRPEndpoints) {
  Net net;
  Daemon d(net.router, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer = ApiClient::Login(net.router, "viewer", "viewer-pass");

  // Instance sends neither an interval nor a version, so the 1 and the 3 in the answer are filled
  // in by the daemon. The refused requests after the save must leave "edge" as it is, since the
  // checks below rely on it.
  RunSteps(c, {
                  {"GET", "/api/vrrp/instances", "", 200, kJSON, "[]\n"},
                  {"GET", "/api/vrrp/summary", "", 200, kJSON,
                   "{\"total_instances\":0,\"master_instances\":0,\"backup_instances\":0,\"fault_instances\":0}\n"},
                  {"POST", "/api/vrrp/instances", Instance("eth1").dump(), 200, kJSON,
                   "{\"id\":\"vrrp-edge\",\"name\":\"edge\",\"interface\":\"eth1\",\"vrid\":42,\"priority\":200,"
                   "\"interval\":1,\"preempt\":true,\"version\":3,\"virtual_ips\":[\"192.168.1.100/24\"],"
                   "\"auth_type\":\"pass\",\"auth_password\":\"s3cret\",\"disabled\":false,*"},
                  {"POST", "/api/vrrp/instances", "{", 400, kText, "invalid request body\n"},
                  {"POST", "/api/vrrp/instances",
                   R"({"name":"x","interface":"eth1","vrid":7,"virtual_ips":["192.168.1.7/24 scope host"]})", 400,
                   kText, "virtual_ips: invalid virtual IP address: 192.168.1.7/24 scope host\n"},
                  {"POST", "/api/vrrp/instances/vrrp-edge/state", "", 400, kText,
                   "\"disabled\" is required: true or false\n"},
                  {"POST", "/api/vrrp/instances/vrrp-nope/state", R"({"disabled":true})", 404, kText,
                   "VRRP instance not found: vrrp-nope\n"},
              });
  // The lone router becomes master and holds the VIP.
  ASSERT_TRUE(testutil::Eventually([&] { return HasAddress(net.router, "eth1", "192.168.1.100"); }))
      << net.router.ReadFile("/run/systemctl-shim/keepalived.log").value_or("");
  EXPECT_THAT(net.router.ReadFile(kKeepalivedConf).value_or(""), Not(HasSubstr("192.168.1.7")));
  // The state in the API is polled separately from the address, and the summary is read only once
  // the instance reports MASTER.
  ASSERT_TRUE(testutil::Eventually([&] { return c.Get("/api/vrrp/instances")[0].value("state", "") == "MASTER"; }));
  EXPECT_EQ(c.Get("/api/vrrp/summary").value("master_instances", 0), 1);

  // The password is the full session's alone.
  auto full = c.Do("GET", "/api/vrrp/instances");
  EXPECT_THAT(full.body, HasSubstr("\"auth_password\":\"s3cret\""));
  auto read = viewer.Do("GET", "/api/vrrp/instances");
  EXPECT_EQ(read.status, 200);
  // The field itself is absent for the read session, not merely blank.
  EXPECT_THAT(read.body, Not(HasSubstr("auth_password")));
  EXPECT_THAT(read.body, Not(HasSubstr("s3cret")));
  EXPECT_EQ(Json(read.body)[0].value("state", ""), "MASTER");
  EXPECT_EQ(viewer.Do("POST", "/api/vrrp/instances/vrrp-edge/state", R"({"disabled":true})").status, 403);
  // The state change refused to the read session did not stop keepalived.
  EXPECT_TRUE(KeepalivedActive(net.router));

  // Disabled: keepalived stops, its configuration goes, the VIP with it.
  net.router.ClearSystemctlCalls();
  RunSteps(
      c, {{"POST", "/api/vrrp/instances/vrrp-edge/state", R"({"disabled":true})", 200, kJSON, "{\"success\":true}\n"}});
  EXPECT_THAT(net.router.SystemctlCalls(), Contains("systemctl stop keepalived"));
  EXPECT_FALSE(net.router.FileExists(kKeepalivedConf));
  EXPECT_FALSE(KeepalivedActive(net.router));
  EXPECT_TRUE(testutil::Eventually([&] { return !HasAddress(net.router, "eth1", "192.168.1.100"); }));
  // The instance is still listed after it was disabled; only the deletion below removes the
  // record.
  EXPECT_EQ(c.Get("/api/vrrp/instances")[0].value("state", ""), "DISABLED");

  RunSteps(c, {
                  {"DELETE", "/api/vrrp/instances/vrrp-edge", "", 200, kJSON, "{\"success\":true}\n"},
                  {"DELETE", "/api/vrrp/instances/vrrp-edge", "", 404, kText, "VRRP instance not found: vrrp-edge\n"},
                  {"GET", "/api/vrrp/instances", "", 200, kJSON, "[]\n"},
              });
}

// Shutdown leaves routes and rules in place; a start puts back what the
// kernel, the table-name file and keepalived lost meanwhile.
TEST_F(RoutingDaemonLab, ARestartRebuildsRoutesRulesTablesAndKeepalived) {
  Net net;
  // Taken before the daemon first runs, so this is the file without any line of the daemon's.
  const std::string rt_tables = net.router.ReadFile("/etc/iproute2/rt_tables").value_or("");
  // Declared outside the block because the id is compared again after the second start.
  std::string single;
  {
    Daemon d(net.router, WithAdmin());
    ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
    ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
    ASSERT_EQ(c.Do("POST", "/api/routing/tables", R"({"name":"isp2"})").status, 200);
    single = Save(c, "/api/routes", Value{{"dst_address", "10.10.0.0/16"}, {"gateway", "192.168.1.1"}});
    Save(c, "/api/routes",
         Value{{"dst_address", "10.70.0.0/16"}, {"gateway", "192.168.2.1"}, {"routing_table", "isp2"}});
    Save(c, "/api/routing/rules", Value{{"priority", 1000}, {"src_address", "10.0.0.0/24"}, {"table", "isp2"}});
    ASSERT_EQ(c.Do("POST", "/api/vrrp/instances", Instance("eth1").dump()).status, 200);
    ASSERT_TRUE(testutil::Eventually([&] { return HasAddress(net.router, "eth1", "192.168.1.100"); }));

    d.Signal(SIGTERM);
    // The first daemon must be gone before the second one starts, and an exit status of 0 is part
    // of the check.
    EXPECT_EQ(d.Wait(20s), std::optional<int>(0)) << d.Output();
  }
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.10.0.0/16"}).size(), 1U);
  EXPECT_FALSE(KernelRule(net.router, 1000).is_null());

  // What a reboot or another program would take away.
  Exec(net.router, {"ip", "route", "del", "10.10.0.0/16"});
  Exec(net.router, {"ip", "route", "del", "10.70.0.0/16", "table", "100"});
  Exec(net.router, {"ip", "rule", "del", "pref", "1000"});
  // Puts back the text from before the first start, which drops the line for isp2 while the
  // daemon's own store still has the table.
  ASSERT_TRUE(net.router.WriteFile("/etc/iproute2/rt_tables", rt_tables));
  Exec(net.router, {"systemctl", "stop", "keepalived"});
  ASSERT_FALSE(HasAddress(net.router, "eth1", "192.168.1.100"));
  // Cleared after the test's own stop, so the restart found below was asked for by the new daemon.
  net.router.ClearSystemctlCalls();

  Daemon d(net.router, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  // Start-up applied everything before the API listened.
  EXPECT_EQ(net.router.ReadFile("/etc/iproute2/rt_tables").value_or(""), rt_tables + "100\tisp2\n");
  // Read without polling: once the port is open, the routes, the rule and the table name have to
  // be in place already.
  Value k = Ip(net.router, {"route", "show", "10.10.0.0/16"});
  ASSERT_EQ(k.size(), 1U);
  EXPECT_EQ(k[0].value("protocol", ""), "static");
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.70.0.0/16", "table", "isp2"}).size(), 1U);
  EXPECT_EQ(KernelRule(net.router, 1000).value("table", ""), "isp2");
  EXPECT_THAT(net.router.SystemctlCalls(), Contains("systemctl restart keepalived"));
  EXPECT_TRUE(KeepalivedActive(net.router));
  EXPECT_TRUE(testutil::Eventually([&] { return HasAddress(net.router, "eth1", "192.168.1.100"); }));

  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  bool same_id = false;
  for (const auto& r : c.Get("/api/routes")) {
    // Needs both the old id and an active route: the record survived the restart and is matched to
    // the route now in the kernel.
    same_id = same_id || (r.value("id", "") == single && r.value("active", false));
  }
  EXPECT_TRUE(same_id);
  // And the re-check runs again: a route deleted by hand comes back.
  Exec(net.router, {"ip", "route", "del", "10.10.0.0/16"});
  // Nothing is asked of the API here, so the route can only return through the daemon's own
  // periodic check, hence the polling.
  EXPECT_TRUE(testutil::Eventually([&] {
    return Ip(net.router, {"route", "show", "10.10.0.0/16"}).size() == 1;
  })) << d.Output();
}

// A vrrp.json that does not decode at start is kept aside at the next save;
// until then keepalived keeps the instances it runs.
TEST_F(RoutingDaemonLab, ADamagedVRRPFileLeavesKeepalivedRunning) {
  Net net;
  {
    Daemon d(net.router, WithAdmin());
    ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
    ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
    ASSERT_EQ(c.Do("POST", "/api/vrrp/instances", Instance("eth1").dump()).status, 200);
    ASSERT_TRUE(testutil::Eventually([&] { return HasAddress(net.router, "eth1", "192.168.1.100"); }));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(20s), std::optional<int>(0)) << d.Output();
  }
  // Kept so that it can be compared with the file after the second start.
  const std::string conf = net.router.ReadFile(kKeepalivedConf).value_or("");
  ASSERT_THAT(conf, HasSubstr("vrrp_instance edge"));
  // JSON cut off in the middle of a record, so it cannot be decoded.
  ASSERT_TRUE(net.router.WriteFile(kVRRPFile, "{\"instances\": [{\"id\": ", 0600));
  net.router.ClearSystemctlCalls();

  Daemon d(net.router, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  // Any of these verbs would act on the running keepalived, although the daemon has no instances
  // loaded that it could put in place of the running ones.
  for (const char* verb : {"stop", "start", "restart", "reload"}) {
    EXPECT_THAT(net.router.SystemctlCalls(), Not(Contains(std::string("systemctl ") + verb + " keepalived")));
  }
  EXPECT_TRUE(KeepalivedActive(net.router));
  EXPECT_TRUE(HasAddress(net.router, "eth1", "192.168.1.100"));
  // The configuration is unchanged to the byte, so it was not written again from the empty list.
  EXPECT_EQ(net.router.ReadFile(kKeepalivedConf).value_or(""), conf);
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  // Until the next save the two differ on purpose: the API lists nothing while keepalived still
  // runs "edge".
  RunSteps(c, {{"GET", "/api/vrrp/instances", "", 200, kJSON, "[]\n"}});

  // The next save keeps the damaged bytes aside and replaces the file.
  Value other = Instance("eth1");
  other["name"] = "core";
  other["vrid"] = 43;
  other["virtual_ips"] = {"192.168.1.101"};
  ASSERT_EQ(c.Do("POST", "/api/vrrp/instances", other.dump()).status, 200);
  // A shell is needed to expand the pattern, as the test does not know how the name ends. Several
  // matching files would be printed one after another, so the exact comparison also shows that
  // there is just one copy.
  auto aside = net.router.Exec({"sh", "-c", "cat /etc/norvane-router/vrrp.json.bad-*"});
  EXPECT_EQ(aside.output, "{\"instances\": [{\"id\": ");
  EXPECT_THAT(net.router.ReadFile(kVRRPFile).value_or(""), HasSubstr("\"vrrp-core\""));
}

// A rename over the API reaches a static route through the link (interface
// and gateway fields) and a VRRP instance on it; the re-check and keepalived
// then work with the new name.
TEST_F(RoutingDaemonLab, ARenameReachesRoutesAndVRRP) {
  Net net;
  Daemon d(net.router, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  // One route names eth1 in its interface field and the other uses it as the gateway itself. Both
  // fields have to follow the rename.
  Save(c, "/api/routes", Value{{"dst_address", "10.10.0.0/16"}, {"gateway", "192.168.1.1"}, {"interface", "eth1"}});
  Save(c, "/api/routes", Value{{"dst_address", "10.11.0.0/16"}, {"gateway", "eth1"}});
  ASSERT_EQ(c.Do("POST", "/api/vrrp/instances", Instance("eth1").dump()).status, 200);
  ASSERT_TRUE(testutil::Eventually([&] { return HasAddress(net.router, "eth1", "192.168.1.100"); }));

  auto renamed = c.Do("POST", "/api/interfaces/eth1/rename", R"({"new_name":"lan1"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;

  const std::string stored = net.router.ReadFile(kRoutesFile).value_or("");
  EXPECT_THAT(stored, HasSubstr("\"interface\": \"lan1\""));
  EXPECT_THAT(stored, HasSubstr("\"gateway\": \"lan1\""));
  // Searches the whole file, so the old name may not survive in any other field either.
  EXPECT_THAT(stored, Not(HasSubstr("eth1")));
  EXPECT_EQ(c.Get("/api/vrrp/instances")[0].value("interface", ""), "lan1");
  // The indent and the newline are part of the text, so a longer name that merely begins with lan1
  // would not match.
  EXPECT_THAT(net.router.ReadFile(kKeepalivedConf).value_or(""), HasSubstr("    interface lan1\n"));
  EXPECT_THAT(net.router.ReadFile(kVRRPFile).value_or(""), Not(HasSubstr("eth1")));
  EXPECT_TRUE(testutil::Eventually([&] { return HasAddress(net.router, "lan1", "192.168.1.100"); }))
      << net.router.ReadFile("/run/systemctl-shim/keepalived.log").value_or("");

  // Routes deleted by hand come back through the renamed link.
  Exec(net.router, {"ip", "route", "del", "10.10.0.0/16"});
  Exec(net.router, {"ip", "route", "del", "10.11.0.0/16"});
  ASSERT_TRUE(testutil::Eventually([&] {
    // Both routes must be present in the same attempt, so the [0] lookups below have an entry to
    // read.
    return Ip(net.router, {"route", "show", "10.10.0.0/16"}).size() == 1 &&
           Ip(net.router, {"route", "show", "10.11.0.0/16"}).size() == 1;
  })) << d.Output();
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.10.0.0/16"})[0].value("dev", ""), "lan1");
  EXPECT_EQ(Ip(net.router, {"route", "show", "10.11.0.0/16"})[0].value("dev", ""), "lan1");
  for (const auto& r : c.Get("/api/routes")) {
    if (r.value("dst_address", "") == "10.10.0.0/16") {
      EXPECT_EQ(r.value("interface", ""), "lan1");
      EXPECT_TRUE(r.value("active", false));
    }
  }
}

}  // namespace
}  // namespace quenzo::routing
