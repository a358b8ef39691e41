// The routing manager against the real kernel and ip of a lab sandbox.
// routing_lab_tool runs the manager in the router sandbox as the daemon
// does (start-up push, then its health scan and re-check workers, here
// every 250 ms and 500 ms instead of the daemon's 2 s and 3 s: what these
// tests wait for comes after a few passes, however long a pass's period)
// and takes operations over HTTP; the results are read back with ip inside
// the same sandbox. The daemon's own lab tests run the real periods.
// Failover runs against two gateway sandboxes and a "fake internet" sandbox
// behind both that owns 1.1.1.1, 8.8.8.8, 8.8.4.4 and a test target, so
// every probe stays in the lab.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::routing {
namespace {

using core::json::Value;
using lab::Sandbox;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kPort = 9171;
constexpr const char* kHealthPeriodMs = "250";
constexpr const char* kSyncPeriodMs = "500";

class RoutingLab : public lab::LabTest {};

void Exec(const Sandbox& box, const std::vector<std::string>& argv) {
  auto r = box.Exec(argv);
  ASSERT_TRUE(r.Ok()) << "[" << box.Name() << "] " << ::testing::PrintToString(argv) << ": " << r.Describe();
}

// A host program's JSON output (ip -j) inside the sandbox.
Value HostJSON(const Sandbox& box, const std::vector<std::string>& argv) {
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec(argv, opts);
  EXPECT_TRUE(r.Ok()) << r.Describe() << r.error;
  auto v = core::json::Parse(r.output.empty() ? "[]" : r.output);
  return v ? *v : Value::array();
}

// The kernel's routes to one destination (`ip -j route show DST [table T]`).
// A table that holds no route yet does not exist for the kernel: no routes.
Value Kernel(const Sandbox& box, const std::string& dst, const std::string& table = "main") {
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec({"ip", "-j", "route", "show", dst, "table", table}, opts);
  if (!r.Ok() && r.error.find("FIB table does not exist") != std::string::npos) {
    return Value::array();
  }
  EXPECT_TRUE(r.Ok()) << r.Describe() << r.error;
  auto v = core::json::Parse(r.output.empty() ? "[]" : r.output);
  return v ? *v : Value::array();
}

std::vector<std::int64_t> Metrics(const Value& routes) {
  std::vector<std::int64_t> out;
  for (const auto& r : routes) {
    out.push_back(r.value("metric", 0));
  }
  return out;
}

// The manager running in a sandbox, with its operations.
class Tool {
 public:
  explicit Tool(Sandbox& box)
      : box_(box),
        proc_(box, lab::DaemonOptions{.args = {"serve", std::to_string(kPort), kHealthPeriodMs, kSyncPeriodMs},
                                      .binary = ROUTING_LAB_TOOL}) {
    EXPECT_TRUE(proc_.WaitForPort(kPort)) << proc_.Output();
  }
  Value Call(const std::vector<std::string>& args) {
    auto res = box_.Http("POST", kPort, "/call", core::json::EncodeBody(args), {}, std::chrono::seconds(60));
    EXPECT_EQ(res.status, 200) << res.error;
    auto v = core::json::Parse(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return v ? *v : Value();
  }
  // The id of a successful save.
  std::string Save(const std::string& op, const Value& record) {
    Value r = Call({op, record.dump()});
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    return r.value("id", "");
  }
  Value Routes() { return Call({"list-routes"}); }
  Value RouteByID(const std::string& id) {
    for (const auto& r : Routes()) {
      if (r.value("id", "") == id) {
        return r;
      }
    }
    return Value();
  }
  std::string Log() const { return proc_.Stderr(); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  Sandbox& box_;
  lab::Daemon proc_;
};

// A router with two LAN-side gateways.
struct Gateways {
  Sandbox router{"rtr"};
  Sandbox gw1{"gw1"};
  Sandbox gw2{"gw2"};
  Gateways() {
    EXPECT_TRUE(router.Link("eth1", gw1, "lan", "192.168.1.2/24", "192.168.1.1/24").Ok());
    EXPECT_TRUE(router.Link("eth2", gw2, "lan", "192.168.2.2/24", "192.168.2.1/24").Ok());
  }
};

// The gateways, each with an uplink to a "fake internet".
struct Internet : Gateways {
  Sandbox inet{"inet"};
  Internet() {
    EXPECT_TRUE(gw1.Link("wan", inet, "g1", "100.64.1.1/30", "100.64.1.2/30").Ok());
    EXPECT_TRUE(gw2.Link("wan", inet, "g2", "100.64.2.1/30", "100.64.2.2/30").Ok());
    for (const Sandbox* gw : {&gw1, &gw2}) {
      Exec(*gw, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
      // A gateway that lost its uplink answers the probes with "network
      // unreachable". Its own limit on such answers to the router is lifted
      // (the kernel's limit on routing errors stays): a probe whose every
      // echo is answered ends at once instead of waiting ping's 2 s for the
      // last one, so the same failures come sooner.
      Exec(*gw, {"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"});
    }
    Exec(gw1, {"ip", "route", "add", "default", "via", "100.64.1.2"});
    Exec(gw2, {"ip", "route", "add", "default", "via", "100.64.2.2"});
    for (const char* addr : {"1.1.1.1/32", "8.8.8.8/32", "8.8.4.4/32", "203.0.113.10/32"}) {
      Exec(inet, {"ip", "addr", "add", addr, "dev", "lo"});
    }
    Exec(inet, {"ip", "route", "add", "192.168.1.0/24", "via", "100.64.1.1"});
    Exec(inet, {"ip", "route", "add", "192.168.2.0/24", "via", "100.64.2.1"});
  }
  // Cuts or restores a gateway's uplink (its default route goes with the link).
  void Uplink(const Sandbox& gw, bool up) {
    Exec(gw, {"ip", "link", "set", "wan", up ? "up" : "down"});
    if (up) {
      Exec(gw, {"ip", "route", "replace", "default", "via", &gw == &gw1 ? "100.64.1.2" : "100.64.2.2"});
    }
  }
};

Value Route(const std::string& dst, const std::string& gw, const std::string& iface = "", int distance = 0,
            const std::string& table = "") {
  Value r{{"dst_address", dst}, {"gateway", gw}, {"interface", iface}, {"distance", distance}};
  if (!table.empty()) {
    r["routing_table"] = table;
  }
  return r;
}

Value Checked(Value r, const std::string& mode, const std::string& target = "") {
  r["check_gateway"] = mode;
  r["check_interval"] = 1;
  if (!target.empty()) {
    r["check_target"] = target;
  }
  return r;
}

TEST_F(RoutingLab, RouteGroupsTablesAndTheReCheck) {
  Gateways net;
  Tool tool(net.router);

  // A single route, a multipath route and a route in a custom table.
  const std::string single = tool.Save("save-route", Route("10.10.0.0/16", "192.168.1.1"));
  EXPECT_THAT(single, StartsWith("route-"));
  Value k = Kernel(net.router, "10.10.0.0/16");
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0].value("gateway", ""), "192.168.1.1");
  EXPECT_EQ(k[0].value("protocol", ""), "static");

  tool.Save("save-route", Route("10.20.0.0/16", "192.168.1.1", "", 1));
  tool.Save("save-route", Route("10.20.0.0/16", "192.168.2.1", "", 1));
  k = Kernel(net.router, "10.20.0.0/16");
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0].value("metric", 0), 1);
  ASSERT_EQ(k[0]["nexthops"].size(), 2U) << k.dump();
  EXPECT_EQ(k[0]["nexthops"][0].value("gateway", ""), "192.168.1.1");
  EXPECT_EQ(k[0]["nexthops"][1].value("gateway", ""), "192.168.2.1");

