// EoIP through the real norvane-router in lab sandboxes: against the Python
// reference peer written from the encapsulation table (pings both ways, the
// header bytes exactly as the table, the peer heard through its keepalives,
// the MSS clamping rule there once after a firewall change and after a
// restart), against a second daemon with a host bridged on each side (the
// tunnel kept in the daemon's own bridge across rebuilds), two tunnels to
// one peer each getting its own frames, frames with VLAN tags carried
// whole both ways, and 10,000 random protocol-47 packets from the peer's
// own address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "zororov/tunnel_lab.h"

namespace quenzo::eoip {
namespace {

using namespace tunnel_lab;
using ::testing::HasSubstr;

class EoIPLab : public lab::LabTest {};

constexpr const char* kPeerLog = "/tmp/eoip-peer.log";

std::string Peer() { return EOIP_PEER; }

Value TunnelNamed(const Client& c, const std::string& name) {
  for (const auto& t : c.Get("/api/vpn/eoip")) {
    if (t.value("name", "") == name) {
      return t;
    }
  }
  return Value();
}

// How many times the mangle table holds the clamping rule of the link.
int ClampRules(const Sandbox& box, const std::string& link) {
  const std::string rules = box.Exec({"iptables", "-t", "mangle", "-S", "FORWARD"}).output;
  const std::string rule =
      "-A FORWARD -o " + link + " -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";
  int n = 0;
  for (auto p = rules.find(rule); p != std::string::npos; p = rules.find(rule, p + 1)) {
    ++n;
  }
  return n;
}

TEST_F(EoIPLab, DaemonAgainstThePythonPeer) {
  Sandbox r("er");
  Sandbox p("ep");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  auto d = std::make_unique<lab::Daemon>(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kPort)) << d->Output();
  Client c = Client::Login(r);
  auto saved = c.Do("POST", "/api/vpn/eoip",
                    R"({"name":"eoip-a","tunnel_id":300,"remote_address":"10.0.0.2","ip_address":"10.60.0.1/24",)"
                    R"("clamp_mss":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto peer = RunInside(p, {kPython, Peer(), "run", "--tap", "eoip0", "--addr", "10.60.0.2/24", "--remote", "10.0.0.1",
                            "--id", "300", "--keepalive", "2", "--alternate-version", "--log", kPeerLog});

  ASSERT_TRUE(testutil::Eventually([&] { return Pings(p, "10.60.0.1"); })) << peer->Output() << d->Output();
  EXPECT_TRUE(r.Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1400", "10.60.0.2"}).Ok());
  EXPECT_GT(TcpBytes(p, r, "10.60.0.1", 1), 100'000u);
  EXPECT_TRUE(testutil::Eventually([&] { return TunnelNamed(c, "eoip-a").value("running", false); }));
  Value t = TunnelNamed(c, "eoip-a");
  EXPECT_GT(t.value("rx_packets", 0), 0);
  EXPECT_GT(t.value("tx_packets", 0), 0);
  EXPECT_FALSE(t.value("rx_human", "").empty());
  EXPECT_EQ(c.Get("/api/vpn/status").value("active_eoip", 0), 1);

  // The headers as the table gives them: flags 0x20, version 0x01, protocol
  // 0x64 0x00, the frame's length big-endian, tunnel id 300 as 0x2C 0x01.
  int frames = 0;
  int keepalives = 0;
  const std::regex data("20016400([0-9a-f]{4})2c01");
  // The daemon's keepalives come every 5 s, so one is there within a few.
  ASSERT_TRUE(testutil::Eventually([&] {
    frames = keepalives = 0;
    for (const Value& e : JsonLines(p, kPeerLog)) {
      if (e.value("dir", "") != "in") {
        continue;
      }
      const std::string h = e.value("header", "");
      if (h == "2001640000002c01") {
        ++keepalives;
        EXPECT_EQ(e.value("after", -1), 0) << "a keepalive is the header alone";
        continue;
      }
      std::smatch m;
      EXPECT_TRUE(std::regex_match(h, m, data)) << h;
      if (!m.empty()) {
        EXPECT_EQ(std::stoi(m[1].str(), nullptr, 16), e.value("after", -1)) << h;
      }
      ++frames;
    }
    return keepalives > 0;
  }));
  EXPECT_GT(frames, 3);

  // The clamping rule: there once, also after a change of the firewall's
  // rules (which replaces the mangle table) and after a restart.
  EXPECT_EQ(ClampRules(r, "eoip-a"), 1);
  auto rule = c.Do("POST", "/api/firewall/filter",
                   R"({"chain":"input","action":"accept","protocol":"tcp",)"
                   R"("dst_port":"2222"})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  EXPECT_EQ(ClampRules(r, "eoip-a"), 1) << r.Exec({"iptables", "-t", "mangle", "-S"}).output;
  d.reset();
  d = std::make_unique<lab::Daemon>(r, WithAdmin());
  ASSERT_TRUE(d->WaitForPort(kPort)) << d->Output();
  EXPECT_EQ(ClampRules(r, "eoip-a"), 1) << r.Exec({"iptables", "-t", "mangle", "-S"}).output;
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(p, "10.60.0.1"); })) << d->Output();
  // Disabled, the tunnel's rule goes, from the kernel and from the rule set.
  c = Client::Login(r);
  const std::string id = TunnelNamed(c, "eoip-a").value("id", "");
  ASSERT_EQ(c.Do("POST", "/api/vpn/eoip/" + id + "/state", R"({"disabled":true})").status, 200);
  EXPECT_EQ(ClampRules(r, "eoip-a"), 0);
}

