// The encrypted UDP tunnel through the real norvane-router in lab sandboxes:
// against the Python reference peer written from the datagram table (pings
// both ways, compressed and not, keepalives at their interval, a replayed,
// a forged and an expanding datagram dropped and counted, a restart accepted
// at once, the live figures; the daemon's own datagrams sent back to it, a
// peer numbering in the daemon's half, a second tunnel of the same key,
// another program's TUN device), against a second daemon (no datagram
// header ever repeats over restarts of either end), 10,000 random
// datagrams, and a default route through the tunnel that keeps the peer
// outside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zororov/tunnel_lab.h"

namespace quenzo::zororov {
namespace {

using namespace tunnel_lab;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class ZoroROVLab : public lab::LabTest {};

constexpr const char* kPSK = "lab pre-shared key";
constexpr const char* kPeerLog = "/tmp/zororov-peer.log";

std::string Peer() { return ZOROROV_PEER; }

Value Tunnel(const Client& c, const std::string& name) {
  for (const auto& t : c.Get("/api/vpn/zororov/tunnels")) {
    if (t.value("name", "") == name) {
      return t;
    }
  }
  return Value();
}

std::uint64_t Figure(const Client& c, const std::string& name, const char* key) {
  return Tunnel(c, name).value(key, std::uint64_t{0});
}

// The Python peer in `box`: a client of 10.0.0.1:51830 on zp0 with
// 10.99.0.2/30, counting from counter_start ("1", as a client end does: the
// lower half, opposite the daemon's server).
std::unique_ptr<lab::Process> StartPythonPeer(const Sandbox& box, const std::string& counter_start,
                                              const std::string& keepalive = "3600") {
  (void)box.Exec({"ip", "link", "del", "zp0"});
  auto p = RunInside(
      box, {kPython, Peer(), "run", "--tun", "zp0", "--addr", "10.99.0.2/30", "--remote", "10.0.0.1:51830", "--psk",
            kPSK, "--compress", "--counter-start", counter_start, "--keepalive", keepalive, "--log", kPeerLog});
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        return box.Exec({"ip", "addr", "show", "zp0"}).output.find("10.99.0.2") != std::string::npos;
      },
      20s))
      << p->Output();
  return p;
}

const std::string kUpperHalf = std::to_string((1ULL << 63) + 1);