  Value saved = tool.Call({"save-table", Value{{"name", "isp2"}}.dump()});
  ASSERT_TRUE(saved.value("success", false)) << saved.dump();
  EXPECT_THAT(net.router.ReadFile("/etc/iproute2/rt_tables").value_or(""), HasSubstr("\n100\tisp2\n"));
  tool.Save("save-route", Route("10.30.0.0/16", "192.168.2.1", "", 0, "isp2"));
  k = Kernel(net.router, "10.30.0.0/16", "isp2");
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0].value("gateway", ""), "192.168.2.1");
  for (const auto& r : tool.Routes()) {
    if (r.value("dst_address", "") == "10.30.0.0/16") {
      EXPECT_EQ(r.value("routing_table", ""), "isp2");
      EXPECT_EQ(r.value("table_id", 0), 100);
      EXPECT_TRUE(r.value("active", false));
      EXPECT_THAT(r.value("id", ""), StartsWith("route-"));
    }
  }

  // Disable and enable.
  ASSERT_TRUE(tool.Call({"set-route-state", single, "1"}).value("success", false));
  EXPECT_TRUE(Kernel(net.router, "10.10.0.0/16").empty());
  EXPECT_FALSE(tool.RouteByID(single).value("active", true));
  ASSERT_TRUE(tool.Call({"set-route-state", single, "0"}).value("success", false));
  EXPECT_EQ(Kernel(net.router, "10.10.0.0/16").size(), 1U);

  // Deleted by hand: back within a few ticks, with a log line.
  Exec(net.router, {"ip", "route", "del", "10.10.0.0/16"});
  EXPECT_TRUE(testutil::Eventually([&] { return Kernel(net.router, "10.10.0.0/16").size() == 1; })) << tool.Log();
  EXPECT_TRUE(tool.Logged("[RouteSync] Missing kernel route 10.10.0.0/16 table main (id 254) metric 0 -> Restoring"))
      << tool.Log();

  // A distance edit leaves no route with the old metric.
  Value edit = tool.RouteByID(single);
  edit["distance"] = 5;
  edit["old_dst_address"] = "10.10.0.0/16";
  edit["old_routing_table"] = "main";
  edit["old_distance"] = 0;
  EXPECT_EQ(tool.Save("save-route", edit), single);
  EXPECT_THAT(Metrics(Kernel(net.router, "10.10.0.0/16")), ::testing::ElementsAre(5));

  // A kernel route added by hand is adopted through its listed id.
  Exec(net.router, {"ip", "route", "add", "10.40.0.0/16", "via", "192.168.1.1"});
  Value hand = tool.RouteByID("kr-254-10.40.0.0_16-192.168.1.1");
  ASSERT_FALSE(hand.is_null());
  EXPECT_EQ(hand.value("protocol", ""), "boot");
  const std::string adopted = tool.Save("save-route", hand);
  EXPECT_THAT(adopted, StartsWith("route-"));
  k = Kernel(net.router, "10.40.0.0/16");
  ASSERT_EQ(k.size(), 1U) << k.dump();
  EXPECT_EQ(k[0].value("protocol", ""), "static");
  EXPECT_EQ(tool.RouteByID(adopted).value("active", false), true);

  // A route of another protocol is not removed by its listed id.
  Exec(net.router, {"ip", "route", "add", "10.41.0.0/16", "via", "192.168.1.1", "proto", "dhcp"});
  Value refused = tool.Call({"delete-route", "kr-254-10.41.0.0_16-192.168.1.1"});
  EXPECT_EQ(refused.value("error", ""),
            "cannot remove route kr-254-10.41.0.0_16-192.168.1.1: it belongs to protocol dhcp");
  EXPECT_EQ(Kernel(net.router, "10.41.0.0/16").size(), 1U);
}