// Two daemons, each bridging its tunnel with a LAN port; a host on each LAN.
// The first router's bridge is its own (made through the API), and its
// tunnel stays in it whenever the tunnel's link is made again.
TEST_F(EoIPLab, HostsBridgedOnEachSideReachEachOther) {
  Sandbox r1("er1");
  Sandbox r2("er2");
  Sandbox h1("eh1");
  Sandbox h2("eh2");
  ASSERT_TRUE(r1.Link("eth1", r2, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  ASSERT_TRUE(r1.Link("lan", h1, "eth0", "", "10.70.0.1/24").Ok());
  ASSERT_TRUE(r2.Link("lan", h2, "eth0", "", "10.70.0.2/24").Ok());
  lab::Daemon d1(r1, WithAdmin());
  lab::Daemon d2(r2, WithAdmin());
  ASSERT_TRUE(d1.WaitForPort(kPort)) << d1.Output();
  ASSERT_TRUE(d2.WaitForPort(kPort)) << d2.Output();
  for (auto [box, remote] : {std::pair{&r1, "10.0.0.2"}, std::pair{&r2, "10.0.0.1"}}) {
    Client c = Client::Login(*box);
    auto saved = c.Do("POST", "/api/vpn/eoip",
                      std::string(R"({"name":"eoip-b","tunnel_id":7,"remote_address":")") + remote + "\"}");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  Client c1 = Client::Login(r1);
  // Without spanning tree: a port joins forwarding at once.
  ASSERT_EQ(c1.Do("POST", "/api/bridge/bridges", R"({"name":"br0","stp":"none"})").status, 200);
  for (const char* port : {"eoip-b", "lan"}) {
    auto added = c1.Do("POST", "/api/bridge/ports", std::string(R"({"bridge":"br0","interface":")") + port + "\"}");
    ASSERT_EQ(added.status, 200) << added.body;
  }
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"ip", "link", "add", "br0", "type", "bridge"},
                                              {"ip", "link", "set", "eoip-b", "master", "br0"},
                                              {"ip", "link", "set", "lan", "master", "br0"},
                                              {"ip", "link", "set", "br0", "up"}}) {
    auto done = r2.Exec(cmd);
    ASSERT_TRUE(done.Ok()) << done.Describe();
  }
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(h1, "10.70.0.2"); })) << d1.Output() << d2.Output();
  EXPECT_TRUE(h2.Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1400", "10.70.0.1"}).Ok());
  // TCP from host to host: the hosts' 64 KiB segments are cut to frames and
  // carry their checksums through both tunnel ends.
  EXPECT_GT(TcpBytes(h1, h2, "10.70.0.2"), 1'000'000u);
  EXPECT_TRUE(testutil::Eventually([&] { return TunnelNamed(c1, "eoip-b").value("running", false); }));
  EXPECT_GT(TunnelNamed(c1, "eoip-b").value("rx_packets", 0), 2);

  // The tunnel's link is made again by an enable of the running tunnel, by
  // an edit, and by a disable and enable: each time it is back in br0.
  const std::string id = TunnelNamed(c1, "eoip-b").value("id", "");
  const std::string state = "/api/vpn/eoip/" + id + "/state";
  auto in_bridge = [&] {
    return r1.Exec({"ip", "link", "show", "eoip-b"}).output.find("master br0") != std::string::npos;
  };
  struct Step {
    const char* name;
    std::vector<std::pair<std::string, std::string>> requests;  // path, body
  };
  const Step steps[] = {
      {"enabled again", {{state, R"({"disabled":false})"}}},
      {"edited",
       {{"/api/vpn/eoip", R"({"id":")" + id +
                              R"(","name":"eoip-b","tunnel_id":7,"remote_address":"10.0.0.2",)"
                              R"("comment":"edited"})"}}},
      {"disabled and enabled", {{state, R"({"disabled":true})"}, {state, R"({"disabled":false})"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [path, body] : step.requests) {
      auto done = c1.Do("POST", path, body);
      ASSERT_EQ(done.status, 200) << done.body;
    }
    EXPECT_TRUE(in_bridge()) << r1.Exec({"ip", "link", "show", "eoip-b"}).output << d1.Output();
    EXPECT_TRUE(testutil::Eventually([&] { return Pings(h1, "10.70.0.2"); })) << d1.Output();
  }
}