TEST_F(ZoroROVLab, DaemonAgainstThePythonPeer) {
  Sandbox r("zr");
  Sandbox p("zp");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  auto d = std::make_unique<lab::Daemon>(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kPort)) << d->Output();
  Client c = Client::Login(r);
  auto saved = c.Do("POST", "/api/vpn/zororov/tunnels",
                    R"({"name":"zr0","mode":"server","psk":")" + std::string(kPSK) +
                        R"(","local_address":"10.99.0.1/30","peer_address":"10.99.0.2","compression":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json(saved.body).value("running", false), true);
  auto peer = StartPythonPeer(p, "1");

  // Pings both ways; a 1200-byte pattern goes compressed, a small ping not.
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(p, "10.99.0.1"); })) << peer->Output() << d->Output();
  EXPECT_TRUE(p.Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1200", "-p", "aa", "10.99.0.1"}).Ok());
  EXPECT_TRUE(r.Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1200", "-p", "55", "10.99.0.2"}).Ok());
  EXPECT_TRUE(r.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.99.0.2"}).Ok());
  std::set<int> flags_seen;
  for (const Value& e : JsonLines(p, kPeerLog)) {
    if (e.value("dir", "") == "in") {
      flags_seen.insert(e.value("flags", -1));
      // The daemon, a server, sends in the upper half.
      EXPECT_EQ(e.value("header", "").substr(8, 1) >= "8", true) << e.dump();
    }
    EXPECT_NE(e.value("dir", ""), "drop") << e.dump();
  }
  EXPECT_TRUE(flags_seen.count(0) && flags_seen.count(1)) << "raw and compressed datagrams both arrive";

  // The live figures moved.
  Value t = Tunnel(c, "zr0");
  EXPECT_GT(t.value("packets_rx", 0), 0);
  EXPECT_GT(t.value("compressed_packets", 0), 0);
  EXPECT_GT(t.value("raw_packets", 0), 0);
  EXPECT_GT(t.value("saved_bytes", 0), 0);
  EXPECT_THAT(t.value("active_peer_endpoint", ""), MatchesRegex("10\\.0\\.0\\.2:[0-9]+"));
  EXPECT_THAT(t.value("last_handshake", ""), MatchesRegex("[0-9]+s ago"));
  Value stats = c.Get("/api/vpn/zororov/stats");
  EXPECT_EQ(stats.value("active_tunnels", 0), 1);
  EXPECT_GT(stats.value("total_saved_bytes", 0), 0);
  EXPECT_THAT(stats.value("average_ratio", ""), MatchesRegex("[0-9]+\\.[0-9]{2}x \\([0-9]+\\.[0-9]% saved\\)"));
  EXPECT_EQ(c.Get("/api/vpn/status").value("active_zororov", 0), 1);

  // Keepalives every 20 s, on a ticker of the runner's own.
  std::vector<double> keepalives;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        keepalives.clear();
        for (const Value& e : JsonLines(p, kPeerLog)) {
          if (e.value("dir", "") == "in" && e.value("flags", 0) == 2) {
            keepalives.push_back(e.value("t", 0.0));
          }
        }
        return keepalives.size() >= 2;
      },
      60s));
  const double gap = keepalives[1] - keepalives[0];
  EXPECT_GT(gap, 19.0);
  EXPECT_LT(gap, 21.5);

  // A replayed datagram, a forged tag and a block that would expand beyond
  // the MTU: each counted on the wire, none delivered.
  const std::uint64_t wire_before = Figure(c, "zr0", "wire_bytes_in");
  const std::uint64_t rx_before = Figure(c, "zr0", "packets_rx");
  const std::uint64_t dropped_before = Figure(c, "zr0", "dropped_packets");
  const std::uint64_t base = 1'000'000'000ULL;
  auto sent =
      p.Exec({kPython, Peer(), "send", "--to", "10.0.0.1:51830", "--psk", kPSK, "valid:" + std::to_string(base) + "x2",
              "forged:" + std::to_string(base + 1), "bomb:" + std::to_string(base + 2)});
  ASSERT_TRUE(sent.Ok()) << sent.Describe();
  std::uint64_t bytes = 0;
  for (const auto& n : Json(sent.output).value("sent", Value::array())) {
    bytes += n.get<std::uint64_t>();
  }
  ASSERT_TRUE(testutil::Eventually([&] { return Figure(c, "zr0", "wire_bytes_in") >= wire_before + bytes; }));
  EXPECT_EQ(Figure(c, "zr0", "wire_bytes_in"), wire_before + bytes);
  EXPECT_EQ(Figure(c, "zr0", "packets_rx"), rx_before + 1);
  EXPECT_EQ(Figure(c, "zr0", "dropped_packets"), dropped_before + 3);

  // The daemon restarts: its new runner's counters lie above the old ones,
  // so the peer, which never restarted, takes them at once.
  d.reset();
  peer.reset();
  peer = StartPythonPeer(p, "2000000000");
  d = std::make_unique<lab::Daemon>(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kPort)) << d->Output();
  EXPECT_TRUE(Pings(p, "10.99.0.1")) << d->Output();
  for (const Value& e : JsonLines(p, kPeerLog)) {
    EXPECT_NE(e.value("why", ""), "replay") << e.dump();
  }
}

