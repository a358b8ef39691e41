// The daemon's bandwidth-test server and client against each other on the
// loopback (IPv4 and IPv6), and the server against a bare control
// connection: what is refused (a session id in use, too many sessions,
// a missing or wrong login), what bounds a session (rate, duration), and
// that datagrams from any address but the control connection's count for
// nothing and draw nothing.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bwtest/client.h"
#include "bwtest/protocol.h"
#include "bwtest/server.h"
#include "core/json.h"
#include "host/net_socket.h"
#include "testing/wait.h"

namespace quenzo::bwtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

ServerConfig Config(std::string addr = "127.0.0.1") {
  return ServerConfig{.enabled = true, .port = 0, .listen_addr = std::move(addr), .allow_anonymous = true};
}

TestStatus RunToEnd(Client& c, SessionRequest req) {
  EXPECT_TRUE(c.Run(req).has_value());
  EXPECT_TRUE(testutil::Eventually([&] { return !c.GetStatus().running; }, 30s));
  return c.GetStatus();
}

// A control connection of the test's own, line by line.
class Control {
 public:
  Control(const std::string& ip, int port) {
    auto conn = host::ConnectTCP(*host::SocketAddress::FromLiteral(ip, port), 2s);
    EXPECT_TRUE(conn.has_value());
    if (conn) {
      sock_ = std::move(*conn);
      (void)sock_.SetTimeouts(5000ms, 5000ms);
    }
  }
  void Send(const SessionHandshake& m) { EXPECT_TRUE(sock_.WriteAll(EncodeLine(m)).has_value()); }
  void SendRaw(std::string_view text) { EXPECT_TRUE(sock_.WriteAll(text).has_value()); }
  // The next line, or nullopt when the server closed or said nothing.
  std::optional<SessionHandshake> Next() {
    std::optional<SessionHandshake> got;
    while (!got) {
      if (!pending_.empty()) {
        got = DecodeLine(pending_.front()).value_or(SessionHandshake{.type = "<undecodable>"});
        pending_.erase(pending_.begin());
        break;
      }
      std::array<char, 65536> buf;
      auto n = sock_.Read(buf);
      if (!n || *n == 0) {
        return std::nullopt;
      }
      data_ +=
          reader_.Feed(std::span<const char>(buf.data(), *n), [this](std::string_view l) { pending_.emplace_back(l); });
    }
    return got;
  }
  // Reads until the server closes; how long that took.
  std::optional<Clock::duration> UntilClosed(std::chrono::seconds limit) {
    const auto begin = Clock::now();
    std::array<char, 65536> buf;
    while (Clock::now() - begin < limit) {
      auto n = sock_.Read(buf);
      if (!n && host::IsTimeout(n.error())) {
        continue;
      }
      if (!n || *n == 0) {
        return Clock::now() - begin;
      }
      data_ += reader_.Feed(std::span<const char>(buf.data(), *n), [](std::string_view) {});
    }
    return std::nullopt;
  }
  std::size_t data() const { return data_; }

 private:
  host::Socket sock_;
  StreamReader reader_;
  std::vector<std::string> pending_;
  std::size_t data_ = 0;
};

SessionHandshake Request(std::string id, std::string protocol, std::string direction, int duration = 5) {
  return SessionHandshake{.type = "request",
                          .session_id = std::move(id),
                          .protocol = std::move(protocol),
                          .direction = std::move(direction),
                          .bandwidth_limit = 8'000'000,
                          .packet_size = 1000,
                          .streams = 1,
                          .duration = duration};
}