TEST_F(RoutingLab, UnmanagedDefaultRoutesClean) {
  Gateways net;
  Tool tool(net.router);
  const std::string ours = tool.Save("save-route", Route("default", "192.168.1.1", "", 1));
  const std::string probe = tool.Save("save-route", Route("10.10.0.0/16", "192.168.1.1"));
  // Proof that a whole tick ran after a change: a route deleted by hand is back.
  auto tick = [&] {
    Exec(net.router, {"ip", "route", "del", "10.10.0.0/16"});
    ASSERT_TRUE(testutil::Eventually([&] { return Kernel(net.router, "10.10.0.0/16").size() == 1; })) << tool.Log();
  };
  auto defaults = [&](const std::string& table = "main") {
    std::vector<std::string> out;
    for (const auto& r : Kernel(net.router, "default", table)) {
      out.push_back(r.value("gateway", "") + " " + r.value("protocol", "") + " " +
                    std::to_string(r.value("metric", 0)));
    }
    return out;
  };

  struct Case {
    const char* name;
    std::vector<std::string> add;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"metric 0, proto boot", {"default", "via", "192.168.2.1"}, true},
      {"metric 0, proto dhcp", {"default", "via", "192.168.2.1", "proto", "dhcp"}, true},
      {"metric 100", {"default", "via", "192.168.2.1", "metric", "100"}, false},
      {"proto static", {"default", "via", "192.168.2.1", "proto", "static"}, false},
      {"another table", {"default", "via", "192.168.2.1", "table", "100"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> add = {"ip", "route", "add"};
    add.insert(add.end(), c.add.begin(), c.add.end());
    Exec(net.router, add);
    if (c.removed) {
      EXPECT_TRUE(testutil::Eventually([&] { return defaults().size() == 1; })) << ::testing::PrintToString(defaults());
    } else {
      tick();
      EXPECT_EQ(defaults().size() + defaults("100").size(), 2U) << ::testing::PrintToString(defaults());
      std::vector<std::string> del = add;
      del[2] = "del";
      Exec(net.router, del);
    }
  }
  EXPECT_TRUE(tool.Logged("[RouteManager] Removing rogue unmanaged default route: via 192.168.2.1 dev eth2 proto 16"))
      << tool.Log();

  // Without an enabled stored default route nothing is removed.
  ASSERT_TRUE(tool.Call({"set-route-state", ours, "1"}).value("success", false));
  Exec(net.router, {"ip", "route", "add", "default", "via", "192.168.2.1", "proto", "dhcp"});
  tick();
  EXPECT_THAT(defaults(), ::testing::ElementsAre("192.168.2.1 dhcp 0"));
  (void)probe;
}

TEST_F(RoutingLab, FailoverBetweenTwoGateways) {
  Internet net;
  Tool tool(net.router);
  const std::string first = tool.Save("save-route", Checked(Route("default", "192.168.1.1", "eth1", 1), "internet"));
  const std::string second = tool.Save("save-route", Checked(Route("default", "192.168.2.1", "eth2", 2), "internet"));
  auto status = [&](const std::string& id) { return tool.RouteByID(id).value("health_status", ""); };
  ASSERT_TRUE(testutil::Eventually([&] { return status(first) == "online" && status(second) == "online"; }))
      << tool.Log();
  EXPECT_THAT(Metrics(Kernel(net.router, "default")), ::testing::ElementsAre(1, 2));

  // Gateway 1 loses its uplink: its route is withdrawn, traffic takes gateway 2.
  net.Uplink(net.gw1, false);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Metrics(Kernel(net.router, "default")) == std::vector<std::int64_t>{2}; }, std::chrono::seconds(90)))
      << tool.Log();
  EXPECT_TRUE(
      tool.Logged("[RouteHealth] Route 0.0.0.0/0 via 192.168.1.1 (target 1.1.1.1) Internet DOWN (threshold 5 "
                  "reached) -> Removed from kernel for failover"))
      << tool.Log();
  Value via = HostJSON(net.router, {"ip", "-j", "route", "get", "203.0.113.10"});
  ASSERT_EQ(via.size(), 1U);
  EXPECT_EQ(via[0].value("gateway", ""), "192.168.2.1");
  Exec(net.router, {"ping", "-c", "1", "-W", "2", "203.0.113.10"});

  // Gateway 1's uplink returns while gateway 2 is healthy: its probes, bound
  // to eth1, have no route there while it is withdrawn, yet it comes back,
  // even after its probes' rule went behind the manager's back (the re-check
  // lays it again).
  Exec(net.router, {"ip", "rule", "del", "pref", "32765", "oif", "eth1", "lookup", "4294967040"});
  net.Uplink(net.gw1, true);
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return Metrics(Kernel(net.router, "default")) == std::vector<std::int64_t>{1, 2};
      },
      std::chrono::seconds(60)))
      << tool.Log();
  EXPECT_EQ(status(first), "online");
  EXPECT_EQ(status(second), "online");
  net.Uplink(net.gw1, false);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Metrics(Kernel(net.router, "default")) == std::vector<std::int64_t>{2}; }, std::chrono::seconds(90)))
      << tool.Log();

  // Both uplinks gone: gateway 2 stays as the last resort.
  net.Uplink(net.gw2, false);
  ASSERT_TRUE(testutil::Eventually([&] { return status(second) == "offline"; }, std::chrono::seconds(90)))
      << tool.Log();
  EXPECT_TRUE(
      tool.Logged("[RouteHealth] Route 0.0.0.0/0 via 192.168.2.1 (target 1.1.1.1) failed health check, but "
                  "keeping active as LAST RESORT default route to prevent total internet blackout"))
      << tool.Log();
  EXPECT_THAT(Metrics(Kernel(net.router, "default")), ::testing::ElementsAre(2));

  // Gateway 1's uplink returns: its route is put back and logged as restored.
  net.Uplink(net.gw1, true);
  ASSERT_TRUE(testutil::Eventually([&] { return status(first) == "online"; }, std::chrono::seconds(60))) << tool.Log();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Metrics(Kernel(net.router, "default")) == std::vector<std::int64_t>{1}; }, std::chrono::seconds(60)))
      << tool.Log();
  EXPECT_TRUE(tool.Logged("[RouteHealth] Route 0.0.0.0/0 via 192.168.1.1 (target 1.1.1.1) Internet RESTORED"))
      << tool.Log();
  // The probes' own paths never show: not in the rule listing, not for other traffic.
  for (const auto& rule : tool.Call({"list-rules"})) {
    EXPECT_NE(rule.value("table_id", 0), 4294967040LL) << rule.dump();
  }
  via = HostJSON(net.router, {"ip", "-j", "route", "get", "1.1.1.1"});
  ASSERT_EQ(via.size(), 1U);
  EXPECT_EQ(via[0].value("gateway", ""), "192.168.1.1");
}

