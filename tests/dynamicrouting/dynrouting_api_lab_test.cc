// The dynamic routing endpoints of the real norvane-router in lab sandboxes,
// over real HTTP: the daemon in R drives the routing daemon there, and the
// peers P1 and P2 run the routing daemon with configurations written by the
// test. Results are read through the API, the routing daemon's own client,
// `ip -j route` and the static routing manager's route listing.
//
//   R p1 10.0.1.1/24 <-> P1 eth0 10.0.1.2/24   external BGP, TCP-MD5
//   R p2 10.0.2.1/24 <-> P2 eth0 10.0.2.2/24   internal BGP; OSPF with MD5
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "dynamicrouting/lab_peers.h"
#include "dynamicrouting/manager.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dynamicrouting {
namespace {

using lab::ApiClient;
using lab::Json;
using lab::kAdminPassword;
using lab::kApiPort;
using lab::Login;
using lab::WithAdmin;

using core::json::Value;
using lab::Daemon;
using lab::Sandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kRoutingToolPort = 9099;
constexpr const char* kStore = "/etc/norvane-router/routing/dynamic.json";
using labpeers::KernelRoutes;
using labpeers::kBirdConf;
using labpeers::kP1Conf;
using labpeers::kP2Conf;
using labpeers::StartBird;

class DynamicRoutingAPILab : public lab::LabTest {};

// A change that must succeed: 200 with "status" "success", or the record.
#define ASSERT_CHANGED(res) ASSERT_EQ((res).status, 200) << (res).error << (res).body

std::string Birdc(const Sandbox& box, const std::string& command) { return box.Exec({"birdc", command}).output; }

// Whether two birdc answers are the same but for their "HH:MM:SS.mmm" times
// moving by a millisecond or two. BIRD keeps a protocol's or a route's time
// on its monotonic clock and adds the wall clock's offset each time it
// prints it, so the same moment can print a millisecond apart; a restart or
// a route announced again moves it by far more.
::testing::AssertionResult SameBirdAnswer(const std::string& now, const std::string& before) {
  static const std::regex kTime(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d))");
  auto split = [](const std::string& text, std::vector<long>& times) {
    std::string rest;
    auto at = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kTime), end; it != end; ++it) {
      rest.append(at, (*it)[0].first);
      rest += "<time>";
      at = (*it)[0].second;
      times.push_back(((std::stol((*it)[1]) * 60 + std::stol((*it)[2])) * 60 + std::stol((*it)[3])) * 1000 +
                      std::stol((*it)[4]));
    }
    rest.append(at, text.cend());
    return rest;
  };
  std::vector<long> t_now;
  std::vector<long> t_before;
  const bool same_text = split(now, t_now) == split(before, t_before);
  bool close = same_text && t_now.size() == t_before.size();
  for (std::size_t i = 0; close && i < t_now.size(); ++i) {
    close = std::labs(t_now[i] - t_before[i]) <= 2;
  }
  if (close) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "now:\n" << now << "before:\n" << before;
}

const Value* FindBy(const Value& list, const std::string& key, const std::string& value) {
  if (!list.is_array()) {
    return nullptr;
  }
  for (const auto& e : list) {
    if (e.is_object() && e.value(key, "") == value) {
      return &e;
    }
  }
  return nullptr;
}

// The routes of R's merged listing (the static routing manager's, run by
// its lab tool inside R), by destination: what GET /api/routes lists.
Value ListedRoutes(const Sandbox& r) {
  auto res = r.Http("POST", kRoutingToolPort, "/call", R"(["list-routes"])");
  return Json(res);
}

