// The bandwidth test between sandboxes joined by veth: the daemon's server
// with the daemon's client, and each of them with an independent peer
// written in Python from the protocol's description (bwtest_peer.py), over
// TCP and UDP, IPv4 and IPv6, in every direction; loss made by the kernel
// (iptables' random drop, since this kernel has no netem) and jitter made
// by the peer's time stamps; a third sandbox that tries to turn the server
// against itself; and tests that need a login.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::bwtest {
namespace {

using ::testing::StartsWith;
using core::json::Value;
using lab::Json;
using Router = lab::SignedInDaemon;
using lab::Sandbox;
using namespace std::chrono_literals;

class BwTestLab : public lab::LabTest {};

Value Parse(const std::string& text) {
  // The peer prints one JSON object per line; the last one is the answer.
  std::string last;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.front() == '{') {
      last = line;
    }
    if (nl == std::string::npos) {
      break;
    }
    at = nl + 1;
  }
  return core::json::Parse(last).value_or(Value());
}

// Runs the peer inside a sandbox to its end; its last JSON line.
Value Peer(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", BWTEST_PEER});
  lab::ExecOptions o;
  o.timeout = 60s;
  o.merge_stderr = false;
  auto r = box.Exec(args, o);
  EXPECT_TRUE(r.Ok()) << r.Describe() << r.error;
  return Parse(r.output);
}

// The peer in the background (a server, a capture) inside a sandbox.
std::unique_ptr<lab::Daemon> PeerInBackground(Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), BWTEST_PEER);
  return std::make_unique<lab::Daemon>(box, lab::DaemonOptions{.args = std::move(args), .binary = "/usr/bin/python3"});
}

void AddV6(const Sandbox& box, const std::string& ifname, const std::string& cidr) {
  auto r = box.Exec({"ip", "-6", "addr", "add", cidr, "dev", ifname, "nodad"});
  ASSERT_TRUE(r.Ok()) << r.Describe();
}

// Starts a test on the router's client and waits for its end.
Value RunTest(const Router& client, const std::string& body) {
  auto started = client.Do("POST", "/api/tools/bwtest/start", body);
  EXPECT_EQ(started.status, 200) << started.body;
  Value st;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        st = client.Get("/api/tools/bwtest/status");
        return st.value("running", true) == false;
      },
      60s));
  return st;
}

std::string StartBody(const std::string& target, int port, const std::string& protocol, const std::string& direction,
                      long long bps, int duration, int streams = 1) {
  return core::json::DumpBody(Value{{"target", target},
                                    {"port", port},
                                    {"protocol", protocol},
                                    {"direction", direction},
                                    {"bandwidth_limit", bps},
                                    {"packet_size", 1400},
                                    {"streams", streams},
                                    {"duration", duration}});
}

struct Mode {
  std::string protocol;
  std::string direction;
  std::string target;  // where the server is
};

std::vector<Mode> Modes(const std::string& v4, const std::string& v6) {
  return {{"udp", "tx", v4}, {"udp", "rx", v4},   {"udp", "both", v4}, {"tcp", "tx", v4},
          {"tcp", "rx", v4}, {"tcp", "both", v4}, {"udp", "both", v6}, {"tcp", "both", v6}};
}

class TwoRouters {
 public:
  TwoRouters() : a_("bwa"), b_("bwb") {
    EXPECT_TRUE(a_.Link("eth0", b_, "eth0", "10.33.0.1/24", "10.33.0.2/24").Ok());
    AddV6(a_, "eth0", "fd33::1/64");
    AddV6(b_, "eth0", "fd33::2/64");
    // Both families answer before a test begins (neighbour discovery takes
    // a moment on a fresh link).
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          return b_.Exec({"ping", "-c", "1", "-W", "1", "10.33.0.1"}).Ok() &&
                 b_.Exec({"ping", "-c", "1", "-W", "1", "fd33::1"}).Ok();
        },
        20s));
  }
  Sandbox& a() { return a_; }
  Sandbox& b() { return b_; }

 private:
  Sandbox a_;
  Sandbox b_;
};