// Two tunnels to one peer, two reference ends on it: each tunnel gets the
// frames of its own tunnel id and no other's, through the GRE socket they
// share.
TEST_F(EoIPLab, TwoTunnelsToOnePeerEachGetTheirOwnFrames) {
  Sandbox r("e2r");
  Sandbox p("e2p");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  lab::Daemon d(r, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kPort)) << d.Output();
  Client c = Client::Login(r);
  for (const char* body :
       {R"({"name":"eoip-a","tunnel_id":300,"remote_address":"10.0.0.2","ip_address":"10.60.0.1/24"})",
        R"({"name":"eoip-b","tunnel_id":301,"remote_address":"10.0.0.2","ip_address":"10.61.0.1/24"})"}) {
    auto saved = c.Do("POST", "/api/vpn/eoip", body);
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  auto end300 = RunInside(p, {kPython, Peer(), "run", "--tap", "eoip0", "--addr", "10.60.0.2/24", "--remote",
                              "10.0.0.1", "--id", "300", "--keepalive", "2"});
  auto end301 = RunInside(p, {kPython, Peer(), "run", "--tap", "eoip1", "--addr", "10.61.0.2/24", "--remote",
                              "10.0.0.1", "--id", "301", "--keepalive", "2"});
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(p, "10.60.0.1") && Pings(p, "10.61.0.1"); }))
      << end300->Output() << end301->Output() << d.Output();
  const int a_before = TunnelNamed(c, "eoip-a").value("rx_packets", 0);
  const int b_before = TunnelNamed(c, "eoip-b").value("rx_packets", 0);
  // 200 echo requests over the first: the second hears its own end's
  // occasional frames (neighbour discovery) at most.
  ASSERT_TRUE(p.Exec({"ping", "-c", "200", "-i", "0.01", "-W", "2", "10.60.0.1"}).Ok());
  EXPECT_GE(TunnelNamed(c, "eoip-a").value("rx_packets", 0), a_before + 200);
  EXPECT_LT(TunnelNamed(c, "eoip-b").value("rx_packets", 0), b_before + 20);
  EXPECT_TRUE(TunnelNamed(c, "eoip-a").value("running", false));
  EXPECT_TRUE(TunnelNamed(c, "eoip-b").value("running", false));
}