// What a peer or anyone on the path can do to a tunnel, against the daemon
// as a server and the Python peer as its client.
TEST_F(ZoroROVLab, ReflectionsSameHalfPeersSharedKeysAndForeignLinksAreRefused) {
  Sandbox r("zx");
  Sandbox p("zxp");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  // Another program's persistent TUN devices on the router.
  ASSERT_TRUE(r.Exec({"ip", "tuntap", "add", "dev", "ptun0", "mode", "tun"}).Ok());
  ASSERT_TRUE(r.Exec({"ip", "tuntap", "add", "dev", "zororov0", "mode", "tun"}).Ok());
  auto d = std::make_unique<lab::Daemon>(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kPort)) << d->Output();
  Client c = Client::Login(r);
  auto saved = c.Do("POST", "/api/vpn/zororov/tunnels",
                    R"({"name":"zr0","mode":"server","psk":")" + std::string(kPSK) +
                        R"(","local_address":"10.99.0.1/30","peer_address":"10.99.0.2"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto peer = StartPythonPeer(p, "1");
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(p, "10.99.0.1"); })) << peer->Output() << d->Output();
  const std::string peer_at = Tunnel(c, "zr0").value("active_peer_endpoint", "");
  ASSERT_THAT(peer_at, MatchesRegex("10\\.0\\.0\\.2:[0-9]+"));

  // The daemon's own datagrams, sent back to it from the peer's host: they
  // authenticate under the key, and are dropped; the tunnel keeps carrying
  // pings both ways and keeps its peer.
  auto reflector = RunInside(p, {kPython, Peer(), "reflect", "--link", "eth1", "--port", "51830", "--count", "3"});
  ASSERT_TRUE(testutil::Eventually([&] {
    (void)r.Exec({"ping", "-c", "1", "-W", "1", "10.99.0.2"});
    return reflector->Stdout().find("reflected") != std::string::npos;
  })) << reflector->Output();
  ASSERT_TRUE(testutil::Eventually([&] { return Figure(c, "zr0", "dropped_packets") >= 3; })) << reflector->Output();
  EXPECT_TRUE(Pings(p, "10.99.0.1")) << d->Output();
  EXPECT_TRUE(Pings(r, "10.99.0.2"));
  Value t = Tunnel(c, "zr0");
  EXPECT_EQ(t.value("active_peer_endpoint", ""), peer_at);
  EXPECT_EQ(t.value("last_error", ""), "");

  // A second tunnel of the same key: refused, naming the first; nothing stored.
  auto twin = c.Do("POST", "/api/vpn/zororov/tunnels",
                   R"({"name":"zr1","mode":"client","psk":")" + std::string(kPSK) + R"("})");
  EXPECT_EQ(twin.status, 409);
  EXPECT_THAT(twin.body, HasSubstr("psk is already the key of tunnel zr0"));
  EXPECT_EQ(c.Get("/api/vpn/zororov/tunnels").size(), 1u);

  // A port another program holds: refused at save naming it, nothing stored.
  auto holder = RunInside(r, {kPython, "-c",
                              "import socket, sys, time\n"
                              "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                              "s.bind(('::', 51899))\n"
                              "print('bound', flush=True)\n"
                              "time.sleep(600)\n"});
  ASSERT_TRUE(testutil::Eventually([&] { return holder->Stdout().find("bound") != std::string::npos; }))
      << holder->Output();
  auto held = c.Do("POST", "/api/vpn/zororov/tunnels",
                   R"({"name":"zr2","mode":"server","psk":"a third lab key 3","listen_port":51899})");
  EXPECT_EQ(held.status, 409) << held.body;
  EXPECT_THAT(held.body, MatchesRegex("listen_port: 51899 is in use by python3 \\(pid [0-9]+\\)\n"));
  EXPECT_EQ(c.Get("/api/vpn/zororov/tunnels").size(), 1u);
  EXPECT_FALSE(r.Exec({"ip", "link", "show", "zr2"}).Ok());
  holder.reset();

  // Another program's TUN device keeps its name, and outlives the refusal;
  // a save without a name passes over a name a link holds.
  auto foreign =
      c.Do("POST", "/api/vpn/zororov/tunnels", R"({"name":"ptun0","mode":"client","psk":"another lab key 2"})");
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_THAT(foreign.body, HasSubstr("link ptun0 exists"));
  EXPECT_TRUE(r.Exec({"ip", "link", "show", "ptun0"}).Ok());
  auto unnamed =
      c.Do("POST", "/api/vpn/zororov/tunnels", R"({"mode":"client","psk":"another lab key 2","disabled":true})");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(Json(unnamed.body).value("name", ""), "zororov1");

  // A peer numbering in the daemon's own half is not heard, and the listing
  // says why; numbered in the other half again, it is heard at once.
  peer.reset();
  peer = StartPythonPeer(p, kUpperHalf);
  EXPECT_FALSE(Pings(p, "10.99.0.1"));
  ASSERT_TRUE(testutil::Eventually([&] {
    (void)Pings(p, "10.99.0.1");
    return Tunnel(c, "zr0").value("last_error", "").find("half of the counter space") != std::string::npos;
  })) << d->Output();
  peer.reset();
  peer = StartPythonPeer(p, "3000000000");
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(p, "10.99.0.1"); })) << peer->Output() << d->Output();
  EXPECT_EQ(Tunnel(c, "zr0").value("last_error", ""), "");
}