TEST(ServerAndClient, EveryModeMovesTheBytesItIsAskedFor) {
  struct Case {
    std::string address;
    std::string protocol;
    std::string direction;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "udp", "tx"}, {"127.0.0.1", "udp", "rx"}, {"127.0.0.1", "udp", "both"}, {"127.0.0.1", "tcp", "tx"},
      {"127.0.0.1", "tcp", "rx"}, {"::1", "tcp", "both"},     {"::1", "udp", "both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.protocol + " " + c.direction);
    Server server(Config(c.address));
    if (auto started = server.Start(); !started) {
      if (c.address == "::1") {
        GTEST_SKIP() << "no IPv6 loopback here: " << started.error().Message();
      }
      FAIL() << started.error().Message();
    }
    Client client;
    // 8 Mbit/s for 2 s: about 2,000,000 bytes each way that sends.
    TestStatus st = RunToEnd(client, SessionRequest{.target = c.address,
                                                    .port = server.BoundPort(),
                                                    .protocol = c.protocol,
                                                    .direction = c.direction,
                                                    .bandwidth_limit = 8'000'000,
                                                    .packet_size = 1000,
                                                    .duration = 2});
    ASSERT_EQ(st.error, "");
    ASSERT_TRUE(st.summary.has_value());
    const TestSummary& s = *st.summary;
    EXPECT_NEAR(s.duration_sec, 2.0, 0.3);
    EXPECT_GE(st.recent_samples.size(), 3U);
    if (c.direction != "rx") {
      EXPECT_NEAR(static_cast<double>(s.total_tx_bytes), 2.05e6, 0.3e6);
    } else {
      EXPECT_EQ(s.total_tx_bytes, 0);
    }
    if (c.direction == "tx") {
      // What the server reported it received, at most a report behind.
      EXPECT_LE(s.total_rx_bytes, s.total_tx_bytes);
      EXPECT_GE(s.total_rx_bytes, s.total_tx_bytes * 0.75);
    } else {
      EXPECT_NEAR(static_cast<double>(s.total_rx_bytes), 2.05e6, 0.35e6);
    }
    if (c.protocol == "udp") {
      EXPECT_EQ(s.total_lost_packets, 0);
      EXPECT_EQ(s.total_tx_errors, 0);
    }
    EXPECT_TRUE(testutil::Eventually([&] { return server.Status().active_sessions == 0; }, 5s))
        << "the stop line ends the session";
    EXPECT_EQ(server.Status().total_sessions_served, 1);
  }
}

// A result the server's limit held back says so: the server tells the cap
// in its accept line when it sends slower than asked, and the client puts
// it in the summary (and so in the history) for a test that receives.
TEST(ServerAndClient, AReceiveResultCappedByTheServerSaysSo) {
  struct Case {
    std::string direction;
    std::int64_t asked;  // bits per second; 0: none
    std::int64_t cap;    // in the summary
  };
  const std::vector<Case> cases = {
      {"rx", 0, 4'000'000},            // none asked: the server's limit
      {"both", 8'000'000, 4'000'000},  // more than the limit
      {"rx", 2'000'000, 0},            // within the limit: the client's own rate
      {"tx", 0, 0},                    // the server sends nothing
  };
  ServerConfig cfg = Config();
  cfg.max_bandwidth = 4'000'000;
  Server server(cfg);
  ASSERT_TRUE(server.Start().has_value());
  ASSERT_EQ(server.Status().max_bandwidth, 4'000'000) << "the cap in force is shown in the status";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction + " " + std::to_string(c.asked));
    Client client;
    TestStatus st = RunToEnd(client, SessionRequest{.target = "127.0.0.1",
                                                    .port = server.BoundPort(),
                                                    .protocol = "tcp",
                                                    .direction = c.direction,
                                                    .bandwidth_limit = c.asked,
                                                    .duration = 1});
    ASSERT_EQ(st.error, "");
    ASSERT_TRUE(st.summary.has_value());
    EXPECT_EQ(st.summary->server_rate_cap, c.cap);
    EXPECT_EQ(st.summary->note, c.cap > 0 ? "receive rate capped by the server at 4 Mbit/s" : "");
    const std::string json = core::json::EncodeBody(*st.summary);
    EXPECT_EQ(json.find("server_rate_cap") != std::string::npos, c.cap > 0) << json;
    EXPECT_TRUE(testutil::Eventually([&] { return server.Status().active_sessions == 0; }, 5s));
  }
}

