// The dynamic routing manager against the real routing daemon in lab
// sandboxes. dynrouting_lab_tool runs the manager inside the router's
// sandbox R (one operation per run, each run a fresh start that loads
// dynamic.json and installs and reloads the daemon's configuration); the
// peers P1 and P2 run the same daemon with configurations written by the
// test; results are read with the daemon's own client and `ip -j route`.
//
//   R p1 10.0.1.1/24 <-> P1 eth0 10.0.1.2/24   external BGP, TCP-MD5
//   R p2 10.0.2.1/24 <-> P2 eth0 10.0.2.2/24   internal BGP; OSPF with MD5
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dynamicrouting/lab_peers.h"
#include "dynamicrouting/manager.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dynamicrouting {
namespace {

using core::json::Value;
using lab::Sandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kStore = "/etc/norvane-router/routing/dynamic.json";
using labpeers::KernelRoutes;
using labpeers::kBirdConf;
using labpeers::kP1Conf;
using labpeers::kP2Conf;
using labpeers::StartBird;

class DynamicRoutingLab : public lab::LabTest {};

struct ToolResult {
  int exit = -1;
  Value json;
  std::string raw;      // standard output and standard error
  std::string stderr_;  // the manager's log lines
};

ToolResult Tool(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), DYNROUTING_LAB_TOOL);
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec(args, opts);
  ToolResult out;
  out.exit = r.exit;
  out.raw = r.output + r.error;
  out.stderr_ = r.error;
  if (auto v = core::json::Parse(r.output)) {
    out.json = *v;
  }
  return out;
}

#define ASSERT_TOOL_OK(res) ASSERT_EQ((res).exit, 0) << (res).raw

std::string Birdc(const Sandbox& box, const std::string& command) {
  auto r = box.Exec({"birdc", command});
  return r.output;
}