TEST_F(BwTestLab, DaemonServerWithDaemonClientInEveryMode) {
  TwoRouters net;
  Router server(net.a());
  Router client(net.b());
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  ASSERT_TRUE(client.ready()) << client.daemon().Output();
  // Dual-stack, so that the IPv6 cases reach it too.
  auto set = server.Do("POST", "/api/tools/bwtest/server",
                       R"({"enabled":true,"port":2000,"listen_addr":"::","allow_anonymous":true})");
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(Json(set)["running"], true);

  std::int64_t served = 0;
  for (const Mode& m : Modes("10.33.0.1", "fd33::1")) {
    SCOPED_TRACE(m.protocol + " " + m.direction + " " + m.target);
    // 20 Mbit/s for 3 s.
    Value st = RunTest(client, StartBody(m.target, 2000, m.protocol, m.direction, 20'000'000, 3));
    ASSERT_EQ(st.value("error", ""), "") << st.dump();
    const Value& s = st["summary"];
    ASSERT_TRUE(s.is_object()) << st.dump();
    EXPECT_NEAR(s["duration_sec"].get<double>(), 3.0, 0.3);
    if (m.direction != "rx") {
      EXPECT_NEAR(s["avg_tx_mbps"].get<double>(), 20, 3) << s.dump();
    }
    if (m.direction != "tx") {
      EXPECT_NEAR(s["avg_rx_mbps"].get<double>(), 20, 3.5) << s.dump();
    } else {
      // The server's reports, at most one report behind what was sent.
      EXPECT_GE(s["total_rx_bytes"].get<double>(), 0.85 * s["total_tx_bytes"].get<double>()) << s.dump();
      EXPECT_LE(s["total_rx_bytes"].get<double>(), s["total_tx_bytes"].get<double>()) << s.dump();
    }
    if (m.protocol == "udp") {
      EXPECT_EQ(s["total_lost_packets"], 0) << s.dump();
      EXPECT_LT(s["avg_jitter_ms"].get<double>(), 5) << s.dump();
    }
    ++served;
    Value status = server.Get("/api/tools/bwtest/server");
    EXPECT_EQ(status["total_sessions_served"], served);
    EXPECT_TRUE(
        testutil::Eventually([&] { return server.Get("/api/tools/bwtest/server")["active_sessions"] == 0; }, 10s));
  }
  Value history = client.Get("/api/tools/bwtest/history");
  ASSERT_EQ(history.size(), Modes("10.33.0.1", "fd33::1").size());
  EXPECT_EQ(history[0]["target"], "[fd33::1]:2000");
  EXPECT_EQ(history.back()["target"], "10.33.0.1:2000");
}