TEST(Server, StopRightAfterStartEndsCleanly) {
  // Stop may come before the server's threads first run (an API call that
  // enables and then disables it at once): they must find the sockets gone
  // and end, not use them.
  for (int i = 0; i < 200; ++i) {
    Server server(Config());
    ASSERT_TRUE(server.Start().has_value());
    server.Stop();
    EXPECT_FALSE(server.Status().running);
  }
  // And it starts again afterwards.
  Server server(Config());
  ASSERT_TRUE(server.Start().has_value());
  server.Stop();
  ASSERT_TRUE(server.Start().has_value());
  Control c("127.0.0.1", server.BoundPort());
  c.SendRaw("{\n");
  auto reject = c.Next();
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->type, "reject");
}

TEST(Server, RefusesWhatItMustAndClosesGently) {
  ServerConfig cfg = Config();
  cfg.max_sessions = 2;
  Server server(cfg);
  ASSERT_TRUE(server.Start().has_value());
  const int port = server.BoundPort();

  {
    Control bad("127.0.0.1", port);
    bad.SendRaw("{\n");
    auto reject = bad.Next();
    ASSERT_TRUE(reject.has_value());
    EXPECT_EQ(reject->type, "reject");
    EXPECT_EQ(reject->message, "Invalid handshake JSON");
    EXPECT_FALSE(bad.Next().has_value()) << "then the connection closes";
  }
  {
    Control other("127.0.0.1", port);
    other.Send(SessionHandshake{.type = "stop"});
    EXPECT_FALSE(other.Next().has_value()) << "a first line of another type: closed without an answer";
  }

  Control first("127.0.0.1", port);
  first.Send(Request("same-id", "tcp", "tx"));
  auto accept = first.Next();
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(accept->type, "accept");
  EXPECT_EQ(accept->message, "Ready");
  EXPECT_EQ(accept->udp_port, port);
  auto report = first.Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->type, "report");
  EXPECT_EQ(report->rx_bytes, 0);

  // The id in use is refused, never taken over.
  Control thief("127.0.0.1", port);
  thief.Send(Request("same-id", "udp", "rx"));
  auto refused = thief.Next();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->type, "reject");
  EXPECT_EQ(refused->message, "session id already in use");
  EXPECT_FALSE(first.Next() == std::nullopt) << "the first session goes on";

  // An empty id is made by the server.
  Control second("127.0.0.1", port);
  second.Send(Request("", "udp", "tx"));
  auto made = second.Next();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->type, "accept");
  EXPECT_THAT(made->session_id, StartsWith("bw-"));
  EXPECT_EQ(server.Status().active_sessions, 2);

  // The third at once is one too many.
  Control third("127.0.0.1", port);
  third.Send(Request("third", "udp", "tx"));
  auto busy = third.Next();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->type, "reject");
  EXPECT_EQ(busy->message, "server busy: at most 2 sessions at once");

  // Stop ends every session; the totals stay; a new start serves again.
  const std::int64_t served = server.Status().total_sessions_served;
  EXPECT_EQ(served, 2);
  server.Stop();
  EXPECT_TRUE(first.UntilClosed(5s).has_value());
  EXPECT_EQ(server.Status().active_sessions, 0);
  EXPECT_FALSE(server.Status().running);
  EXPECT_EQ(server.Status().total_sessions_served, served);
  ASSERT_TRUE(server.Start().has_value());
  Control again("127.0.0.1", server.BoundPort());
  again.Send(Request("same-id", "tcp", "tx"));
  auto ok = again.Next();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->type, "accept");
}