const Value* FindBy(const Value& list, const std::string& key, const std::string& value) {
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

std::string PeerState(const Sandbox& r, const std::string& id) {
  auto peers = Tool(r, {"list-peers"});
  const Value* p = FindBy(peers.json, "id", id);
  return p != nullptr ? p->value("state", "") : "<" + peers.raw + ">";
}

TEST_F(DynamicRoutingLab, BGPOSPFAndFiltersWithTwoPeers) {
  Sandbox r("dynr");
  Sandbox p1("dynp1");
  Sandbox p2("dynp2");
  ASSERT_TRUE(r.Link("p1", p1, "eth0", "10.0.1.1/24", "10.0.1.2/24").Ok());
  ASSERT_TRUE(r.Link("p2", p2, "eth0", "10.0.2.1/24", "10.0.2.2/24").Ok());
  StartBird(p1, kP1Conf);
  StartBird(p2, kP2Conf);

  ASSERT_TOOL_OK(Tool(r, {"update-bgp-instance", R"({"enabled":true,"as":65001,"router_id":"10.255.0.1",)"
                                                 R"("hold_time":180,"keepalive_time":60})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-network", R"({"network":"198.51.100.0/24"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-community-list", R"({"name":"peers","communities":["65002:100"]})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-as-list", R"({"name":"origins","range":"65090-65099"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-filter", R"({"chain":"p1-in","action":"reject","prefix":"0.0.0.0/0",)"
                                         R"("prefix_len":"25-32"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-filter", R"({"chain":"p1-in","rule":"if (bgp-communities in peers) )"
                                         R"({ set bgp-local-pref 300; accept }"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-filter", R"({"chain":"p1-in","rule":"if (bgp-as-path in origins) )"
                                         R"({ set bgp-local-pref 150; accept }"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-filter", R"({"chain":"p1-in","rule":"if (dst in 172.16.0.0/16) { accept }"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-peer", R"({"id":"p1","name":"P1 upstream","remote_address":"10.0.1.2",)"
                                       R"("remote_as":65002,"password":"s3cret","connect":true,)"
                                       R"("default_originate":true,"in_filter":"p1-in"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-peer", R"({"id":"p2","name":"P2 internal","remote_address":"10.0.2.2",)"
                                       R"("remote_as":65001,"connect":true})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-template", R"({"interfaces":"p2","hello_interval":1,"dead_interval":4,)"
                                           R"("auth":"md5","auth_key":"ospfkey"})"}));

  // Both sessions come up with prefix counts.
  ASSERT_TRUE(
      testutil::Eventually([&] { return PeerState(r, "p1") == "Established" && PeerState(r, "p2") == "Established"; },
                           std::chrono::seconds(60)))
      << Tool(r, {"list-peers"}).raw << Birdc(r, "show protocols all");
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto peers = Tool(r, {"list-peers"}).json;
        const Value* a = FindBy(peers, "id", "p1");
        const Value* b = FindBy(peers, "id", "p2");
        return a != nullptr && b != nullptr && a->value("prefix_received", 0) == 4 &&
               b->value("prefix_received", 0) == 2;
      },
      std::chrono::seconds(60)))
      << Tool(r, {"list-peers"}).raw;
  const Value peer_list = Tool(r, {"list-peers"}).json;
  const Value* listed = FindBy(peer_list, "id", "p1");
  ASSERT_NE(listed, nullptr);
  EXPECT_GE(listed->value("prefix_sent", 0), 2);  // the announced network and the default route
  EXPECT_FALSE(listed->value("uptime", "").empty());

  // The kernel: external BGP at 20, internal at 200, OSPF at 110; the
  // filtered prefix and the announcement blackholes are not there.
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
  EXPECT_EQ(kernel_route("172.16.1.0/24").value("protocol", ""), "bird");
  EXPECT_EQ(kernel_route("172.16.1.0/24").value("metric", 0), 20);
  EXPECT_EQ(kernel_route("172.16.30.0/24").value("metric", 0), 20);
  EXPECT_EQ(kernel_route("172.16.2.0/24").value("metric", 0), 200);
  EXPECT_EQ(kernel_route("172.16.22.0/24").value("metric", 0), 110);
  EXPECT_EQ(kernel_route("172.16.22.0/24").value("protocol", ""), "bird");
  EXPECT_TRUE(kernel_route("172.16.10.0/25").is_null());
  EXPECT_TRUE(kernel_route("default").is_null()) << KernelRoutes(r).dump();
  EXPECT_TRUE(kernel_route("198.51.100.0/24").is_null()) << KernelRoutes(r).dump();
  for (const auto& route : KernelRoutes(r)) {
    EXPECT_NE(route.value("type", ""), "blackhole") << route.dump();
  }

  // The filter chain as the daemon applied it.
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

  // The route read-back: the prefix that both peers announce gives two
  // entries, one of them best.
  auto routes = Tool(r, {"bgp-routes"});
  ASSERT_TOOL_OK(routes);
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

  // OSPF with P2.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const Value nbrs = Tool(r, {"ospf-neighbors"}).json;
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
  const Value live_list = Tool(r, {"ospf-interfaces"}).json;
  const Value* live = FindBy(live_list, "interface", "p2");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->value("area", ""), "0.0.0.0");
  EXPECT_EQ(live->value("address", ""), "10.0.2.0/24");
  auto lsas = Tool(r, {"ospf-lsa"});
  // The router id in use (derived from the router's own addresses where none
  // was chosen) is the one its own entries carry.
  const std::string own_id = Tool(r, {"get-bgp-instance"}).json.value("router_id", "");
  ASSERT_FALSE(own_id.empty());
  const Value* own = FindBy(lsas.json, "originator", own_id);
  ASSERT_NE(own, nullptr) << lsas.raw;
  EXPECT_EQ(own->value("flags", ""), "SD");
  const Value* theirs = FindBy(lsas.json, "originator", "10.255.0.3");
  ASSERT_NE(theirs, nullptr) << lsas.raw;
  EXPECT_EQ(theirs->value("flags", ""), "D");
  const Value ospf_routes = Tool(r, {"ospf-routes"}).json;
  const Value* stub = FindBy(ospf_routes, "prefix", "172.16.22.0/24");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->value("next_hop", ""), "10.0.2.2");
  EXPECT_EQ(stub->value("interface", ""), "p2");

  auto summary = Tool(r, {"summary"}).json;
  EXPECT_EQ(summary.value("bgp_running", false), true) << summary.dump();
  EXPECT_EQ(summary.value("bgp_established_count", 0), 2);
  EXPECT_EQ(summary.value("ospf_neighbor_count", 0), 1);
  EXPECT_EQ(summary.value("ospf_adjacent_count", 0), 1);

  // A wrong TCP-MD5 password: connection attempts are dropped and the
  // session stays down; the right one brings it back.
  const long failures = MD5Failures(p1) + MD5Failures(r);
  ASSERT_TOOL_OK(Tool(r, {"save-peer", R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002,)"
                                       R"("password":"wrong","connect":true,"in_filter":"p1-in"})"}));
  ASSERT_TRUE(
      testutil::Eventually([&] { return MD5Failures(p1) + MD5Failures(r) > failures; }, std::chrono::seconds(60)));
  EXPECT_NE(PeerState(r, "p1"), "Established");
  ASSERT_TOOL_OK(Tool(r, {"save-peer", R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002,)"
                                       R"("password":"s3cret","connect":true,"in_filter":"p1-in"})"}));
  ASSERT_TRUE(testutil::Eventually([&] { return PeerState(r, "p1") == "Established"; }, std::chrono::seconds(60)))
      << Birdc(r, "show protocols all");

  // Disabling the peer brings its protocol down on both sides.
  ASSERT_TOOL_OK(Tool(r, {"set-peer-state", "p1", "1"}));
  ASSERT_TRUE(testutil::Eventually([&] { return PeerState(r, "p1") == "Down"; }, std::chrono::seconds(60)))
      << Tool(r, {"list-peers"}).raw;
  EXPECT_THAT(Birdc(r, "show protocols bgp_p1_0"), HasSubstr(" down "));
  EXPECT_TRUE(
      testutil::Eventually([&] { return Birdc(p1, "show protocols r").find("Established") == std::string::npos; },
                           std::chrono::seconds(60)));
}