TEST_F(BwTestLab, PythonPeerAgainstTheDaemonsServer) {
  TwoRouters net;
  Router server(net.a());
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  ASSERT_EQ(
      server.Do("POST", "/api/tools/bwtest/server", R"({"enabled":true,"listen_addr":"::","allow_anonymous":true})")
          .status,
      200);
  for (const Mode& m : Modes("10.33.0.1", "fd33::1")) {
    SCOPED_TRACE(m.protocol + " " + m.direction + " " + m.target);
    // 16 Mbit/s for 2 s: 4,000,000 bytes.
    Value r = Peer(net.b(), {"client", "--server", m.target, "--port", "2000", "--protocol", m.protocol, "--direction",
                             m.direction, "--rate", "16000000", "--size", "1400", "--duration", "2"});
    ASSERT_EQ(r.value("accepted", false), true) << r.dump();
    EXPECT_EQ(r["accept"]["message"], "Ready");
    EXPECT_EQ(r["accept"]["udp_port"], 2000);
    EXPECT_EQ(r["accept"]["protocol"], m.protocol);
    EXPECT_EQ(r["accept"]["bandwidth_limit"], 0) << "16 Mbit/s is within the server's limit: not capped";
    if (m.direction != "rx") {
      const double sent = r["tx_bytes"].get<double>();
      EXPECT_NEAR(sent, 4.0e6, 0.6e6);
      EXPECT_GE(r["report"]["rx_bytes"].get<double>(), 0.8 * sent) << r.dump();
      EXPECT_LE(r["report"]["rx_bytes"].get<double>(), sent) << r.dump();
      if (m.protocol == "udp") {
        EXPECT_EQ(r["report"].value("lost_packets", -1), 0) << r.dump();
        EXPECT_GT(r["report"]["rx_packets"].get<int>(), 0) << r.dump();
      }
    }
    if (m.direction != "tx") {
      EXPECT_NEAR(r["rx_bytes"].get<double>(), 4.0e6, 0.8e6) << r.dump();
    }
    if (m.protocol == "udp" && m.direction != "tx") {
      EXPECT_EQ(r["lost"], 0) << r.dump();
    }
  }
  // Asked for more than the server's limit: the accept line says at what
  // rate the server sends, and it sends at that rate.
  ASSERT_EQ(server
                .Do("POST", "/api/tools/bwtest/server",
                    R"({"enabled":true,"listen_addr":"::","allow_anonymous":true,"max_bandwidth":8000000})")
                .status,
            200);
  EXPECT_EQ(server.Get("/api/tools/bwtest/server")["max_bandwidth"], 8000000);
  {
    Value r = Peer(net.b(), {"client", "--server", "10.33.0.1", "--port", "2000", "--protocol", "tcp", "--direction",
                             "rx", "--rate", "16000000", "--size", "1400", "--duration", "2"});
    ASSERT_EQ(r.value("accepted", false), true) << r.dump();
    EXPECT_EQ(r["accept"]["bandwidth_limit"], 8000000) << r.dump();
    EXPECT_NEAR(r["rx_bytes"].get<double>(), 2.0e6, 0.5e6) << r.dump();
  }
  // The control channel's refusals, line for line.
  struct Case {
    std::vector<std::string> send;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"{"},
       {R"({"type":"reject","session_id":"","protocol":"","direction":"","bandwidth_limit":0,"packet_size":0,"streams":0,"duration":0,"message":"Invalid handshake JSON"})",
        "<closed>"}},
      {{R"({"type":"stop","session_id":"x"})"}, {"<closed>"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lines", "--server", "10.33.0.1", "--port", "2000"};
    args.insert(args.end(), c.send.begin(), c.send.end());
    Value r = Peer(net.b(), args);
    EXPECT_EQ(r["lines"], Value(c.want)) << c.send[0];
  }
}

// The server's time limit cuts an endless test and a longer one: the
// accept line says so, and the server's stream ends at the limit (its
// lifetime's 2 s spare only a client that keeps its own time).
TEST_F(BwTestLab, TheServersTimeLimitEndsItsStreamOnTime) {
  TwoRouters net;
  Router server(net.a());
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  ASSERT_EQ(server.Do("POST", "/api/tools/bwtest/server", R"({"enabled":true,"allow_anonymous":true,"max_duration":2})")
                .status,
            200);
  struct Case {
    std::string protocol;
    std::string asked;  // the request's seconds (0: endless); the peer keeps its line open 6 s
    int cap;            // in the accept line
  };
  const std::vector<Case> cases = {{"udp", "0", 2}, {"tcp", "6", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.asked);
    Value r = Peer(net.b(), {"client", "--server", "10.33.0.1", "--protocol", c.protocol, "--direction", "rx", "--rate",
                             "8000000", "--size", "1400", "--duration", "6", "--ask-duration", c.asked});
    ASSERT_EQ(r.value("accepted", false), true) << r.dump();
    EXPECT_EQ(r["accept"]["duration"], c.cap) << r.dump();
    EXPECT_GT(r["rx_bytes"].get<double>(), 0) << r.dump();
    const double last = r["rx_last_s"].get<double>();
    EXPECT_LT(last, c.cap + 0.7) << "data came until " << last << " s after the accept line";
    EXPECT_GT(last, c.cap - 0.5) << r.dump();
  }
}