TEST(Server, AnonymousTestsOnlyWhenAllowed) {
  ServerConfig cfg = Config();
  cfg.allow_anonymous = false;
  Server server(cfg);
  std::vector<std::string> asked;
  server.SetAuthenticator(
      [&asked](const host::SocketAddress& peer, std::string_view user, std::string_view pass) -> core::Result<void> {
        asked.push_back(peer.Host() + " " + std::string(user));
        if (user == "alice" && pass == "secret") {
          return {};
        }
        return core::Fail(core::Error("invalid username or password"));
      });
  ASSERT_TRUE(server.Start().has_value());
  struct Case {
    std::string user, password, type, message;
  };
  const std::vector<Case> cases = {
      {"", "", "reject", "Authentication required"},
      {"alice", "wrong", "reject", "Authentication failed: invalid username or password"},
      {"alice", "secret", "accept", "Ready"},
  };
  for (const Case& c : cases) {
    Control conn("127.0.0.1", server.BoundPort());
    SessionHandshake req = Request("auth-" + c.user + c.password, "tcp", "tx");
    req.username = c.user;
    req.password = c.password;
    conn.Send(req);
    auto answer = conn.Next();
    ASSERT_TRUE(answer.has_value()) << c.user;
    EXPECT_EQ(answer->type, c.type) << c.user;
    EXPECT_EQ(answer->message, c.message) << c.user;
  }
  EXPECT_THAT(asked, ::testing::ElementsAre("127.0.0.1 alice", "127.0.0.1 alice"));

  // The daemon's client brings the credentials of its request.
  Client client;
  TestStatus st = RunToEnd(client, SessionRequest{.target = "127.0.0.1",
                                                  .port = server.BoundPort(),
                                                  .protocol = "tcp",
                                                  .direction = "tx",
                                                  .bandwidth_limit = 1'000'000,
                                                  .duration = 1,
                                                  .username = "alice",
                                                  .password = "wrong"});
  EXPECT_EQ(st.error, "Server rejected test: Authentication failed: invalid username or password");
  EXPECT_FALSE(st.summary.has_value());
  EXPECT_EQ(EncodeLine(SessionHandshake{}).find("password"), std::string::npos);
}

TEST(Server, SendsOnlyToTheControlConnectionsAddress) {
  Server server(Config());
  ASSERT_TRUE(server.Start().has_value());
  const int port = server.BoundPort();
  // A third party on another address of the loopback sends a datagram that
  // carries the session's hash: it must neither count nor draw the stream.
  auto third = host::BindUDP(*host::SocketAddress::FromLiteral("127.0.0.2", 0));
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  (void)third->SetTimeouts(100ms, 0ms);
  auto legit = host::BindUDP(*host::SocketAddress::FromLiteral("127.0.0.1", 0));
  ASSERT_TRUE(legit.has_value());
  (void)legit->SetTimeouts(100ms, 0ms);

  Control conn("127.0.0.1", port);
  SessionHandshake req = Request("victim", "udp", "both");  // no udp_port: the port would be learnt
  req.bandwidth_limit = 800'000;
  conn.Send(req);
  ASSERT_EQ(conn.Next()->type, "accept");

  std::vector<char> forged(100, 0);
  EncodeHeader(forged, PacketHeader{.session_hash = HashSessionID("victim"), .sequence = 1, .payload_length = 64});
  auto to = *host::SocketAddress::FromLiteral("127.0.0.1", port);
  ASSERT_TRUE(host::SendDatagrams(*third, to, std::vector<host::OutDatagram>{forged}).has_value());
  // Then the real client, from the control connection's address. No pause
  // between them: over the loopback a datagram is in the receiving socket's
  // queue when its send returns, and the server reads that queue in order,
  // so the forged datagram is the first the server sees.
  std::vector<char> real(100, 0);
  EncodeHeader(real, PacketHeader{.session_hash = HashSessionID("victim"), .sequence = 1, .payload_length = 64});
  ASSERT_TRUE(host::SendDatagrams(*legit, to, std::vector<host::OutDatagram>{real}).has_value());

  auto receive = [](host::Socket& s) {
    std::array<char, 64> buf;
    std::vector<host::InDatagram> slots(1);
    slots[0].buffer = buf;
    int n = 0;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
      auto got = host::ReceiveDatagrams(s, slots);
      if (got && *got > 0) {
        n += static_cast<int>(*got);
      }
    }
    return n;
  };
  EXPECT_GT(receive(*legit), 0) << "the client gets its stream";
  EXPECT_EQ(receive(*third), 0) << "the third party gets nothing";
  // Reports count the real datagram only.
  std::int64_t rx_packets = -1;
  for (int i = 0; i < 10 && rx_packets != 1; ++i) {
    auto m = conn.Next();
    ASSERT_TRUE(m.has_value());
    rx_packets = m->rx_packets;
  }
  EXPECT_EQ(rx_packets, 1);
}