TEST_F(RoutingLab, PingChecksAndFallbackTarget) {
  Internet net;
  Exec(net.inet, {"ip", "addr", "del", "8.8.8.8/32", "dev", "lo"});
  Tool tool(net.router);
  // 8.8.8.8 is gone, 1.1.1.1 answers: healthy.
  const std::string dflt =
      tool.Save("save-route", Checked(Route("default", "192.168.1.1", "eth1", 1), "internet", "8.8.8.8"));
  const std::string lan = tool.Save("save-route", Checked(Route("10.0.0.0/8", "192.168.1.1", "eth1"), "ping"));
  std::string first_check;
  ASSERT_TRUE(testutil::Eventually([&] {
    Value r = tool.RouteByID(dflt);
    if (r.value("health_status", "") != "online") {
      return false;
    }
    if (first_check.empty()) {
      first_check = r.value("health_last_check", "");
      return false;
    }
    return r.value("health_last_check", "") != first_check && r.value("health_fail_count", 0) == 0;
  })) << tool.Log();
  ASSERT_TRUE(testutil::Eventually([&] { return tool.RouteByID(lan).value("health_status", "") == "online"; }))
      << tool.Log();

  // The gateway stops answering and loses its uplink: the only route to
  // 10.0.0.0/8 is withdrawn all the same.
  Exec(net.gw1, {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});
  net.Uplink(net.gw1, false);
  ASSERT_TRUE(testutil::Eventually([&] { return Kernel(net.router, "10.0.0.0/8").empty(); }, std::chrono::seconds(90)))
      << tool.Log();
  EXPECT_TRUE(tool.Logged("[RouteHealth] Route 10.0.0.0/8 via 192.168.1.1 (target 192.168.1.1) Internet DOWN"))
      << tool.Log();
  EXPECT_FALSE(tool.RouteByID(lan).value("active", true));
}

