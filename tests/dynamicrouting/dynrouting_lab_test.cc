// The dynamic routing area against the real routing daemon in lab
// sandboxes. Each scenario runs twice: over the real norvane-router's API
// (HTTP, with an administrator's session), and over the manager alone,
// which dynrouting_lab_tool runs inside the router's sandbox R (one
// operation per run, each run a fresh start that loads dynamic.json and
// installs and reloads the daemon's configuration). The peers P1 and P2 run
// the same routing daemon with configurations written by the test; results
// are read through the target, the routing daemon's own client, `ip -j
// route` and the static routing manager's route listing.
//
//   R p1 10.0.1.1/24 <-> P1 eth0 10.0.1.2/24   external BGP, TCP-MD5
//   R p2 10.0.2.1/24 <-> P2 eth0 10.0.2.2/24   internal BGP; OSPF with MD5
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dynamicrouting/lab_peers.h"
#include "dynamicrouting/manager.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "lab/targets.h"
#include "testing/wait.h"

namespace quenzo::dynamicrouting {
namespace {

using core::json::Value;
using lab::Answer;
using lab::Kind;
using lab::Op;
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

// The dynamic routing area of R, named by the tool's operations.
class Router {
 public:
  virtual ~Router() = default;
  virtual Answer Call(const Op& op) const = 0;
  // Starts over what is stored: the daemon (signed in), or one run of the
  // tool, which loads and applies as the daemon's start does.
  virtual void Start() = 0;
  // Ends what runs between operations: the daemon; nothing for the tool.
  virtual void Stop() = 0;
  // What the area logged: the daemon's standard error since its start, or
  // the tool's last run's.
  virtual std::string Log() const = 0;
  // The daemon's administrator session; null for the tool.
  virtual const lab::ApiClient* api() const { return nullptr; }
};

const lab::ApiRequests& Requests() {
  using lab::BodyArg;
  static const lab::ApiRequests table = {
      {"summary", {"GET", "/api/routing/dynamic/summary", nullptr}},
      {"get-bgp-instance", {"GET", "/api/routing/bgp/instance", nullptr}},
      {"update-bgp-instance", {"POST", "/api/routing/bgp/instance", BodyArg(1)}},
      {"list-peers", {"GET", "/api/routing/bgp/peers", nullptr}},
      {"save-peer", {"POST", "/api/routing/bgp/peers", BodyArg(1)}},
      {"set-peer-state", {"POST", "/api/routing/bgp/peers/{1}/state", lab::Flag("disabled", 2)}},
      {"list-networks", {"GET", "/api/routing/bgp/networks", nullptr}},
      {"save-network", {"POST", "/api/routing/bgp/networks", BodyArg(1)}},
      {"bgp-routes", {"GET", "/api/routing/bgp/routes", nullptr}},
      {"save-ospf-instance", {"POST", "/api/routing/ospf/instances", BodyArg(1)}},
      {"list-templates", {"GET", "/api/routing/ospf/templates", nullptr}},
      {"save-template", {"POST", "/api/routing/ospf/templates", BodyArg(1)}},
      {"ospf-interfaces", {"GET", "/api/routing/ospf/interfaces-live", nullptr}},
      {"ospf-neighbors", {"GET", "/api/routing/ospf/neighbors", nullptr}},
      {"ospf-lsa", {"GET", "/api/routing/ospf/lsa", nullptr}},
      {"ospf-routes", {"GET", "/api/routing/ospf/routes", nullptr}},
      {"list-filters", {"GET", "/api/routing/filters", nullptr}},
      {"save-filter", {"POST", "/api/routing/filters", BodyArg(1)}},
      {"delete-filter", {"DELETE", "/api/routing/filters/{1}", nullptr}},
      {"save-community-list", {"POST", "/api/routing/filters/community-lists", BodyArg(1)}},
      {"save-as-list", {"POST", "/api/routing/filters/as-lists", BodyArg(1)}},
  };
  return table;
}

class DaemonRouter final : public Router {
 public:
  explicit DaemonRouter(Sandbox& box) : box_(box) {}