TEST(Server, BoundsRateAndDuration) {
  ServerConfig cfg = Config();
  cfg.max_bandwidth = 4'000'000;  // 500,000 bytes a second
  cfg.max_duration = 1;
  Server server(cfg);
  ASSERT_TRUE(server.Start().has_value());
  // Unlimited and endless, asked by a client that never sends its stop
  // line: the accept line tells both caps, the server sends at its limit
  // for 1 s and no longer, then closes the connection after a short linger.
  Control conn("127.0.0.1", server.BoundPort());
  SessionHandshake req = Request("greedy", "tcp", "rx", 0);
  req.bandwidth_limit = 0;
  conn.Send(req);
  std::optional<SessionHandshake> accept = conn.Next();
  ASSERT_TRUE(accept.has_value());
  ASSERT_EQ(accept->type, "accept");
  EXPECT_EQ(accept->bandwidth_limit, 4'000'000);
  EXPECT_EQ(accept->duration, 1);
  auto closed = conn.UntilClosed(20s);
  ASSERT_TRUE(closed.has_value()) << "an endless session must end";
  // 1 s at 500,000 bytes a second, the bucket's first 25,000 and a block
  // in flight: well below the 1.5 MB that 1 s more would add.
  EXPECT_LE(conn.data(), 500'000 + 200'000) << "1 s at the server's rate at most";
  EXPECT_GE(conn.data(), 250'000);
}

// A span the server cuts (an endless test, or longer than its limit) ends at
// the cut: the client stops there and its result says so, as it says a
// rate cap; a span within the limit is the client's own.
TEST(ServerAndClient, ADurationCutByTheServerSaysSo) {
  struct Case {
    int asked;  // seconds; 0: endless
    int cap;    // in the summary
  };
  const std::vector<Case> cases = {{0, 1}, {3, 1}, {1, 0}};
  ServerConfig cfg = Config();
  cfg.max_duration = 1;
  Server server(cfg);
  ASSERT_TRUE(server.Start().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Client client;
    TestStatus st = RunToEnd(client, SessionRequest{.target = "127.0.0.1",
                                                    .port = server.BoundPort(),
                                                    .protocol = "tcp",
                                                    .direction = "rx",
                                                    .bandwidth_limit = 8'000'000,
                                                    .duration = c.asked});
    ASSERT_EQ(st.error, "");
    ASSERT_TRUE(st.summary.has_value());
    EXPECT_EQ(st.summary->server_duration_cap, c.cap);
    EXPECT_EQ(st.summary->note, c.cap > 0 ? "duration capped by the server at 1 s" : "");
    EXPECT_LT(st.summary->duration_sec, 1.5) << "the test ends at the cut";
    EXPECT_TRUE(testutil::Eventually([&] { return server.Status().active_sessions == 0; }, 5s));
  }
  // Both caps at once: one note after the other.
  cfg.max_bandwidth = 4'000'000;
  ASSERT_TRUE(server.Reconfigure(cfg).has_value());
  Client client;
  TestStatus st = RunToEnd(
      client,
      SessionRequest{
          .target = "127.0.0.1", .port = server.BoundPort(), .protocol = "tcp", .direction = "rx", .duration = 0});
  ASSERT_TRUE(st.summary.has_value()) << st.error;
  EXPECT_EQ(st.summary->note, "receive rate capped by the server at 4 Mbit/s; duration capped by the server at 1 s");
}

TEST(Client, FailuresAreReportedNotSummed) {
  Client client;
  // A port nobody listens on: refused at once, no summary.
  auto probe = host::ListenTCP(*host::SocketAddress::FromLiteral("127.0.0.1", 0));
  ASSERT_TRUE(probe.has_value());
  const int dead_port = probe->LocalAddress()->Port();
  probe->Close();
  TestStatus st = RunToEnd(client, SessionRequest{.target = "127.0.0.1", .port = dead_port, .duration = 1});
  EXPECT_EQ(st.error, "Failed to connect to control port 127.0.0.1:" + std::to_string(dead_port) +
                          ": dial tcp 127.0.0.1:" + std::to_string(dead_port) + ": connect: Connection refused");
  EXPECT_FALSE(st.summary.has_value());
  EXPECT_FALSE(st.running);

  // Datagrams too large for any path: every send is an error, none a success.
  Server server(Config());
  ASSERT_TRUE(server.Start().has_value());
  st = RunToEnd(client, SessionRequest{.target = "127.0.0.1",
                                       .port = server.BoundPort(),
                                       .protocol = "udp",
                                       .direction = "tx",
                                       .packet_size = 70'000,
                                       .duration = 1});
  ASSERT_TRUE(st.summary.has_value());
  EXPECT_EQ(st.summary->total_tx_packets, 0);
  EXPECT_EQ(st.summary->total_tx_bytes, 0);
  EXPECT_GT(st.summary->total_tx_errors, 0);
  EXPECT_THAT(st.error, StartsWith("no test datagram could be sent: sendto: Message too long"));

  // One test at a time; a second Run leaves the running one as it is.
  ASSERT_TRUE(client.Run(SessionRequest{.target = "127.0.0.1", .port = server.BoundPort(), .duration = 0}));
  const std::string id = client.GetStatus().session_id;
  auto again = client.Run(SessionRequest{.target = "127.0.0.1", .port = server.BoundPort()});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "a bandwidth test is already in progress");
  EXPECT_EQ(client.GetStatus().session_id, id);
  // An endless test runs until stopped, and then sums up.
  ASSERT_TRUE(testutil::Eventually([&] { return client.GetStatus().recent_samples.size() >= 2; }, 10s));
  client.Stop();
  ASSERT_TRUE(testutil::Eventually([&] { return !client.GetStatus().running; }, 10s));
  EXPECT_TRUE(client.GetStatus().summary.has_value());
  EXPECT_TRUE(testutil::Eventually([&] { return server.Status().active_sessions == 0; }, 5s))
      << "the stop line went out";
}