TEST_F(RoutingLab, PolicyRulesAndTables) {
  Gateways net;
  Tool tool(net.router);
  ASSERT_TRUE(tool.Call({"save-table", Value{{"name", "isp2"}, {"table_id", 0}}.dump()}).value("success", false));
  // A rule added by hand before, at the preference the stored one will take.
  Exec(net.router, {"ip", "rule", "add", "pref", "1000", "to", "192.0.2.128/25", "lookup", "main"});
  const std::string id = tool.Save(
      "save-rule", Value{{"priority", 1000}, {"src_address", "10.0.0.0/24"}, {"table", "isp2"}, {"comment", "lan"}});
  EXPECT_THAT(id, StartsWith("prule-"));
  // The kernel's rule of a preference and table.
  auto kernel_rule = [&](int pref, const std::string& table = "") {
    for (const auto& r : HostJSON(net.router, {"ip", "-j", "rule", "show"})) {
      if (r.value("priority", -1) == pref && (table.empty() || r.value("table", "") == table)) {
        return r;
      }
    }
    return Value();
  };
  Value k = kernel_rule(1000, "isp2");
  ASSERT_FALSE(k.is_null());
  EXPECT_EQ(k.value("src", ""), "10.0.0.0");
  EXPECT_EQ(k.value("srclen", 0), 24);
  EXPECT_EQ(k.value("table", ""), "isp2");

  // A mark that is no number (ip would refuse it) is refused before ip
  // runs: nothing stored or added.
  const std::size_t kernel_rules = HostJSON(net.router, {"ip", "-j", "rule", "show"}).size();
  Value refused = tool.Call({"save-rule", Value{{"routing_mark", "office"}}.dump()});
  EXPECT_THAT(refused.value("error", ""), StartsWith("invalid routing_mark \"office\""));
  EXPECT_EQ(HostJSON(net.router, {"ip", "-j", "rule", "show"}).size(), kernel_rules);

  // Marks are listed as hex and decimal; a hand-added rule is a system rule.
  ASSERT_TRUE(tool.Call({"save-rule", Value{{"priority", 1100}, {"routing_mark", "0x64 (100)"}}.dump()})
                  .value("success", false));
  Exec(net.router, {"ip", "rule", "add", "pref", "500", "to", "192.0.2.0/24", "lookup", "main"});
  Value rules = tool.Call({"list-rules"});
  std::map<std::string, Value> by_id;
  for (const auto& r : rules) {
    by_id[r.value("id", "")] = r;
  }
  ASSERT_TRUE(by_id.contains(id)) << rules.dump();
  EXPECT_EQ(by_id[id].value("comment", ""), "lan");
  EXPECT_EQ(by_id[id].value("table", ""), "isp2");
  EXPECT_EQ(by_id[id].value("table_id", 0), 100);
  ASSERT_TRUE(by_id.contains("rule-1000-254")) << rules.dump();  // not taken for the stored rule
  EXPECT_TRUE(by_id["rule-1000-254"].value("is_system", false));
  ASSERT_TRUE(by_id.contains("rule-500-254")) << rules.dump();
  EXPECT_TRUE(by_id["rule-500-254"].value("is_system", false));
  EXPECT_EQ(by_id["rule-500-254"].value("dst_address", ""), "192.0.2.0/24");
  for (const char* d : {"rule-0-255", "rule-32766-254", "rule-32767-253"}) {
    ASSERT_TRUE(by_id.contains(d)) << d;
    EXPECT_TRUE(by_id[d].value("is_default", false));
  }
  bool marked = false;
  for (const auto& r : rules) {
    marked = marked || r.value("routing_mark", "") == "0x64 (100)";
  }
  EXPECT_TRUE(marked) << rules.dump();

  // The preference of the health probes' own rules is refused.
  EXPECT_EQ(
      tool.Call({"save-rule", Value{{"priority", 32765}, {"src_address", "10.9.0.0/16"}}.dump()}).value("error", ""),
      "rule preference 32765 is reserved for gateway health checks");
  EXPECT_TRUE(kernel_rule(32765).is_null());

  // Deleting: the stored rule by its id (the hand-added rule of its
  // preference stays), the hand-added ones by their listed ids.
  ASSERT_TRUE(tool.Call({"delete-rule", id}).value("success", false));
  EXPECT_TRUE(kernel_rule(1000, "isp2").is_null());
  EXPECT_EQ(kernel_rule(1000).value("dst", ""), "192.0.2.128");
  ASSERT_TRUE(tool.Call({"delete-rule", "rule-500-254"}).value("success", false));
  EXPECT_TRUE(kernel_rule(500).is_null());
  ASSERT_TRUE(tool.Call({"delete-rule", "rule-1000-254"}).value("success", false));
  EXPECT_TRUE(kernel_rule(1000).is_null());
  EXPECT_FALSE(kernel_rule(32766).is_null());

  // Tables: the three system tables first, then isp2; a duplicate is refused.
  Value tables = tool.Call({"list-tables"});
  ASSERT_EQ(tables.size(), 4U) << tables.dump();
  EXPECT_EQ(tables[3].value("name", ""), "isp2");
  EXPECT_THAT(tool.Call({"save-table", Value{{"name", "isp2"}}.dump()}).value("error", ""),
              HasSubstr("already exists"));
}