  Answer Call(const Op& op) const override { return lab::CallApi(daemon_->api(), Requests(), op); }
  void Start() override {
    daemon_.reset();
    daemon_.emplace(box_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->daemon().Output();
  }
  void Stop() override { daemon_->daemon().Stop(); }
  std::string Log() const override { return daemon_->daemon().Stderr(); }
  const lab::ApiClient* api() const override { return &daemon_->api(); }

 private:
  Sandbox& box_;
  std::optional<lab::SignedInDaemon> daemon_;
};

class ToolRouter final : public Router {
 public:
  explicit ToolRouter(Sandbox& box) : box_(box) {}

  Answer Call(const Op& op) const override {
    Op argv{DYNROUTING_LAB_TOOL};
    argv.insert(argv.end(), op.begin(), op.end());
    Answer a = lab::RunTool(box_, argv);
    log_ = a.log;
    return a;
  }
  void Start() override { ASSERT_DONE(Call({"sync"})); }
  void Stop() override {}
  std::string Log() const override { return log_; }

 private:
  Sandbox& box_;
  mutable std::string log_;
};

class DynamicRoutingLab : public lab::LabTest, public ::testing::WithParamInterface<Kind> {
 protected:
  bool daemon() const { return GetParam() == Kind::kDaemon; }
  std::unique_ptr<Router> Make(Sandbox& box) const {
    if (daemon()) {
      return std::make_unique<DaemonRouter>(box);
    }
    return std::make_unique<ToolRouter>(box);
  }
};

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

// A TCP-MD5 counter of the sandbox's network stack (/proc/net/netstat).
long MD5Failures(const Sandbox& box) {
  auto text = box.ReadFile("/proc/net/netstat").value_or("");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("TcpExt:") || !lines[i + 1].starts_with("TcpExt:")) {
      continue;
    }
    std::istringstream names(lines[i]);
    std::istringstream values(lines[i + 1]);
    std::string n;
    std::string v;
    while (names >> n && values >> v) {
      if (n == "TCPMD5Failure") {
        return std::stol(v);
      }
    }
  }
  return -1;
}

std::string PeerState(const Router& r, const std::string& id) {
  auto peers = r.Call({"list-peers"});
  const Value* p = FindBy(peers.json, "id", id);
  return p != nullptr ? p->value("state", "") : "<" + peers.raw + ">";
}

// The routes of R's merged listing (the static routing manager's, run by
// its lab tool inside R), by destination: what GET /api/routes lists.
Value ListedRoutes(const Sandbox& r) {
  return lab::Json(r.Http("POST", kRoutingToolPort, "/call", R"(["list-routes"])"));
}

TEST_P(DynamicRoutingLab, BGPOSPFAndFiltersWithTwoPeers) {
  Sandbox r("dynr");
  Sandbox p1("dynp1");
  Sandbox p2("dynp2");
  ASSERT_TRUE(r.Link("p1", p1, "eth0", "10.0.1.1/24", "10.0.1.2/24").Ok());
  ASSERT_TRUE(r.Link("p2", p2, "eth0", "10.0.2.1/24", "10.0.2.2/24").Ok());
  StartBird(p1, kP1Conf);
  StartBird(p2, kP2Conf);
  auto router = Make(r);
  ASSERT_NO_FATAL_FAILURE(router->Start());
  std::optional<lab::ApiClient> viewer;
  if (daemon()) {
    ASSERT_EQ(router->api()
                  ->Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})")
                  .status,
              201);
    viewer.emplace(r, lab::Login(r, "viewer", "viewer-pass"));
  }

  ASSERT_DONE(router->Call({"update-bgp-instance", R"({"enabled":true,"as":65001,"router_id":"10.255.0.1",)"
                                                   R"("hold_time":180,"keepalive_time":60})"}));
  ASSERT_DONE(router->Call({"save-network", R"({"network":"198.51.100.0/24"})"}));
  ASSERT_DONE(router->Call({"save-community-list", R"({"name":"peers","communities":["65002:100"]})"}));
  ASSERT_DONE(router->Call({"save-as-list", R"({"name":"origins","range":"65090-65099"})"}));
  ASSERT_DONE(router->Call({"save-filter", R"({"chain":"p1-in","action":"reject","prefix":"0.0.0.0/0",)"
                                           R"("prefix_len":"25-32"})"}));
  ASSERT_DONE(router->Call({"save-filter", R"({"chain":"p1-in","rule":"if (bgp-communities in peers) )"
                                           R"({ set bgp-local-pref 300; accept }"})"}));
  ASSERT_DONE(router->Call({"save-filter", R"({"chain":"p1-in","rule":"if (bgp-as-path in origins) )"
                                           R"({ set bgp-local-pref 150; accept }"})"}));
  ASSERT_DONE(router->Call({"save-filter", R"({"chain":"p1-in","rule":"if (dst in 172.16.0.0/16) { accept }"})"}));
  ASSERT_DONE(router->Call({"save-peer", R"({"id":"p1","name":"P1 upstream","remote_address":"10.0.1.2",)"
                                         R"("remote_as":65002,"password":"s3cret","connect":true,)"
                                         R"("default_originate":true,"in_filter":"p1-in"})"}));
  ASSERT_DONE(router->Call({"save-peer", R"({"id":"p2","name":"P2 internal","remote_address":"10.0.2.2",)"
                                         R"("remote_as":65001,"connect":true})"}));
  ASSERT_DONE(router->Call({"save-template", R"({"interfaces":"p2","hello_interval":1,"dead_interval":4,)"
                                             R"("auth":"md5","auth_key":"ospfkey"})"}));

  // The peer list: both sessions Established, with prefix counts.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const Value peers = router->Call({"list-peers"}).json;
        const Value* a = FindBy(peers, "id", "p1");
        const Value* b = FindBy(peers, "id", "p2");
        return a != nullptr && b != nullptr && a->value("state", "") == "Established" &&
               b->value("state", "") == "Established" && a->value("prefix_received", 0) == 4 &&
               b->value("prefix_received", 0) == 2;
      },
      std::chrono::seconds(60)))
      << router->Call({"list-peers"}).raw << Birdc(r, "show protocols all");
  const Value peer_list = router->Call({"list-peers"}).json;
  const Value* listed = FindBy(peer_list, "id", "p1");
  ASSERT_NE(listed, nullptr);
  EXPECT_GE(listed->value("prefix_sent", 0), 2);  // the announced network and the default route
  EXPECT_FALSE(listed->value("uptime", "").empty());
  EXPECT_EQ(listed->value("password", ""), "s3cret");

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
    lab::Daemon listing(
        r, lab::DaemonOptions{.args = {"serve", std::to_string(kRoutingToolPort)}, .binary = ROUTING_LAB_TOOL});
    ASSERT_TRUE(listing.WaitForPort(kRoutingToolPort)) << listing.Output();
    const Value routes = ListedRoutes(r);
    for (const auto& [dst, name] : std::vector<std::pair<std::string, std::string>>{
             {"172.16.1.0/24", "bgp"}, {"172.16.2.0/24", "ibgp"}, {"172.16.22.0/24", "ospf"}}) {
      const Value* route = FindBy(routes, "dst_address", dst);
      ASSERT_NE(route, nullptr) << dst << " in " << routes.dump();
      EXPECT_EQ(route->value("protocol", ""), name) << route->dump();
    }
  }

  // The filter chain as the routing daemon applied it.
  std::string all = Birdc(r, "show route all 172.16.1.0/24");
  EXPECT_THAT(all, HasSubstr("BGP.local_pref: 300")) << all;
  all = Birdc(r, "show route all 172.16.3.0/24");
  EXPECT_THAT(all, HasSubstr("BGP.local_pref: 150")) << all;
  EXPECT_THAT(Birdc(r, "show route 172.16.10.0/25"), Not(HasSubstr("172.16.10.0/25")));

  // P1 learns R's network and the default route.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        std::string routes = Birdc(p1, "show route protocol r");
        return routes.find("198.51.100.0/24") != std::string::npos && routes.find("0.0.0.0/0") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << Birdc(p1, "show route");

  // The route read-back (streamed by the daemon): the prefix that both
  // peers announce gives two entries, one of them best.
  Answer routes = router->Call({"bgp-routes"});
  ASSERT_DONE(routes);
  if (routes.http) {
    EXPECT_EQ(routes.http->Header("Transfer-Encoding").value_or(""), "chunked");
  }
  ASSERT_TRUE(routes.json.is_array()) << routes.raw;
  std::set<std::string> hops;
  int best = 0;
  for (const auto& e : routes.json) {
    if (e.value("prefix", "") == "172.16.20.0/24") {
      hops.insert(e.value("next_hop", ""));
      best += e.value("best", false) ? 1 : 0;
    }
  }
  EXPECT_EQ(hops, (std::set<std::string>{"10.0.1.2", "10.0.2.2"})) << routes.raw;
  EXPECT_EQ(best, 1) << routes.raw;
  const Value* origin = FindBy(routes.json, "prefix", "172.16.3.0/24");
  ASSERT_NE(origin, nullptr) << routes.raw;
  EXPECT_EQ(origin->value("path", ""), "65002 65099");

  // OSPF with P2: the neighbour Full, the live interface, R's own LSAs
  // flagged SD and P2's D, P2's stub network among the OSPF routes.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const Value nbrs = router->Call({"ospf-neighbors"}).json;
        const Value* n = FindBy(nbrs, "neighbor_id", "10.255.0.3");
        return n != nullptr && n->value("state", "") == "Full";
      },
      std::chrono::seconds(60)))
      << Birdc(r, "show ospf neighbors");
  // P2 learns nothing over OSPF that R keeps for BGP: neither the announced
  // network nor the default route sent to P1 (both static blackholes of R).
  // Once the adjacency is Full on P2's side, its database holds every LSA
  // R originates, external ones included.
  ASSERT_TRUE(testutil::Eventually([&] { return Birdc(p2, "show ospf neighbors").find("Full") != std::string::npos; },
                                   std::chrono::seconds(60)))
      << Birdc(p2, "show ospf neighbors");
  const std::string p2_lsas = Birdc(p2, "show ospf lsadb");
  EXPECT_THAT(p2_lsas, Not(HasSubstr(" 0005 "))) << p2_lsas;
  const std::string p2_ospf = Birdc(p2, "show route protocol o");
  EXPECT_THAT(p2_ospf, Not(HasSubstr("198.51.100.0/24"))) << p2_ospf;
  EXPECT_THAT(p2_ospf, Not(HasSubstr("0.0.0.0/0"))) << p2_ospf;
  const Value live_list = router->Call({"ospf-interfaces"}).json;
  const Value* live = FindBy(live_list, "interface", "p2");
  ASSERT_NE(live, nullptr) << live_list.dump();
  EXPECT_EQ(live->value("area", ""), "0.0.0.0");
  EXPECT_EQ(live->value("address", ""), "10.0.2.0/24");
  Answer lsas = router->Call({"ospf-lsa"});
  // The router id in use (derived from the router's own addresses where none
  // was chosen) is the one its own entries carry, also as the daemon's OSPF
  // instance shows it.
  const std::string own_id = router->Call({"get-bgp-instance"}).json.value("router_id", "");
  ASSERT_FALSE(own_id.empty());
  if (daemon()) {
    EXPECT_EQ(router->api()->Get("/api/routing/ospf/instance").value("router_id", ""), own_id);
  }
  const Value* own = FindBy(lsas.json, "originator", own_id);
  ASSERT_NE(own, nullptr) << lsas.raw;
  EXPECT_EQ(own->value("flags", ""), "SD");
  const Value* theirs = FindBy(lsas.json, "originator", "10.255.0.3");
  ASSERT_NE(theirs, nullptr) << lsas.raw;
  EXPECT_EQ(theirs->value("flags", ""), "D");
  const Value ospf_routes = router->Call({"ospf-routes"}).json;
  const Value* stub = FindBy(ospf_routes, "prefix", "172.16.22.0/24");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->value("next_hop", ""), "10.0.2.2");
  EXPECT_EQ(stub->value("interface", ""), "p2");

  const Value summary = router->Call({"summary"}).json;
  EXPECT_EQ(summary.value("bgp_running", false), true) << summary.dump();
  EXPECT_EQ(summary.value("bgp_established_count", 0), 2);
  EXPECT_EQ(summary.value("ospf_neighbor_count", 0), 1);
  EXPECT_EQ(summary.value("ospf_adjacent_count", 0), 1);

  // The read role: the same lists without the secrets, and no change.
  if (daemon()) {
    for (const char* path : {"/api/routing/bgp/peers", "/api/routing/ospf/templates"}) {
      auto full = router->api()->Do("GET", path);
      auto read = viewer->Do("GET", path);
      ASSERT_EQ(read.status, 200) << path;
      EXPECT_THAT(full.body, HasSubstr(std::string(path).ends_with("peers") ? "\"password\"" : "\"auth_key\""));
      EXPECT_THAT(read.body, Not(HasSubstr("\"password\""))) << path;
      EXPECT_THAT(read.body, Not(HasSubstr("\"auth_key\""))) << path;
    }
    EXPECT_EQ(viewer->Do("POST", "/api/routing/bgp/peers/p1/state", R"({"disabled":true})").status, 403);
  }

  // A value refused below: nothing stored, bird.conf and the routing daemon
  // as they were.
  const std::string stored = r.ReadFile(kStore).value_or("<missing>");
  const std::string installed = r.ReadFile(kBirdConf).value_or("<missing>");
  const std::string running = Birdc(r, "show route 198.51.100.0/24");
  const std::string protocols = Birdc(r, "show protocols");
  Answer refused = router->Call(
      {"save-network", R"({"network":"203.0.113.0/24 blackhole; route 0.0.0.0/1 via 10.0.1.2; route 0.0.0.0/2"})"});
  EXPECT_TRUE(refused.refused) << refused.raw;
  if (refused.http) {
    EXPECT_EQ(refused.http->status, 400);
  }
  EXPECT_THAT(refused.Message(), StartsWith("invalid network"));
  EXPECT_EQ(r.ReadFile(kStore).value_or(""), stored);
  EXPECT_EQ(r.ReadFile(kBirdConf).value_or(""), installed);
  EXPECT_THAT(Birdc(r, "show route 0.0.0.0/1"), Not(HasSubstr("0.0.0.0/1")));

  // Changes the routing daemon's parser refuses, or that never reach it:
  // its message (400 from the daemon); the store, the installed file and
  // the running protocols as they were, no candidate left, nothing kept.
  struct Refused {
    const char* what;
    Op op;
    const char* error;
  };
  const Refused refusals[] = {
      {"a rule the parser refuses",
       {"save-filter", R"({"id":"rf-bad","chain":"c","rule":"if (true) { bogus(); }"})"},
       "bird syntax check failed: "},
      {"a rule with a carriage return",
       {"save-filter", "{\"id\":\"rf-cr\",\"chain\":\"c\",\"rule\":\"accept;\\r\"}"},
       "invalid rule: rule text holds a control character"},
      {"a blank OSPF instance (a second one named Default)",
       {"save-ospf-instance", "{}"},
       "bird syntax check failed: "},
  };
  for (const Refused& x : refusals) {
    SCOPED_TRACE(x.what);
    Answer answer = router->Call(x.op);
    EXPECT_TRUE(answer.refused) << answer.raw;
    if (answer.http) {
      EXPECT_EQ(answer.http->status, 400) << answer.body;
    }
    EXPECT_THAT(answer.Message(), StartsWith(x.error));
    if (std::string(x.error).starts_with("bird syntax")) {
      EXPECT_THAT(answer.Message(), HasSubstr("/etc/bird/bird.conf.new:"));
    }
    EXPECT_EQ(r.ReadFile(kStore).value_or(""), stored);
    EXPECT_EQ(r.ReadFile(kBirdConf).value_or(""), installed);
    EXPECT_FALSE(r.FileExists("/etc/bird/bird.conf.new"));
    EXPECT_TRUE(SameBirdAnswer(Birdc(r, "show protocols"), protocols));
  }
  EXPECT_EQ(FindBy(router->Call({"list-filters"}).json, "id", "rf-bad"), nullptr);
  EXPECT_THAT(r.ReadFile(kBirdConf).value_or(""), Not(HasSubstr("bogus")));
  EXPECT_TRUE(SameBirdAnswer(Birdc(r, "show route 198.51.100.0/24"), running));
  // The next valid change goes through.
  ASSERT_DONE(router->Call({"save-filter", R"({"id":"rf-ok","chain":"c","action":"accept"})"}));
  EXPECT_NE(r.ReadFile(kStore).value_or(""), stored);
  ASSERT_DONE(router->Call({"delete-filter", "rf-ok"}));

  // A wrong TCP-MD5 password: connection attempts are dropped and the
  // session stays down; the right one brings it back.
  const long failures = MD5Failures(p1) + MD5Failures(r);
  ASSERT_DONE(router->Call({"save-peer", R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002,)"
                                         R"("password":"wrong","connect":true,"in_filter":"p1-in"})"}));
  ASSERT_TRUE(
      testutil::Eventually([&] { return MD5Failures(p1) + MD5Failures(r) > failures; }, std::chrono::seconds(60)));
  EXPECT_NE(PeerState(*router, "p1"), "Established");
  ASSERT_DONE(router->Call({"save-peer", R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002,)"
                                         R"("password":"s3cret","connect":true,"in_filter":"p1-in"})"}));
  ASSERT_TRUE(testutil::Eventually([&] { return PeerState(*router, "p1") == "Established"; }, std::chrono::seconds(60)))
      << Birdc(r, "show protocols all");

  // Disabling the peer brings its protocol down on both sides.
  ASSERT_DONE(router->Call({"set-peer-state", "p1", "1"}));
  ASSERT_TRUE(testutil::Eventually([&] { return PeerState(*router, "p1") == "Down"; }, std::chrono::seconds(60)))
      << router->Call({"list-peers"}).raw;
  EXPECT_THAT(Birdc(r, "show protocols bgp_p1_0"), HasSubstr(" down "));
  EXPECT_TRUE(
      testutil::Eventually([&] { return Birdc(p1, "show protocols r").find("Established") == std::string::npos; },
                           std::chrono::seconds(60)));
}