// The hex lines of a file in the sandbox, sorted.
std::vector<std::string> HexLines(const Sandbox& box, const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(box.ReadFile(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Frames (hex) in short: the length and first bytes of each.
std::string Brief(const std::vector<std::string>& frames) {
  std::string out;
  for (const std::string& f : frames) {
    out += std::to_string(f.size() / 2) + " bytes: " + f.substr(0, 48) + "...\n";
  }
  return out;
}

// Frames with VLAN tags sent on the tunnel's link leave on the wire byte for
// byte, and frames from the peer reach the link the same, tags included:
// 802.1Q (8100 000a) and QinQ (88a8 outer, 8100 inner), from the shortest
// frame to the longest the link's MTU lets through. The peer end reads and
// writes the wire by the encapsulation table alone.
TEST_F(EoIPLab, TaggedFramesCrossWholeBothWays) {
  Sandbox r("evr");
  Sandbox p("evp");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  lab::Daemon d(r, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kPort)) << d.Output();
  Client c = Client::Login(r);
  auto saved = c.Do("POST", "/api/vpn/eoip", R"({"name":"eoip-v","tunnel_id":400,"remote_address":"10.0.0.2"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(testutil::Eventually([&] { return r.Exec({"ip", "link", "show", "dev", "eoip-v"}).Ok(); }));

  // Every frame from one source address (the captures keep only those), a
  // local EtherType inside, and a payload that tells its bytes apart.
  const std::string kSource = "02:00:00:00:00:01";
  auto frame = [](const std::string& tags, std::size_t total) {
    std::string hex =
        "020000000002"
        "020000000001" +
        tags + "88b5";
    std::size_t bytes = hex.size() / 2;
    for (std::size_t i = 0; bytes < total; ++i, ++bytes) {
      hex += core::Sprintf("%02x", (i * 7 + total) % 256);
    }
    return hex;
  };
  // The link's MTU is 1500: one 802.1Q tag rides on top of it, a QinQ
  // frame's second tag does not.
  std::vector<std::string> frames;
  for (std::size_t total : {60, 61, 500, 1000, 1517, 1518}) {
    frames.push_back(frame("8100000a", total));
  }
  for (std::size_t total : {60, 1000, 1513, 1514}) {
    frames.push_back(
        frame("88a80014"
              "8100000a",
              total));
  }
  frames.push_back(frame("", 1514));
  std::string list;
  for (const std::string& f : frames) {
    list += f + "\n";
  }
  ASSERT_TRUE(r.WriteFile("/tmp/frames.hex", list));
  ASSERT_TRUE(p.WriteFile("/tmp/frames.hex", list));
  std::vector<std::string> want = frames;
  std::sort(want.begin(), want.end());
  const std::string count = std::to_string(frames.size());

  // From the tunnel's link to the wire.
  auto wire = RunInside(p, {kPython, Peer(), "capture", "--remote", "10.0.0.1", "--id", "400", "--mac", kSource,
                            "--count", count, "--out", "/tmp/wire.hex"});
  ASSERT_TRUE(testutil::Eventually([&] { return p.FileExists("/tmp/wire.hex"); })) << wire->Output();
  auto sent = r.Exec({kPython, Peer(), "link-send", "--link", "eoip-v", "--frames", "/tmp/frames.hex"});
  ASSERT_TRUE(sent.Ok()) << sent.Describe();
  EXPECT_TRUE(testutil::Eventually([&] { return HexLines(p, "/tmp/wire.hex").size() == frames.size(); }))
      << wire->Output() << d.Output();
  const auto on_wire = HexLines(p, "/tmp/wire.hex");
  EXPECT_TRUE(on_wire == want) << "on the wire:\n" << Brief(on_wire) << "sent:\n" << Brief(want);

  // From the wire to the tunnel's link.
  auto link = RunInside(r, {kPython, Peer(), "link-capture", "--link", "eoip-v", "--mac", kSource, "--count", count,
                            "--out", "/tmp/link.hex"});
  ASSERT_TRUE(testutil::Eventually([&] { return r.FileExists("/tmp/link.hex"); })) << link->Output();
  auto from_peer = p.Exec({kPython, Peer(), "send", "--to", "10.0.0.1", "--id", "400", "--frames", "/tmp/frames.hex"});
  ASSERT_TRUE(from_peer.Ok()) << from_peer.Describe();
  EXPECT_TRUE(testutil::Eventually([&] { return HexLines(r, "/tmp/link.hex").size() == frames.size(); }))
      << link->Output() << d.Output();
  const auto on_link = HexLines(r, "/tmp/link.hex");
  EXPECT_TRUE(on_link == want) << "on the link:\n" << Brief(on_link) << "sent:\n" << Brief(want);
}

TEST_F(EoIPLab, TenThousandRandomGREPacketsAreSkipped) {
  Sandbox r("ef");
  Sandbox p("efp");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  lab::Daemon d(r, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kPort)) << d.Output();
  Client c = Client::Login(r);
  ASSERT_EQ(c.Do("POST", "/api/vpn/eoip",
                 R"({"name":"eoip-f","tunnel_id":300,"remote_address":"10.0.0.2","ip_address":"10.60.0.1/24"})")
                .status,
            200);
  const long rss_before = ResidentKiB(d.Pid());
  // From the peer's own address, so every packet passes the source check.
  auto fuzz = p.Exec({kPython, Peer(), "fuzz", "--to", "10.0.0.1", "--id", "300", "--count", "10000"},
                     {.timeout = std::chrono::minutes(5), .merge_stderr = false});
  ASSERT_TRUE(fuzz.Ok()) << fuzz.Describe() << fuzz.error;
  // The keepalive that ends the run is heard, so every packet before it was
  // read: nothing was delivered and nothing kept.
  ASSERT_TRUE(testutil::Eventually([&] { return TunnelNamed(c, "eoip-f").value("running", false); })) << d.Output();
  EXPECT_EQ(TunnelNamed(c, "eoip-f").value("rx_packets", -1), 0);
  EXPECT_LT(ResidentKiB(d.Pid()) - rss_before, 2048) << rss_before;
  // And the tunnel still carries frames.
  auto peer = RunInside(p, {kPython, Peer(), "run", "--tap", "eoip0", "--addr", "10.60.0.2/24", "--remote", "10.0.0.1",
                            "--id", "300", "--log", kPeerLog});
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(p, "10.60.0.1"); })) << peer->Output();
}

}  // namespace
}  // namespace quenzo::eoip