TEST_F(DynamicRoutingLab, RefusedConfigurationStoppedDaemonAndSilentSocket) {
  Sandbox r("dynapply");
  ASSERT_TOOL_OK(Tool(r, {"sync"}));
  EXPECT_THAT(r.SystemctlCalls(), testing::Contains("systemctl start bird"));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Birdc(r, "show status").find("Daemon is up and running") != std::string::npos; },
      std::chrono::seconds(60)));
  ASSERT_TOOL_OK(Tool(r, {"update-bgp-instance", R"({"enabled":true,"as":65001,"router_id":"10.255.0.1"})"}));
  ASSERT_TOOL_OK(Tool(r, {"save-peer", R"({"id":"far","remote_address":"10.9.9.9","remote_as":65009})"}));

  // A rule the daemon's parser refuses: its message comes back, the
  // installed file stays as it was, no candidate is left, the rule is not
  // stored.
  const std::string installed = r.ReadFile(kBirdConf).value_or("<missing>");
  auto refused = Tool(r, {"save-filter", R"({"id":"rf-bad","chain":"c","rule":"if (true) { bogus_call(); }"})"});
  EXPECT_EQ(refused.exit, 1) << refused.raw;
  const std::string error = refused.json.value("error", "");
  EXPECT_THAT(error, StartsWith("bird syntax check failed: "));
  EXPECT_THAT(error, HasSubstr("/etc/bird/bird.conf.new:"));
  EXPECT_EQ(r.ReadFile(kBirdConf).value_or("<missing>"), installed);
  EXPECT_FALSE(r.FileExists("/etc/bird/bird.conf.new"));
  const Value filters = Tool(r, {"list-filters"}).json;
  EXPECT_EQ(FindBy(filters, "id", "rf-bad"), nullptr);
  EXPECT_THAT(r.ReadFile(kBirdConf).value_or(""), Not(HasSubstr("bogus_call")));

  // With the daemon stopped, a change starts it.
  ASSERT_TRUE(r.Exec({"systemctl", "stop", "bird"}).Ok());
  ASSERT_FALSE(r.Exec({"birdc", "show status"}).Ok());
  r.ClearSystemctlCalls();
  ASSERT_TOOL_OK(Tool(r, {"save-network", R"({"network":"198.51.100.0/24"})"}));
  EXPECT_THAT(r.SystemctlCalls(), testing::Contains("systemctl start bird"));
  EXPECT_THAT(Birdc(r, "show status"), HasSubstr("Daemon is up and running"));
  EXPECT_THAT(Birdc(r, "show route 198.51.100.0/24"), HasSubstr("198.51.100.0/24"));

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
    auto peers = Tool(r, {"--timeout-ms", "1500", "list-peers"});
    ASSERT_TOOL_OK(peers);
    const Value* far = FindBy(peers.json, "id", "far");
    ASSERT_NE(far, nullptr) << peers.raw;
    EXPECT_EQ(far->value("state", ""), "Idle");
    const std::string before = r.ReadFile(kBirdConf).value_or("<missing>");
    auto change = Tool(r, {"--timeout-ms", "1500", "save-network", R"({"network":"203.0.113.0/24"})"});
    EXPECT_EQ(change.exit, 1) << change.raw;
    EXPECT_THAT(change.json.value("error", ""), StartsWith("birdc configure failed: "));
    EXPECT_THAT(change.json.value("error", ""), HasSubstr("timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.ReadFile(kBirdConf).value_or("<missing>"), before);
    EXPECT_THAT(Tool(r, {"list-networks"}).raw, Not(HasSubstr("203.0.113.0/24")));
  }
  ASSERT_TRUE(r.Exec({"mv", "/run/bird/bird.ctl.real", "/run/bird/bird.ctl"}).Ok());
  EXPECT_THAT(Birdc(r, "show status"), HasSubstr("Daemon is up and running"));
}