// Two daemons; a sniffer on the link records the header of every datagram in
// both directions while both ends restart in turn.
TEST_F(ZoroROVLab, DaemonAgainstDaemonNeverRepeatsAHeader) {
  Sandbox r1("zr1");
  Sandbox r2("zr2");
  ASSERT_TRUE(r1.Link("eth1", r2, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  auto sniffer =
      RunInside(r1, {kPython, Peer(), "sniff", "--link", "eth1", "--port", "51830", "--out", "/tmp/headers.txt"});
  auto d1 = std::make_unique<lab::Daemon>(r1, WithAdmin());
  auto d2 = std::make_unique<lab::Daemon>(r2, WithAdmin());
  ASSERT_TRUE(d1->WaitForPort(kPort)) << d1->Output();
  ASSERT_TRUE(d2->WaitForPort(kPort)) << d2->Output();
  const std::string key = std::string(R"("psk":")") + kPSK + "\"";
  ASSERT_EQ(Client::Login(r1)
                .Do("POST", "/api/vpn/zororov/tunnels",
                    R"({"name":"zr0","mode":"server","local_address":"10.99.0.1/30","compression":true,)" + key + "}")
                .status,
            200);
  ASSERT_EQ(
      Client::Login(r2)
          .Do("POST", "/api/vpn/zororov/tunnels",
              R"({"name":"zr0","mode":"client","remote_endpoint":"10.0.0.1:51830","local_address":"10.99.0.2/30",)" +
                  key + "}")
          .status,
      200);
  auto traffic = [&] {
    ASSERT_TRUE(testutil::Eventually([&] { return Pings(r2, "10.99.0.1"); })) << d1->Output() << d2->Output();
    EXPECT_TRUE(r2.Exec({"ping", "-c", "5", "-i", "0.2", "-W", "2", "-s", "1000", "-p", "ab", "10.99.0.1"}).Ok());
    EXPECT_TRUE(r1.Exec({"ping", "-c", "5", "-i", "0.2", "-W", "2", "10.99.0.2"}).Ok());
  };
  traffic();
  EXPECT_GT(TcpBytes(r2, r1, "10.99.0.1"), 1'000'000u);
  d1.reset();  // the server restarts
  d1 = std::make_unique<lab::Daemon>(r1, WithAdmin());
  ASSERT_TRUE(d1->WaitForPort(kPort)) << d1->Output();
  traffic();
  d2.reset();  // then the client
  d2 = std::make_unique<lab::Daemon>(r2, WithAdmin());
  ASSERT_TRUE(d2->WaitForPort(kPort)) << d2->Output();
  traffic();

  Client c1 = Client::Login(r1);
  Value stats = c1.Get("/api/vpn/zororov/stats");
  EXPECT_GT(stats.value("total_rx_bytes", 0), 0);
  EXPECT_GT(stats.value("total_saved_bytes", 0), 0);

  std::set<std::string> headers;
  std::set<std::string> counters;
  std::size_t lines = 0;
  std::set<char> halves_from_server;
  ASSERT_TRUE(testutil::Eventually([&] { return r1.ReadFile("/tmp/headers.txt").value_or("").size() > 0; }));
  std::istringstream in(*r1.ReadFile("/tmp/headers.txt"));
  for (std::string sport, dport, hex; in >> sport >> dport >> hex;) {
    ++lines;
    EXPECT_TRUE(headers.insert(hex).second) << "header sent twice: " << hex;
    EXPECT_TRUE(counters.insert(hex.substr(8)).second) << "counter sent twice: " << hex;
    if (sport == "51830") {
      halves_from_server.insert(hex[8]);
    }
  }
  EXPECT_GT(lines, 60u);
  for (char h : halves_from_server) {
    EXPECT_GE(h, '8') << "the server sends in the upper half";
  }
}

TEST_F(ZoroROVLab, TenThousandRandomDatagramsAreDropped) {
  Sandbox r("zf");
  Sandbox p("zfp");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  lab::Daemon d(r, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kPort)) << d.Output();
  Client c = Client::Login(r);
  ASSERT_EQ(c.Do("POST", "/api/vpn/zororov/tunnels",
                 R"({"name":"zr0","mode":"server","psk":")" + std::string(kPSK) +
                     R"(","local_address":"10.99.0.1/30","peer_address":"10.99.0.2","compression":true})")
                .status,
            200);
  const long rss_before = ResidentKiB(d.Pid());
  auto fuzz = p.Exec({kPython, Peer(), "fuzz", "--to", "10.0.0.1:51830", "--count", "10000"},
                     {.timeout = std::chrono::minutes(5), .merge_stderr = false});
  ASSERT_TRUE(fuzz.Ok()) << fuzz.Describe() << fuzz.error;
  const auto expected = Json(fuzz.output).value("wire_bytes", std::uint64_t{0});
  ASSERT_TRUE(testutil::Eventually([&] { return Figure(c, "zr0", "wire_bytes_in") >= expected; }, 60s))
      << Figure(c, "zr0", "wire_bytes_in") << " of " << expected;
  EXPECT_EQ(Figure(c, "zr0", "wire_bytes_in"), expected);
  EXPECT_EQ(Figure(c, "zr0", "packets_rx"), 0u);
  EXPECT_EQ(Figure(c, "zr0", "dropped_packets"), Json(fuzz.output).value("count", std::uint64_t{0}));
  EXPECT_EQ(Tunnel(c, "zr0").value("last_handshake", ""), "Never");
  // Nothing was kept per datagram.
  EXPECT_LT(ResidentKiB(d.Pid()) - rss_before, 2048) << rss_before;
  // And the tunnel still works.
  auto peer = StartPythonPeer(p, "1");
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(p, "10.99.0.1"); })) << peer->Output();
}