TEST_F(DynamicRoutingAPILab, BGPOSPFAndFiltersOverTheAPI) {
  Sandbox r("dynapi");
  Sandbox p1("dynapip1");
  Sandbox p2("dynapip2");
  ASSERT_TRUE(r.Link("p1", p1, "eth0", "10.0.1.1/24", "10.0.1.2/24").Ok());
  ASSERT_TRUE(r.Link("p2", p2, "eth0", "10.0.2.1/24", "10.0.2.2/24").Ok());
  StartBird(p1, kP1Conf);
  StartBird(p2, kP2Conf);
  Daemon d(r, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort, std::chrono::seconds(30))) << d.Output();
  ApiClient c{r, Login(r, "admin", kAdminPassword)};
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer{r, Login(r, "viewer", "viewer-pass")};

  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/instance",
                      R"({"enabled":true,"as":65001,"router_id":"10.255.0.1","hold_time":180,"keepalive_time":60})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/networks", R"({"network":"198.51.100.0/24"})"));
  ASSERT_CHANGED(
      c.Do("POST", "/api/routing/filters/community-lists", R"({"name":"peers","communities":["65002:100"]})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/filters/as-lists", R"({"name":"origins","range":"65090-65099"})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/filters",
                      R"({"chain":"p1-in","action":"reject","prefix":"0.0.0.0/0","prefix_len":"25-32"})"));
  ASSERT_CHANGED(
      c.Do("POST", "/api/routing/filters",
           R"({"chain":"p1-in","rule":"if (bgp-communities in peers) { set bgp-local-pref 300; accept }"})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/filters",
                      R"({"chain":"p1-in","rule":"if (bgp-as-path in origins) { set bgp-local-pref 150; accept }"})"));
  ASSERT_CHANGED(
      c.Do("POST", "/api/routing/filters", R"({"chain":"p1-in","rule":"if (dst in 172.16.0.0/16) { accept }"})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/peers",
                      R"({"id":"p1","name":"P1 upstream","remote_address":"10.0.1.2","remote_as":65002,)"
                      R"("password":"s3cret","connect":true,"default_originate":true,"in_filter":"p1-in"})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/peers",
                      R"({"id":"p2","name":"P2 internal","remote_address":"10.0.2.2","remote_as":65001,)"
                      R"("connect":true})"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/ospf/templates",
                      R"({"interfaces":"p2","hello_interval":1,"dead_interval":4,"auth":"md5","auth_key":"ospfkey"})"));

  // The peer list: both sessions Established, with prefix counts.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const Value peers = c.Get("/api/routing/bgp/peers");
        const Value* a = FindBy(peers, "id", "p1");
        const Value* b = FindBy(peers, "id", "p2");
        return a != nullptr && b != nullptr && a->value("state", "") == "Established" &&
               b->value("state", "") == "Established" && a->value("prefix_received", 0) == 4 &&
               b->value("prefix_received", 0) == 2;
      },
      std::chrono::seconds(60)))
      << c.Do("GET", "/api/routing/bgp/peers").body << Birdc(r, "show protocols all");
  const Value* p1_listed = nullptr;
  const Value peers = c.Get("/api/routing/bgp/peers");
  p1_listed = FindBy(peers, "id", "p1");
  ASSERT_NE(p1_listed, nullptr);
  EXPECT_GE(p1_listed->value("prefix_sent", 0), 2);  // the announced network and the default route
  EXPECT_EQ(p1_listed->value("password", ""), "s3cret");

  // The kernel: external BGP at metric 20, internal at 200, OSPF at 110,
  // all "proto bird"; the filtered prefix and the announcement blackholes
  // (the default route among them) are not there.
  auto kernel_route = [&](const std::string& dst) -> Value {
    const Value routes = KernelRoutes(r);
    const Value* route = FindBy(routes, "dst", dst);
    return route != nullptr ? *route : Value();
  };
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return !kernel_route("172.16.1.0/24").is_null() && !kernel_route("172.16.2.0/24").is_null() &&
               !kernel_route("172.16.22.0/24").is_null();
      },
      std::chrono::seconds(60)))
      << KernelRoutes(r).dump();
  for (const auto& [dst, metric] : std::vector<std::pair<std::string, int>>{
           {"172.16.1.0/24", 20}, {"172.16.30.0/24", 20}, {"172.16.2.0/24", 200}, {"172.16.22.0/24", 110}}) {
    EXPECT_EQ(kernel_route(dst).value("protocol", ""), "bird") << dst;
    EXPECT_EQ(kernel_route(dst).value("metric", 0), metric) << dst;
  }
  EXPECT_TRUE(kernel_route("172.16.10.0/25").is_null());
  EXPECT_TRUE(kernel_route("default").is_null()) << KernelRoutes(r).dump();
  EXPECT_TRUE(kernel_route("198.51.100.0/24").is_null()) << KernelRoutes(r).dump();
  for (const auto& route : KernelRoutes(r)) {
    EXPECT_NE(route.value("type", ""), "blackhole") << route.dump();
  }

  // The route listing names those metrics "bgp", "ibgp" and "ospf".
  {
    Daemon listing(r,
                   lab::DaemonOptions{.args = {"serve", std::to_string(kRoutingToolPort)}, .binary = ROUTING_LAB_TOOL});
    ASSERT_TRUE(listing.WaitForPort(kRoutingToolPort)) << listing.Output();
    const Value listed = ListedRoutes(r);
    for (const auto& [dst, name] : std::vector<std::pair<std::string, std::string>>{
             {"172.16.1.0/24", "bgp"}, {"172.16.2.0/24", "ibgp"}, {"172.16.22.0/24", "ospf"}}) {
      const Value* route = FindBy(listed, "dst_address", dst);
      ASSERT_NE(route, nullptr) << dst << " in " << listed.dump();
      EXPECT_EQ(route->value("protocol", ""), name) << route->dump();
    }
  }

  // The filter chain as the routing daemon applied it.
  EXPECT_THAT(Birdc(r, "show route all 172.16.1.0/24"), HasSubstr("BGP.local_pref: 300"));
  EXPECT_THAT(Birdc(r, "show route all 172.16.3.0/24"), HasSubstr("BGP.local_pref: 150"));
  EXPECT_THAT(Birdc(r, "show route 172.16.10.0/25"), Not(HasSubstr("172.16.10.0/25")));

  // P1 learns R's network and the default route.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        std::string routes = Birdc(p1, "show route protocol r");
        return routes.find("198.51.100.0/24") != std::string::npos && routes.find("0.0.0.0/0") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << Birdc(p1, "show route");

  // The streamed route listing: the prefix both peers announce gives two
  // entries, one of them best.
  auto routes = c.Do("GET", "/api/routing/bgp/routes");
  ASSERT_EQ(routes.status, 200) << routes.error;
  EXPECT_EQ(routes.Header("Transfer-Encoding").value_or(""), "chunked");
  const Value route_list = Json(routes);
  ASSERT_TRUE(route_list.is_array()) << routes.body;
  std::set<std::string> hops;
  int best = 0;
  for (const auto& e : route_list) {
    if (e.value("prefix", "") == "172.16.20.0/24") {
      hops.insert(e.value("next_hop", ""));
      best += e.value("best", false) ? 1 : 0;
    }
  }
  EXPECT_EQ(hops, (std::set<std::string>{"10.0.1.2", "10.0.2.2"})) << routes.body;
  EXPECT_EQ(best, 1) << routes.body;
  const Value* prepended = FindBy(route_list, "prefix", "172.16.3.0/24");
  ASSERT_NE(prepended, nullptr) << routes.body;
  EXPECT_EQ(prepended->value("path", ""), "65002 65099");

  // OSPF with P2: the neighbour Full, the live interface, R's own LSAs
  // flagged SD, P2's stub network among the OSPF routes.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const Value neighbors = c.Get("/api/routing/ospf/neighbors");
        const Value* n = FindBy(neighbors, "neighbor_id", "10.255.0.3");
        return n != nullptr && n->value("state", "") == "Full";
      },
      std::chrono::seconds(60)))
      << Birdc(r, "show ospf neighbors");
  const Value live = c.Get("/api/routing/ospf/interfaces-live");
  const Value* p2_live = FindBy(live, "interface", "p2");
  ASSERT_NE(p2_live, nullptr) << live.dump();
  EXPECT_EQ(p2_live->value("area", ""), "0.0.0.0");
  const Value lsas = c.Get("/api/routing/ospf/lsa");
  const Value* own = FindBy(lsas, "originator", c.Get("/api/routing/ospf/instance").value("router_id", ""));
  ASSERT_NE(own, nullptr) << lsas.dump();
  EXPECT_EQ(own->value("flags", ""), "SD");
  const Value ospf_routes = c.Get("/api/routing/ospf/routes");
  const Value* stub = FindBy(ospf_routes, "prefix", "172.16.22.0/24");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->value("next_hop", ""), "10.0.2.2");

  const Value summary = c.Get("/api/routing/dynamic/summary");
  EXPECT_EQ(summary.value("bgp_running", false), true) << summary.dump();
  EXPECT_EQ(summary.value("bgp_established_count", 0), 2);
  EXPECT_EQ(summary.value("ospf_adjacent_count", 0), 1);

  // The read role: the same lists without the secrets, and no change.
  for (const char* path : {"/api/routing/bgp/peers", "/api/routing/ospf/templates"}) {
    auto full = c.Do("GET", path);
    auto read = viewer.Do("GET", path);
    ASSERT_EQ(read.status, 200) << path;
    EXPECT_THAT(full.body, HasSubstr(std::string(path).ends_with("peers") ? "\"password\"" : "\"auth_key\""));
    EXPECT_THAT(read.body, Not(HasSubstr("\"password\""))) << path;
    EXPECT_THAT(read.body, Not(HasSubstr("\"auth_key\""))) << path;
  }
  EXPECT_EQ(viewer.Do("POST", "/api/routing/bgp/peers/p1/state", R"({"disabled":true})").status, 403);

  // A value refused below: 400 naming the field; nothing stored, bird.conf
  // and the routing daemon as they were.
  const std::string stored = r.ReadFile(kStore).value_or("<missing>");
  const std::string installed = r.ReadFile(kBirdConf).value_or("<missing>");
  const std::string running = Birdc(r, "show route 198.51.100.0/24");
  const std::string protocols = Birdc(r, "show protocols");
  auto refused = c.Do("POST", "/api/routing/bgp/networks",
                      R"({"network":"203.0.113.0/24 blackhole; route 0.0.0.0/1 via 10.0.1.2; route 0.0.0.0/2"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(Json(refused).value("error", ""), StartsWith("invalid network"));
  EXPECT_EQ(r.ReadFile(kStore).value_or(""), stored);
  EXPECT_EQ(r.ReadFile(kBirdConf).value_or(""), installed);
  EXPECT_THAT(Birdc(r, "show route 0.0.0.0/1"), Not(HasSubstr("0.0.0.0/1")));

  // Changes the routing daemon's parser refuses, or that never reach it:
  // 400 with its message; the store, the installed file and the running
  // protocols as they were, no candidate left, nothing kept.
  struct Refused {
    const char* what;
    const char* path;
    const char* body;
    const char* error;
  };
  const Refused refusals[] = {
      {"a rule the parser refuses", "/api/routing/filters",
       R"({"id":"rf-bad","chain":"c","rule":"if (true) { bogus(); }"})", "bird syntax check failed: "},
      {"a rule with a carriage return", "/api/routing/filters",
       "{\"id\":\"rf-cr\",\"chain\":\"c\",\"rule\":\"accept;\\r\"}",
       "invalid rule: rule text holds a control character"},
      {"a blank OSPF instance (a second one named Default)", "/api/routing/ospf/instances", "{}",
       "bird syntax check failed: "},
  };
  for (const Refused& x : refusals) {
    SCOPED_TRACE(x.what);
    auto answer = c.Do("POST", x.path, x.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_THAT(Json(answer).value("error", ""), StartsWith(x.error));
    EXPECT_EQ(r.ReadFile(kStore).value_or(""), stored);
    EXPECT_EQ(r.ReadFile(kBirdConf).value_or(""), installed);
    EXPECT_FALSE(r.FileExists("/etc/bird/bird.conf.new"));
    EXPECT_TRUE(SameBirdAnswer(Birdc(r, "show protocols"), protocols));
  }
  EXPECT_EQ(FindBy(c.Get("/api/routing/filters"), "id", "rf-bad"), nullptr);
  EXPECT_TRUE(SameBirdAnswer(Birdc(r, "show route 198.51.100.0/24"), running));
  // The next valid change goes through.
  ASSERT_CHANGED(c.Do("POST", "/api/routing/filters", R"({"id":"rf-ok","chain":"c","action":"accept"})"));
  EXPECT_NE(r.ReadFile(kStore).value_or(""), stored);
  ASSERT_CHANGED(c.Do("DELETE", "/api/routing/filters/rf-ok"));

  // Disabling the peer brings its protocol down on both sides.
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/peers/p1/state", R"({"disabled":true})"));
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        const Value now = c.Get("/api/routing/bgp/peers");
        const Value* p = FindBy(now, "id", "p1");
        return p != nullptr && p->value("state", "") == "Down";
      },
      std::chrono::seconds(60)))
      << c.Do("GET", "/api/routing/bgp/peers").body;
  EXPECT_TRUE(
      testutil::Eventually([&] { return Birdc(p1, "show protocols r").find("Established") == std::string::npos; },
                           std::chrono::seconds(60)));
}