// A change the host refuses (a port that another program holds) leaves the
// running server as it was: on its port, serving, and shown so.
TEST_F(BwTestLab, ARefusedPortLeavesTheRunningServer) {
  TwoRouters net;
  Router server(net.a());
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  ASSERT_EQ(server.Get("/api/tools/bwtest/server")["running"], true) << "enabled on 2000 by default";
  auto holder = PeerInBackground(net.a(), {"server", "--port", "18080", "--seconds", "300"});
  ASSERT_TRUE(holder->WaitForOutput("listening", 20s)) << holder->Output();

  auto refused =
      server.Do("POST", "/api/tools/bwtest/server", R"({"enabled":true,"port":18080,"allow_anonymous":true})");
  EXPECT_NE(refused.status, 200);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("failed to bind BwTest TCP listener on 0.0.0.0:18080"));
  Value st = server.Get("/api/tools/bwtest/server");
  EXPECT_EQ(st["port"], 2000);
  EXPECT_EQ(st["running"], true);
  Value r = Peer(net.b(), {"client", "--server", "10.33.0.1", "--port", "2000", "--protocol", "tcp", "--direction",
                           "tx", "--rate", "1000000", "--duration", "1"});
  EXPECT_EQ(r.value("accepted", false), true) << r.dump();
}

TEST_F(BwTestLab, DaemonClientAgainstThePythonServer) {
  TwoRouters net;
  Router client(net.b());
  ASSERT_TRUE(client.ready()) << client.daemon().Output();
  auto peer = PeerInBackground(net.a(), {"server", "--listen", "::", "--port", "2001", "--seconds", "300"});
  ASSERT_TRUE(peer->WaitForOutput("listening", 20s)) << peer->Output();
  std::size_t sessions = 0;
  for (const Mode& m : Modes("10.33.0.1", "fd33::1")) {
    SCOPED_TRACE(m.protocol + " " + m.direction + " " + m.target);
    Value st = RunTest(client, StartBody(m.target, 2001, m.protocol, m.direction, 16'000'000, 2));
    ASSERT_EQ(st.value("error", ""), "") << st.dump();
    const Value& s = st["summary"];
    ++sessions;
    // What the peer says of the session, once it has read the stop line.
    Value seen;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          std::size_t n = 0;
          std::string out = peer->Stdout();
          for (std::size_t at = out.find("\"session\""); at != std::string::npos;
               at = out.find("\"session\"", at + 1)) {
            ++n;
          }
          if (n < sessions) {
            return false;
          }
          seen = Parse(out);
          return true;
        },
        10s))
        << peer->Output();
    EXPECT_EQ(seen["stop_line"], true) << "the daemon's client ends with a stop line";
    EXPECT_EQ(seen["session"], st["session_id"]);
    if (m.direction != "rx") {
      const double sent = s["total_tx_bytes"].get<double>();
      EXPECT_NEAR(sent, 4.0e6, 0.6e6);
      // The peer counted what arrived; the daemon's summary shows its last report.
      EXPECT_NEAR(seen["rx_bytes"].get<double>(), sent, 0.15 * sent) << seen.dump();
      EXPECT_GE(s["total_rx_bytes"].get<double>(), 0.8 * seen["rx_bytes"].get<double>()) << s.dump();
      if (m.protocol == "udp") {
        EXPECT_EQ(seen["lost"], 0);
      }
    }
    if (m.direction != "tx") {
      const double received = s["total_rx_bytes"].get<double>();
      EXPECT_NEAR(received, 4.0e6, 0.8e6) << s.dump();
      EXPECT_LE(received, seen["sent_bytes"].get<double>()) << seen.dump();
      if (m.protocol == "udp") {
        EXPECT_EQ(s["total_lost_packets"], 0) << s.dump();
      }
    }
  }
}