TEST_F(DynamicRoutingLab, FirstStartAndDamagedFile) {
  Sandbox r("dynstore");
  ASSERT_FALSE(r.FileExists(kStore));
  ASSERT_TOOL_OK(Tool(r, {"sync"}));
  auto stored = core::json::Decode<DynamicConfig>(r.ReadFile(kStore).value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, DefaultConfig());
  EXPECT_EQ(r.Exec({"stat", "-c", "%a", kStore}).output, "600\n");
  EXPECT_EQ(r.Exec({"stat", "-c", "%U:%G %a", kBirdConf}).output, "root:bird 640\n");
  EXPECT_THAT(r.ReadFile(kBirdConf).value_or(""), HasSubstr("protocol ospf v2 ospf_Default {"));

  const std::string damaged = "{\"bgp_instance\": {\"as\": 64000,";
  ASSERT_TRUE(r.WriteFile(kStore, damaged, 0600));
  auto inst = Tool(r, {"get-bgp-instance"});
  ASSERT_TOOL_OK(inst);
  EXPECT_EQ(inst.json.value("as", 0), 65001);  // the defaults serve
  EXPECT_THAT(inst.stderr_, HasSubstr("[DynamicRouting] Config load warning:"));
  EXPECT_EQ(r.ReadFile(kStore).value_or(""), damaged);  // untouched until a change
  ASSERT_TOOL_OK(Tool(r, {"save-network", R"({"network":"198.51.100.0/24"})"}));
  EXPECT_THAT(r.ReadFile(kStore).value_or(""), HasSubstr("198.51.100.0/24"));
  auto listing = r.Exec({"sh", "-c", "cat /etc/norvane-router/routing/dynamic.json.bad-*"});
  EXPECT_EQ(listing.output, damaged);
}

}  // namespace
}  // namespace quenzo::dynamicrouting