TEST_P(DynamicRoutingLab, FirstStartRestartsAndDamagedFile) {
  Sandbox r("dynstore");
  ASSERT_FALSE(r.FileExists(kStore));
  auto router = Make(r);

  // First start: the defaults written (0600), the routing daemon's file
  // installed (root:bird 0640) and the routing daemon started.
  ASSERT_NO_FATAL_FAILURE(router->Start());
  auto stored = core::json::Decode<DynamicConfig>(r.ReadFile(kStore).value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, DefaultConfig());
  EXPECT_EQ(r.Exec({"stat", "-c", "%a", kStore}).output, "600\n");
  EXPECT_EQ(r.Exec({"stat", "-c", "%U:%G %a", kBirdConf}).output, "root:bird 640\n");
  EXPECT_THAT(r.ReadFile(kBirdConf).value_or(""), HasSubstr("protocol ospf v2 ospf_Default {"));
  EXPECT_THAT(r.SystemctlCalls(), testing::Contains("systemctl start bird"));
  EXPECT_EQ(router->Call({"get-bgp-instance"}).json.value("as", 0), 65001);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Birdc(r, "show status").find("Daemon is up and running") != std::string::npos; },
      std::chrono::seconds(60)));

  // With the routing daemon stopped, a change starts it.
  ASSERT_TRUE(r.Exec({"systemctl", "stop", "bird"}).Ok());
  ASSERT_FALSE(r.Exec({"birdc", "show status"}).Ok());
  r.ClearSystemctlCalls();
  ASSERT_DONE(
      router->Call({"update-bgp-instance", R"({"enabled":true,"as":65001,"router_id":"10.255.0.1","hold_time":180})"}));
  EXPECT_THAT(r.SystemctlCalls(), testing::Contains("systemctl start bird"));
  ASSERT_DONE(router->Call({"save-network", R"({"id":"n1","network":"198.51.100.0/24"})"}));
  EXPECT_THAT(Birdc(r, "show status"), HasSubstr("Daemon is up and running"));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Birdc(r, "show route 198.51.100.0/24").find("198.51.100.0/24") != std::string::npos; },
      std::chrono::seconds(60)))
      << Birdc(r, "show route");

  // A restart keeps what was stored.
  router->Stop();
  ASSERT_NO_FATAL_FAILURE(router->Start());
  EXPECT_NE(FindBy(router->Call({"list-networks"}).json, "id", "n1"), nullptr);

  // A damaged file: the defaults serve, the file stays until the next
  // change, which keeps it aside.
  router->Stop();
  const std::string damaged = "{\"bgp_instance\": {\"as\": 64000,";
  ASSERT_TRUE(r.WriteFile(kStore, damaged, 0600));
  ASSERT_NO_FATAL_FAILURE(router->Start());
  Answer inst = router->Call({"get-bgp-instance"});
  ASSERT_DONE(inst);
  EXPECT_EQ(inst.json.value("as", 0), 65001);  // the defaults serve
  EXPECT_EQ(router->Call({"list-networks"}).body, "[]\n");
  EXPECT_THAT(router->Log(), HasSubstr("[DynamicRouting] Config load warning:"));
  EXPECT_EQ(r.ReadFile(kStore).value_or(""), damaged);  // untouched until a change
  ASSERT_DONE(router->Call({"save-network", R"({"network":"203.0.113.0/24"})"}));
  EXPECT_THAT(r.ReadFile(kStore).value_or(""), HasSubstr("203.0.113.0/24"));
  EXPECT_EQ(r.Exec({"sh", "-c", "cat /etc/norvane-router/routing/dynamic.json.bad-*"}).output, damaged);
}