// A server that ends the test early (here the independent peer closes the
// control connection 2 s after its accept line, as a server does that drops
// the session or is stopped) ends the daemon's 15 s test there: the client
// stops within a second of the close, sums up the time that ran and says
// why it ended, instead of running on and reporting a completed test.
TEST_F(BwTestLab, AControlConnectionTheServerClosesEndsTheTest) {
  TwoRouters net;
  Router client(net.b());
  ASSERT_TRUE(client.ready()) << client.daemon().Output();
  auto peer = PeerInBackground(net.a(), {"server", "--port", "2001", "--seconds", "300", "--close-after", "2"});
  ASSERT_TRUE(peer->WaitForOutput("listening", 20s)) << peer->Output();
  struct Case {
    std::string protocol;
    std::string direction;
  };
  const std::vector<Case> cases = {{"tcp", "tx"}, {"tcp", "both"}, {"udp", "tx"}, {"udp", "both"}};
  constexpr double kMbps = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.direction);
    const auto t0 = std::chrono::steady_clock::now();
    Value st = RunTest(client, StartBody("10.33.0.1", 2001, c.protocol, c.direction, kMbps * 1e6, 15));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(st.value("error", ""), "") << st.dump();
    const Value& s = st["summary"];
    // The close came 2 s after the accept; the test ended within a second
    // of it, far from its 15 s.
    const double ran = s["duration_sec"].get<double>();
    EXPECT_GT(ran, 1.8) << s.dump();
    EXPECT_LT(ran, 3.0) << s.dump();
    EXPECT_LT(took, 8s) << "the test ran on after the server had ended it";
    EXPECT_EQ(s.value("ended_by_server", false), true) << s.dump();
    EXPECT_THAT(s.value("note", ""), ::testing::MatchesRegex("the server ended the test after [0-9]+\\.[0-9] s"))
        << s.dump();
    // The average is that of the time that ran, not spread over 15 s.
    EXPECT_GT(s["avg_tx_mbps"].get<double>(), 0.6 * kMbps) << s.dump();
    EXPECT_LT(s["avg_tx_mbps"].get<double>(), 1.4 * kMbps) << s.dump();
  }
  // The peer closed each session itself.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        const std::string out = peer->Stdout();
        std::size_t closed = 0;
        for (std::size_t at = out.find("\"closed_early\": true"); at != std::string::npos;
             at = out.find("\"closed_early\": true", at + 1)) {
          ++closed;
        }
        return closed == cases.size();
      },
      10s))
      << peer->Output();
}