TEST_F(DynamicRoutingAPILab, RestartsKeepTheStoreAndStartTheRoutingDaemon) {
  Sandbox r("dynapistore");
  ASSERT_FALSE(r.FileExists(kStore));
  std::optional<Daemon> d;
  d.emplace(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kApiPort, std::chrono::seconds(30))) << d->Output();

  // First start: the defaults written (0600), the routing daemon's file
  // installed (root:bird 0640) and the routing daemon started.
  auto stored = core::json::Decode<DynamicConfig>(r.ReadFile(kStore).value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, DefaultConfig());
  EXPECT_EQ(r.Exec({"stat", "-c", "%a", kStore}).output, "600\n");
  EXPECT_EQ(r.Exec({"stat", "-c", "%U:%G %a", kBirdConf}).output, "root:bird 640\n");
  EXPECT_THAT(r.SystemctlCalls(), testing::Contains("systemctl start bird"));
  ApiClient c{r, Login(r, "admin", kAdminPassword)};
  EXPECT_EQ(c.Get("/api/routing/bgp/instance").value("as", 0), 65001);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Birdc(r, "show status").find("Daemon is up and running") != std::string::npos; },
      std::chrono::seconds(60)));

  // With the routing daemon stopped, a change through the API starts it.
  ASSERT_TRUE(r.Exec({"systemctl", "stop", "bird"}).Ok());
  r.ClearSystemctlCalls();
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/instance", R"({"enabled":true,"as":65001,"router_id":"10.255.0.1"})"));
  EXPECT_THAT(r.SystemctlCalls(), testing::Contains("systemctl start bird"));
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/networks", R"({"id":"n1","network":"198.51.100.0/24"})"));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Birdc(r, "show route 198.51.100.0/24").find("198.51.100.0/24") != std::string::npos; },
      std::chrono::seconds(60)))
      << Birdc(r, "show route");

  // A restart keeps what was stored.
  d->Stop();
  d.emplace(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kApiPort, std::chrono::seconds(30))) << d->Output();
  c = ApiClient::Login(r);
  EXPECT_NE(FindBy(c.Get("/api/routing/bgp/networks"), "id", "n1"), nullptr);

  // A damaged file: the defaults serve, the file stays until the next
  // change, which keeps it aside.
  d->Stop();
  const std::string damaged = "{\"bgp_instance\": {\"as\": 64000,";
  ASSERT_TRUE(r.WriteFile(kStore, damaged, 0600));
  d.emplace(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kApiPort, std::chrono::seconds(30))) << d->Output();
  c = ApiClient::Login(r);
  EXPECT_EQ(c.Get("/api/routing/bgp/instance").value("as", 0), 65001);
  EXPECT_EQ(c.Do("GET", "/api/routing/bgp/networks").body, "[]\n");
  EXPECT_THAT(d->Stderr(), HasSubstr("[DynamicRouting] Config load warning:"));
  EXPECT_EQ(r.ReadFile(kStore).value_or(""), damaged);
  ASSERT_CHANGED(c.Do("POST", "/api/routing/bgp/networks", R"({"network":"203.0.113.0/24"})"));
  EXPECT_THAT(r.ReadFile(kStore).value_or(""), HasSubstr("203.0.113.0/24"));
  EXPECT_EQ(r.Exec({"sh", "-c", "cat /etc/norvane-router/routing/dynamic.json.bad-*"}).output, damaged);
}

}  // namespace
}  // namespace quenzo::dynamicrouting