TEST(Client, NormalisesItsRequest) {
  SessionRequest r = NormalizeSessionRequest({});
  EXPECT_EQ(r.target, "127.0.0.1");
  EXPECT_EQ(r.port, 2000);
  EXPECT_EQ(r.protocol, "udp");
  EXPECT_EQ(r.direction, "both");
  EXPECT_EQ(r.packet_size, 1472);
  EXPECT_EQ(r.streams, 1);
  EXPECT_EQ(r.duration, 0);
  r = NormalizeSessionRequest({.protocol = "TCP", .direction = "up", .streams = 20, .duration = -1});
  EXPECT_EQ(r.protocol, "udp");
  EXPECT_EQ(r.direction, "both");
  EXPECT_EQ(r.streams, 8);
  EXPECT_EQ(r.duration, 10);
}

TEST(Server, NormalisesWithinItsLimits) {
  ServerConfig c;
  struct Case {
    int packet_size, duration;
    std::int64_t bw;
    int want_size, want_duration;
    std::int64_t want_bw;
  };
  const std::vector<Case> cases = {
      {10, -5, 0, 64, 10, kDefaultMaxBandwidth},
      {0, 0, 5'000'000, 1472, kDefaultMaxDuration, 5'000'000},
      {100'000, 100'000, 10'000'000'000, 65507, kDefaultMaxDuration, kDefaultMaxBandwidth},
  };
  for (const Case& x : cases) {
    SessionHandshake n = NormalizeRequest(
        SessionHandshake{
            .session_id = "x", .bandwidth_limit = x.bw, .packet_size = x.packet_size, .duration = x.duration},
        c);
    EXPECT_EQ(n.packet_size, x.want_size);
    EXPECT_EQ(n.duration, x.want_duration);
    EXPECT_EQ(n.bandwidth_limit, x.want_bw);
  }
}

}  // namespace
}  // namespace quenzo::bwtest