TEST_F(BwTestLab, LossAndJitterAreReported) {
  TwoRouters net;
  Router client(net.b());
  Router server(net.a());
  ASSERT_TRUE(client.ready()) << client.daemon().Output();
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  // The peer stamps every other datagram 2 ms early: a jitter of 2 ms as
  // RFC 3550 measures it, whatever the link does.
  auto peer = PeerInBackground(net.a(), {"server", "--port", "2001", "--jitter-ms", "2", "--seconds", "300"});
  ASSERT_TRUE(peer->WaitForOutput("listening", 20s)) << peer->Output();
  Value st = RunTest(client, StartBody("10.33.0.1", 2001, "udp", "rx", 8'000'000, 3));
  ASSERT_TRUE(st["summary"].is_object()) << st.dump();
  EXPECT_NEAR(st["current_sample"]["jitter_ms"].get<double>(), 2.0, 0.3) << st.dump();
  EXPECT_EQ(st["summary"]["total_lost_packets"], 0);

  // One datagram in ten dropped by the kernel on the way, in each direction
  // in turn: from the peer's server to the daemon's client, from the
  // daemon's client (two streams) to the peer's server, and from a peer
  // client (two streams) to the daemon's server.
  auto drop = [&](const std::string& chain, const std::string& match, const std::string& port, bool add) {
    auto r = net.a().Exec({"iptables", add ? "-A" : "-D", chain, "-p", "udp", match, port, "-m", "statistic", "--mode",
                           "random", "--probability", "0.1", "-j", "DROP"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
  };
  drop("OUTPUT", "--sport", "2001", true);
  st = RunTest(client, StartBody("10.33.0.1", 2001, "udp", "rx", 8'000'000, 4));
  drop("OUTPUT", "--sport", "2001", false);
  ASSERT_TRUE(st["summary"].is_object()) << st.dump();
  EXPECT_NEAR(st["current_sample"]["loss_pct"].get<double>(), 10, 3) << st.dump();
  EXPECT_GT(st["current_sample"]["lost_packets"].get<int>(), 100);

  drop("INPUT", "--dport", "2001", true);
  st = RunTest(client, StartBody("10.33.0.1", 2001, "udp", "tx", 8'000'000, 4, 2));
  drop("INPUT", "--dport", "2001", false);
  ASSERT_TRUE(st["summary"].is_object()) << st.dump();
  EXPECT_NEAR(st["current_sample"]["loss_pct"].get<double>(), 10, 3) << st.dump();

  ASSERT_EQ(server.Do("POST", "/api/tools/bwtest/server", R"({"enabled":true,"allow_anonymous":true})").status, 200);
  drop("INPUT", "--dport", "2000", true);
  Value r = Peer(net.b(), {"client", "--server", "10.33.0.1", "--protocol", "udp", "--direction", "tx", "--rate",
                           "8000000", "--streams", "2", "--duration", "4"});
  drop("INPUT", "--dport", "2000", false);
  const double lost = r["report"].value("lost_packets", 0);
  const double got = r["report"].value("rx_packets", 0);
  ASSERT_GT(got, 1000) << r.dump();
  EXPECT_NEAR(lost / (lost + got) * 100, 10, 3) << r.dump();
}

TEST_F(BwTestLab, TheServerIsNoReflector) {
  Sandbox router("bwr");
  Sandbox client("bwc");
  Sandbox third("bwt");
  ASSERT_TRUE(router.Link("eth0", client, "eth0", "10.33.1.1/24", "10.33.1.2/24").Ok());
  ASSERT_TRUE(router.Link("eth1", third, "eth0", "10.33.2.1/24", "10.33.2.2/24").Ok());
  ASSERT_TRUE(client.Exec({"ip", "route", "add", "default", "via", "10.33.1.1"}).Ok());
  ASSERT_TRUE(third.Exec({"ip", "route", "add", "default", "via", "10.33.2.1"}).Ok());
  Router server(router);
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  ASSERT_EQ(server.Get("/api/tools/bwtest/server")["running"], true) << "enabled by default";

  // The third sandbox watches its link for any datagram from the server,
  // from before the forgeries until the victim's session has ended. Both
  // run until told to end, however slowly the steps between come.
  auto capture = PeerInBackground(third, {"capture", "--iface", "eth0", "--port", "2000", "--seconds", "240"});
  ASSERT_TRUE(capture->WaitForOutput("capturing", 20s)) << capture->Output();
  // A client asks to receive without naming its port, so the server would
  // learn it from the first datagram with the session's hash...
  auto session =
      PeerInBackground(client, {"client", "--server", "10.33.1.1", "--protocol", "udp", "--direction", "rx", "--rate",
                                "10000000", "--duration", "240", "--session-id", "victim", "--no-udp-port"});
  ASSERT_TRUE(testutil::Eventually([&] { return server.Get("/api/tools/bwtest/server")["active_sessions"] == 1; }, 30s))
      << session->Output();
  // ...and the third party sends such datagrams first, and asks for the
  // same session id.
  Value forged = Peer(third, {"forge", "--server", "10.33.2.1", "--session-id", "victim", "--count", "30"});
  EXPECT_EQ(forged["forged"], 30);
  Value thief = Peer(
      third,
      {"lines", "--server", "10.33.2.1", "--port", "2000",
       R"({"type":"request","session_id":"victim","protocol":"udp","direction":"rx","bandwidth_limit":0,"packet_size":1400,"streams":1,"duration":3})"});
  ASSERT_GE(thief["lines"].size(), 1U);
  EXPECT_THAT(thief["lines"][0].get<std::string>(), ::testing::HasSubstr("\"message\":\"session id already in use\""));
  ASSERT_TRUE(session->Running()) << "the victim's session outlasts the forgeries\n" << session->Output();
  session->Signal(SIGTERM);
  ASSERT_TRUE(session->Wait(30s).has_value());
  Value result = Parse(session->Stdout());
  ASSERT_EQ(result.value("accepted", false), true) << session->Output();
  EXPECT_EQ(result["report"].value("rx_packets", 0), 0) << "forged datagrams count for nothing";
  capture->Signal(SIGTERM);
  ASSERT_TRUE(capture->Wait(30s).has_value());
  EXPECT_EQ(Parse(capture->Stdout())["udp_from_port"], 0) << capture->Output();

  // The capture does see the server's stream when the third sandbox asks
  // for one itself.
  auto seen =
      PeerInBackground(third, {"capture", "--iface", "eth0", "--port", "2000", "--seconds", "30", "--until-seen"});
  ASSERT_TRUE(seen->WaitForOutput("capturing", 20s));
  Value own = Peer(third, {"client", "--server", "10.33.2.1", "--protocol", "udp", "--direction", "rx", "--rate",
                           "1000000", "--duration", "1"});
  EXPECT_GT(own["rx_packets"].get<int>(), 0) << own.dump();
  ASSERT_TRUE(seen->Wait(60s).has_value());
  EXPECT_GT(Parse(seen->Stdout())["udp_from_port"].get<int>(), 0) << seen->Output();
}

TEST_F(BwTestLab, TestsThatAreNotAnonymousNeedALogin) {
  TwoRouters net;
  Router server(net.a());
  Router client(net.b());
  ASSERT_TRUE(server.ready()) << server.daemon().Output();
  ASSERT_TRUE(client.ready()) << client.daemon().Output();
  ASSERT_EQ(server.Do("POST", "/api/tools/bwtest/server", R"({"enabled":true,"allow_anonymous":false})").status, 200);
  const std::vector<std::string> base = {"client", "--server", "10.33.0.1", "--protocol", "tcp", "--direction",
                                         "tx",     "--rate",   "1000000",   "--duration", "1"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return Peer(net.b(), args);
  };
  Value none = with({});
  EXPECT_EQ(none["message"], "Authentication required") << none.dump();
  Value ok = with({"--user", "admin", "--password", lab::kAdminPassword});
  EXPECT_EQ(ok.value("accepted", false), true) << ok.dump();
  // The daemon's client with the credentials in its request.
  Value st = RunTest(client, core::json::DumpBody(Value{{"target", "10.33.0.1"},
                                                        {"protocol", "tcp"},
                                                        {"direction", "tx"},
                                                        {"bandwidth_limit", 1'000'000},
                                                        {"duration", 1},
                                                        {"username", "admin"},
                                                        {"password", lab::kAdminPassword}}));
  EXPECT_EQ(st.value("error", ""), "") << st.dump();
  EXPECT_FALSE(st.dump().contains(lab::kAdminPassword)) << "the password is never shown";
  // Guessing runs into the daemon's login throttle.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(with({"--user", "admin", "--password", "guess"})["message"],
              "Authentication failed: invalid username or password");
  }
  // Each further failure doubles the wait, so the refusal comes within a
  // few more guesses however slowly they arrive.
  bool throttled = false;
  for (int i = 0; i < 5 && !throttled; ++i) {
    throttled = with({"--user", "admin", "--password", "guess"})["message"] ==
                "Authentication failed: too many failed logins, try again later";
  }
  EXPECT_TRUE(throttled);
}

}  // namespace
}  // namespace quenzo::bwtest