// A tunnel that carries the default route: the peer keeps a host route
// through the gateway it was reached by, the static routing's re-check leaves
// the tunnel's routes alone, and stopping the tunnel removes them.
TEST_F(ZoroROVLab, DefaultRouteThroughTheTunnelKeepsThePeerOutside) {
  Sandbox r("zd");
  Sandbox gw("zdg");
  Sandbox p("zdp");
  ASSERT_TRUE(r.Link("eth1", gw, "lan", "10.0.0.1/24", "10.0.0.254/24").Ok());
  ASSERT_TRUE(gw.Link("wan", p, "eth1", "10.1.0.254/24", "10.1.0.2/24").Ok());
  ASSERT_TRUE(gw.Exec({"sysctl", "-w", "net.ipv4.ip_forward=1"}).Ok());
  ASSERT_TRUE(p.Exec({"ip", "route", "add", "default", "via", "10.1.0.254", "dev", "eth1"}).Ok());
  auto peer = RunInside(p, {kPython, Peer(), "run", "--tun", "zp0", "--addr", "10.99.0.2/30", "--listen", "51830",
                            "--psk", kPSK, "--counter-start", kUpperHalf, "--keepalive", "3600", "--log", kPeerLog});
  lab::Daemon d(r, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kPort)) << d.Output();
  Client c = Client::Login(r);
  // The router's own default route, kept by the static routing (metric 10),
  // whose re-check every 3 s also clears unmanaged default routes.
  ASSERT_EQ(c.Do("POST", "/api/routes", R"({"dst_address":"0.0.0.0/0","gateway":"10.0.0.254","distance":10})").status,
            200);
  auto routes = [&] { return r.Exec({"ip", "route", "show", "table", "main"}).output; };
  ASSERT_TRUE(testutil::Eventually([&] { return routes().find("default via 10.0.0.254") != std::string::npos; }))
      << routes();
  auto saved = c.Do("POST", "/api/vpn/zororov/tunnels",
                    R"({"name":"zr0","mode":"client","psk":")" + std::string(kPSK) +
                        R"(","remote_endpoint":"10.1.0.2:51830","local_address":"10.99.0.1/30",)"
                        R"("peer_address":"10.99.0.2","default_route":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_THAT(routes(), HasSubstr("default dev zr0 proto 98"));
  EXPECT_THAT(routes(), HasSubstr("10.1.0.2 via 10.0.0.254 dev eth1 proto 98"));
  // Traffic to anywhere goes into the tunnel; the tunnel's own datagrams do
  // not, or nothing would come back.
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(r, "10.99.0.2"); })) << peer->Output() << d.Output();
  (void)r.Exec({"ping", "-c", "1", "-W", "1", "192.0.2.77"});
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const Value& e : JsonLines(p, kPeerLog)) {
      if (e.value("dir", "") == "in" && e.value("size", 0) > 28) {
        return true;
      }
    }
    return false;
  }));
  // A re-check of the static routing puts its own default back once it is
  // gone; the tunnel's routes are still there after it.
  ASSERT_TRUE(r.Exec({"ip", "route", "del", "default", "via", "10.0.0.254", "metric", "10"}).Ok());
  ASSERT_TRUE(testutil::Eventually([&] { return routes().find("default via 10.0.0.254") != std::string::npos; }))
      << routes();
  EXPECT_THAT(routes(), HasSubstr("default dev zr0 proto 98")) << d.Output();
  EXPECT_THAT(routes(), HasSubstr("10.1.0.2 via 10.0.0.254 dev eth1 proto 98"));
  EXPECT_TRUE(Pings(r, "10.99.0.2"));

  const std::string id = Tunnel(c, "zr0").value("id", "");
  ASSERT_EQ(c.Do("POST", "/api/vpn/zororov/tunnels/" + id + "/stop").status, 200);
  EXPECT_THAT(routes(), HasSubstr("default via 10.0.0.254 dev eth1"));
  EXPECT_THAT(routes(), ::testing::Not(HasSubstr("proto 98")));
}

}  // namespace
}  // namespace quenzo::zororov