INSTANTIATE_TEST_SUITE_P(Through, DynamicRoutingLab, lab::Targets(), lab::TargetName);

// The router id that the daemon derives (none chosen) is the one BIRD runs
// with, in bird.conf, in `birdc show status` and in what the API shows:
// an address added below it changes nothing, even at an unrelated change;
// when its address goes, BIRD gets the next one at once.
class DynamicRoutingDaemonLab : public lab::LabTest {};

TEST_F(DynamicRoutingDaemonLab, TheDerivedRouterIDIsTheOneInUse) {
  Sandbox r("dynrid");
  Sandbox peer("dynridp");
  ASSERT_TRUE(r.Link("eth0", peer, "eth0", "10.20.0.5/24", "10.20.0.9/24").Ok());
  lab::SignedInDaemon router(r);
  ASSERT_TRUE(router.ready()) << router.daemon().Output();
  auto first = [](const std::string& text, const char* pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "<" + text + ">";
  };
  auto in_file = [&] { return first(r.ReadFile(kBirdConf).value_or(""), R"(\nrouter id (\S+);)"); };
  auto in_bird = [&] { return first(Birdc(r, "show status"), R"(Router ID is (\S+))"); };
  auto shown = [&] {
    return std::vector<std::string>{router.Get("/api/routing/ospf/instance").value("router_id", ""),
                                    router.Get("/api/routing/bgp/instance").value("router_id", ""),
                                    router.Get("/api/routing/ospf/instances")[0].value("router_id", "")};
  };
  auto all = [](const std::string& id) { return std::vector<std::string>{id, id, id}; };
  ASSERT_TRUE(testutil::Eventually([&] { return in_bird() == "10.20.0.5"; }, std::chrono::seconds(60))) << in_bird();
  EXPECT_EQ(in_file(), "10.20.0.5");
  EXPECT_EQ(shown(), all("10.20.0.5"));

  // A lower address, then a change that rewrites bird.conf.
  ASSERT_TRUE(r.Exec({"ip", "addr", "add", "10.19.0.1/24", "dev", "eth0"}).Ok());
  ASSERT_EQ(router.Do("POST", "/api/routing/ospf/templates", R"({"interfaces":"eth0"})").status, 200);
  ASSERT_THAT(r.ReadFile(kBirdConf).value_or(""), HasSubstr("interface \"eth0\""));
  EXPECT_EQ(in_file(), "10.20.0.5");
  EXPECT_EQ(in_bird(), "10.20.0.5");
  EXPECT_EQ(shown(), all("10.20.0.5"));

  // The address it came from goes: the next one, at once and everywhere.
  ASSERT_TRUE(r.Exec({"ip", "addr", "del", "10.20.0.5/24", "dev", "eth0"}).Ok());
  EXPECT_TRUE(testutil::Eventually([&] { return in_bird() == "10.19.0.1"; }, std::chrono::seconds(30))) << in_bird();
  EXPECT_EQ(in_file(), "10.19.0.1");
  EXPECT_EQ(shown(), all("10.19.0.1"));
  EXPECT_THAT(
      router.daemon().Stderr(),
      HasSubstr("[DynamicRouting] Router id 10.20.0.5 is no longer the router's: BIRD now runs with 10.19.0.1"));
}