TEST_F(RoutingLab, ListingAgainstRealRoutes) {
  Gateways net;
  Tool tool(net.router);
  ASSERT_TRUE(tool.Call({"save-table", Value{{"name", "isp2"}}.dump()}).value("success", false));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"10.50.0.0/16", "via", "192.168.1.1"},
           {"10.51.0.0/16", "via", "192.168.1.1", "proto", "dhcp"},
           {"10.52.0.0/16", "via", "192.168.1.1", "proto", "bird", "metric", "20"},
           {"10.53.0.0/16", "via", "192.168.1.1", "proto", "bird", "metric", "200"},
           {"10.54.0.0/16", "via", "192.168.1.1", "proto", "bird", "metric", "110"},
           {"10.60.0.0/16", "proto", "static", "nexthop", "via", "192.168.1.1", "nexthop", "via", "192.168.2.1"},
           {"10.70.0.0/16", "via", "192.168.2.1", "table", "isp2"}}) {
    std::vector<std::string> add = {"ip", "route", "add"};
    add.insert(add.end(), args.begin(), args.end());
    Exec(net.router, add);
  }
  Value routes = tool.Routes();
  std::map<std::string, Value> by_id;
  for (const auto& r : routes) {
    by_id[r.value("id", "")] = r;
  }
  struct Want {
    const char* id;
    const char* protocol;
    bool connect, dynamic, is_static;
  };
  const Want wants[] = {
      {"kr-254-192.168.1.0_24-eth1", "connected", true, false, false},
      {"kr-254-10.50.0.0_16-192.168.1.1", "boot", false, false, true},
      {"kr-254-10.51.0.0_16-192.168.1.1", "dhcp", false, true, false},
      {"kr-254-10.52.0.0_16-192.168.1.1", "bgp", false, true, false},
      {"kr-254-10.53.0.0_16-192.168.1.1", "ibgp", false, true, false},
      {"kr-254-10.54.0.0_16-192.168.1.1", "ospf", false, true, false},
      {"kr-254-10.60.0.0_16-192.168.1.1", "static", false, false, true},
      {"kr-254-10.60.0.0_16-192.168.2.1", "static", false, false, true},
      {"kr-100-10.70.0.0_16-192.168.2.1", "boot", false, false, true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    ASSERT_TRUE(by_id.contains(w.id)) << routes.dump();
    const Value& r = by_id[w.id];
    EXPECT_EQ(r.value("protocol", ""), w.protocol);
    EXPECT_EQ(r.value("connect", !w.connect), w.connect);
    EXPECT_EQ(r.value("dynamic", !w.dynamic), w.dynamic);
    EXPECT_EQ(r.value("static", !w.is_static), w.is_static);
    EXPECT_TRUE(r.value("active", false));
  }
  EXPECT_TRUE(by_id["kr-254-10.60.0.0_16-192.168.1.1"].value("ecmp", false));
  EXPECT_TRUE(by_id["kr-254-10.60.0.0_16-192.168.2.1"].value("is_multipath", false));
  EXPECT_EQ(by_id["kr-254-10.60.0.0_16-192.168.2.1"].value("interface", ""), "eth2");
  EXPECT_EQ(by_id["kr-100-10.70.0.0_16-192.168.2.1"].value("routing_table", ""), "isp2");
  EXPECT_EQ(by_id["kr-254-10.52.0.0_16-192.168.1.1"].value("distance", 0), 20);

  // One entry per next hop of every IPv4 route the kernel lists, all tables.
  std::size_t hops = 0;
  for (const auto& r : HostJSON(net.router, {"ip", "-j", "-4", "route", "show", "table", "all"})) {
    hops += r.contains("nexthops") ? r["nexthops"].size() : 1;
  }
  EXPECT_EQ(routes.size(), hops);
  // Sorted by table, destination, gateway.
  for (std::size_t i = 1; i < routes.size(); ++i) {
    auto key = [&](std::size_t j) {
      return std::make_tuple(routes[j].value("routing_table", ""), routes[j].value("dst_address", ""),
                             routes[j].value("gateway", ""));
    };
    EXPECT_LE(key(i - 1), key(i)) << i;
  }
}

}  // namespace
}  // namespace quenzo::routing