// A control socket that accepts and never answers: with a short time-out
// the listing comes back (the peer Idle) and a change whose reload gets no
// answer is refused. The command time-out is the tool's to set.
class DynamicRoutingToolLab : public lab::LabTest {};

TEST_F(DynamicRoutingToolLab, SilentControlSocket) {
  Sandbox r("dynsilent");
  ToolRouter router(r);
  ASSERT_NO_FATAL_FAILURE(router.Start());
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Birdc(r, "show status").find("Daemon is up and running") != std::string::npos; },
      std::chrono::seconds(60)));
  ASSERT_DONE(
      router.Call({"update-bgp-instance", R"({"enabled":true,"as":65001,"router_id":"10.255.0.1","hold_time":180})"}));
  ASSERT_DONE(router.Call({"save-peer", R"({"id":"far","remote_address":"10.9.9.9","remote_as":65009})"}));

  // A control socket that accepts and never answers: with a short time-out
  // the listing comes back (the peer Idle) and a change whose reload gets no
  // answer is refused: bird.conf and the records stay as they were. The
  // daemon keeps running, so its service is left alone.
  ASSERT_TRUE(r.Exec({"mv", "/run/bird/bird.ctl", "/run/bird/bird.ctl.real"}).Ok());
  {
    lab::Daemon silent(
        r, lab::DaemonOptions{.args = {"silent-socket", "/run/bird/bird.ctl"}, .binary = DYNROUTING_LAB_TOOL});
    ASSERT_TRUE(silent.WaitForOutput("listening on")) << silent.Output();
    auto start = std::chrono::steady_clock::now();
    Answer peers = router.Call({"--timeout-ms", "1500", "list-peers"});
    ASSERT_DONE(peers);
    const Value* far = FindBy(peers.json, "id", "far");
    ASSERT_NE(far, nullptr) << peers.raw;
    EXPECT_EQ(far->value("state", ""), "Idle");
    const std::string before = r.ReadFile(kBirdConf).value_or("<missing>");
    Answer change = router.Call({"--timeout-ms", "1500", "save-network", R"({"network":"203.0.113.0/24"})"});
    EXPECT_EQ(change.exit, 1) << change.raw;
    EXPECT_THAT(change.Message(), StartsWith("birdc configure failed: "));
    EXPECT_THAT(change.Message(), HasSubstr("timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.ReadFile(kBirdConf).value_or("<missing>"), before);
    EXPECT_THAT(router.Call({"list-networks"}).body, Not(HasSubstr("203.0.113.0/24")));
  }
  ASSERT_TRUE(r.Exec({"mv", "/run/bird/bird.ctl.real", "/run/bird/bird.ctl"}).Ok());
  EXPECT_THAT(Birdc(r, "show status"), HasSubstr("Daemon is up and running"));
}

}  // namespace
}  // namespace quenzo::dynamicrouting
