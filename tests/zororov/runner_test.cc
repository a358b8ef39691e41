// The tunnel runner over in-memory sockets and devices: two ends on a fake
// network, or one end and the test playing the peer with the wire format.
#include "zororov/tunnel_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::zororov {
namespace {

using std::chrono::milliseconds;
using testutil::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

constexpr milliseconds kWait{5000};
const std::string kPSK = "correct horse battery staple";

// An IPv4-looking packet of n bytes: first nibble 4, then text that
// compresses well or random bytes that do not.
Bytes Packet(std::size_t n, std::uint8_t seed, bool compressible = false) {
  Bytes p(n);
  std::mt19937 random(seed);
  p[0] = 0x45;
  for (std::size_t i = 1; i < n; ++i) {
    p[i] = compressible ? static_cast<std::uint8_t>('a' + (i % 4)) : static_cast<std::uint8_t>(random());
  }
  return p;
}

// The clocks of the counters' start.
std::uint64_t g_clock = 0;
std::uint64_t TestClock() { return g_clock; }

// One router: its fake kernel, sockets and counter floors.
struct End {
  End(host::FakeNetwork* net, const std::string& address) : io(net, address, &host.netlink) {}

  RunnerHost Host() {
    return {.io = io,
            .runner = host.runner,
            .netlink = host.netlink,
            .counters = counters,
            .now = TestClock,
            .keepalive = keepalive};
  }
  std::unique_ptr<TunnelRunner> Run(const TunnelInstance& cfg) {
    auto r = TunnelRunner::New(cfg, Host());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) {
      return nullptr;
    }
    (*r)->Start();
    return std::move(*r);
  }

  host::FakeHost host;
  host::FakeTunnelIO io;
  testutil::TempDir dir{"zororov-runner"};
  CounterStore counters{dir / "counters.json"};
  milliseconds keepalive{60'000};
};

TunnelInstance Server(std::string name = "zr0") {
  return {.id = "zororov-1", .name = std::move(name), .mode = "server", .listen_port = 51830, .psk = kPSK, .mtu = 1420};
}
TunnelInstance Client(std::string name = "zr1") {
  return {.id = "zororov-2",
          .name = std::move(name),
          .mode = "client",
          .remote_endpoint = "192.0.2.1:51830",
          .psk = kPSK,
          .mtu = 1420};
}

// The test's own end of a tunnel: seals and opens with the wire format.
struct Peer {
  Bytes Seal(std::uint8_t flags, std::uint64_t counter, const Bytes& payload) {
    Bytes d(payload.size() + kOverhead);
    WriteHeader(d.data(), flags, counter);
    EXPECT_TRUE(aead.Seal(d, payload).has_value());
    return d;
  }
  std::optional<Bytes> Open(const Bytes& d) {
    Bytes out(d.size());
    auto n = aead.Open(d, out);
    if (!n) {
      return std::nullopt;
    }
    out.resize(*n);
    return out;
  }
  Aead aead = std::move(Aead::New(DeriveKey(kPSK)).value());
};

const host::Endpoint kPeerAt{.address = *core::ParseIP("192.0.2.9"), .port = 40100};

TEST(RunnerTest, TwoEndsCarryPacketsBothWaysCompressedAndNot) {
  host::FakeNetwork net;
  End a(&net, "192.0.2.1");
  End b(&net, "192.0.2.2");
  g_clock = 1'000'000;
  TunnelInstance server = Server();
  TunnelInstance client = Client();
  client.compression = true;
  auto ra = a.Run(server);
  auto rb = b.Run(client);
  ASSERT_TRUE(ra && rb);

  struct Case {
    const char* name;
    Bytes packet;
    bool from_client;
  };
  const Case cases[] = {
      {"client to server, compressible", Packet(1000, 1, true), true},
      {"server to client, learnt peer", Packet(600, 2), false},
      {"client to server, incompressible", Packet(1200, 3), true},
      {"client to server, 40 bytes are never compressed", Packet(40, 4, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End& from = c.from_client ? b : a;
    End& to = c.from_client ? a : b;
    from.io.Tun(c.from_client ? "zr1" : "zr0")->Inject(c.packet);
    auto got = to.io.Tun(c.from_client ? "zr0" : "zr1")->WaitSent(kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, c.packet);
  }
  ASSERT_TRUE(Eventually([&] { return ra->GetTelemetry().packets_rx == 3 && rb->GetTelemetry().packets_rx == 1; }));
  const TunnelInstance tb = rb->GetTelemetry();
  EXPECT_EQ(tb.packets_tx, 3u);
  EXPECT_EQ(tb.compressed_packets, 1u);
  EXPECT_EQ(tb.raw_packets, 2u);
  EXPECT_EQ(tb.tx_bytes, 2240u);
  EXPECT_GT(tb.saved_bytes, 900u);
  EXPECT_EQ(tb.packets_rx, 1u);
  EXPECT_EQ(tb.rx_bytes, 600u);
  EXPECT_EQ(tb.active_peer_endpoint, "192.0.2.1:51830");
  EXPECT_THAT(tb.last_handshake, HasSubstr("s ago"));
  EXPECT_EQ(tb.raw_bytes_sent, tb.raw_bytes_out);  // it knew its peer from the start
  EXPECT_EQ(tb.compression_ratio, RatioText(tb.raw_bytes_out, tb.wire_bytes_out));
  const TunnelInstance ta = ra->GetTelemetry();
  EXPECT_EQ(ta.packets_rx, 3u);
  EXPECT_EQ(ta.raw_bytes_in, 2240u);
  EXPECT_EQ(ta.active_peer_endpoint, "192.0.2.2:40000");
  EXPECT_TRUE(ta.running);
  ra->Stop();
  EXPECT_FALSE(ra->GetTelemetry().running);
}

// A burst larger than a batch, both ways: every packet arrives once, in order.
TEST(RunnerTest, BurstsArriveWholeAndInOrder) {
  host::FakeNetwork net;
  End a(&net, "192.0.2.1");
  End b(&net, "192.0.2.2");
  g_clock = 42;
  auto ra = a.Run(Server());
  auto rb = b.Run(Client());
  ASSERT_TRUE(ra && rb);
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "client to server" : "server to client");
    std::vector<Bytes> burst;
    for (int i = 0; i < 100; ++i) {
      burst.push_back(Packet(100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    }
    for (const Bytes& p : burst) {
      (up ? b.io.Tun("zr1") : a.io.Tun("zr0"))->Inject(p);
    }
    auto to = up ? a.io.Tun("zr0") : b.io.Tun("zr1");
    for (const Bytes& p : burst) {
      auto got = to->WaitSent(kWait);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->bytes, p);
    }
  }
  EXPECT_EQ(ra->GetTelemetry().dropped_packets, 0u);
  EXPECT_EQ(rb->GetTelemetry().dropped_packets, 0u);
}

// A server end on no network whose peer the test plays: its runner, socket
// and device.
struct LoneServer {
  explicit LoneServer(std::uint64_t clock) : r((g_clock = clock, a.Run(Server()))) {}
  End a{nullptr, "192.0.2.1"};
  std::unique_ptr<TunnelRunner> r;
  std::shared_ptr<host::FakeChannel> udp = a.io.Udp(51830);
  std::shared_ptr<host::FakeChannel> tun = a.io.Tun("zr0");
};

TEST(RunnerTest, ReplayedForgedAndMalformedDatagramsAreDroppedAndCounted) {
  LoneServer end(5);
  auto& [a, r, udp, tun] = end;
  ASSERT_TRUE(r);
  Peer peer;

  const Bytes first = peer.Seal(0, 10, Packet(100, 1));
  udp->Inject(first, kPeerAt);
  ASSERT_TRUE(tun->WaitSent(kWait).has_value());

  Bytes forged = peer.Seal(0, 5000, Packet(100, 2));
  forged.back() ^= 1;
  Bytes short_one(27, 0xAE);
  Bytes wrong_magic = peer.Seal(0, 11, Packet(100, 3));
  wrong_magic[0] = 0xAF;
  Bytes zero = peer.Seal(0, 0, Packet(100, 4));
  for (const Bytes& bad : {first, forged, short_one, wrong_magic, zero}) {
    udp->Inject(bad, kPeerAt);
  }
  // A genuine datagram after them: delivered, so the forged counter 5000 did
  // not move the window. The receive task takes datagrams in order, so once
  // it is there every bad one before it was handled.
  const Bytes next = Packet(100, 5);
  udp->Inject(peer.Seal(0, 11, next), kPeerAt);
  auto got = tun->WaitSent(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, next);
  EXPECT_TRUE(tun->TakeSent().empty());
  ASSERT_TRUE(Eventually([&] { return r->GetTelemetry().packets_rx == 2; }));
  const TunnelInstance t = r->GetTelemetry();
  // Every datagram of 28 bytes or more counts on the wire, the 27 bytes not.
  EXPECT_EQ(t.wire_bytes_in, first.size() * 2 + forged.size() + wrong_magic.size() + zero.size() + 128);
  EXPECT_EQ(t.dropped_packets, 5u);  // the 27 bytes too

  // A compressed packet larger than this end's MTU (the peer's may be
  // larger) is delivered; a block that would expand beyond the datagram
  // limit is dropped and counted.
  const Bytes big = Packet(1500, 6, true);
  Bytes block(2048);
  block.resize(Compress(big, block));
  udp->Inject(peer.Seal(kFlagCompressed, 12, block), kPeerAt);
  got = tun->WaitSent(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, big);
  Bytes bomb(2048);
  bomb.resize(Compress(Bytes(4000, 0), bomb));
  udp->Inject(peer.Seal(kFlagCompressed, 13, bomb), kPeerAt);
  ASSERT_TRUE(Eventually([&] { return r->GetTelemetry().dropped_packets == 6; }));
  EXPECT_TRUE(tun->TakeSent().empty());
}

// Batches big enough that two threads open them (full ones): the replay window still
// takes each counter once, in the order the datagrams came, and what it
// refuses is counted.
TEST(RunnerTest, ABatchOpenedInParallelKeepsTheReplayCheckExact) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> counters;  // the batch, in arrival order
    std::vector<std::size_t> forged;      // positions whose tag is broken
    std::vector<std::size_t> delivered;   // positions that reach the device, in order
  };
  std::vector<std::uint64_t> in_order, twice, shuffled, stale;
  std::vector<std::size_t> all72, first_of_each, forty;
  for (std::uint64_t c = 1; c <= 72; ++c) {
    in_order.push_back(c);
    twice.push_back(c);
    twice.push_back(c);
    all72.push_back(c - 1);
    first_of_each.push_back(2 * (c - 1));
  }
  // Each run of eight reversed: late datagrams within the window.
  for (std::uint64_t base = 0; base < 72; base += 8) {
    for (std::uint64_t k = 8; k > 0; --k) {
      shuffled.push_back(base + k);
    }
  }
  // Forty far ahead, then forty more than 64 behind them.
  for (std::uint64_t c = 0; c < 40; ++c) {
    stale.push_back(1000 + c);
    forty.push_back(c);
  }
  for (std::uint64_t c = 0; c < 40; ++c) {
    stale.push_back(900 + c);
  }
  const std::vector<Case> cases = {
      {"in order", in_order, {}, all72},
      {"each counter twice in one batch", twice, {}, first_of_each},
      {"late within the window", shuffled, {}, all72},
      {"forged ones among them",
       in_order,
       {3, 17, 30},
       [&] {
         std::vector<std::size_t> kept;
         for (std::size_t i : all72) {
           if (i != 3 && i != 17 && i != 30) {
             kept.push_back(i);
           }
         }
         return kept;
       }()},
      {"too old once the batch moved the window", stale, {}, forty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneServer end(5);
    auto& [a, r, udp, tun] = end;
    ASSERT_TRUE(r);
    Peer peer;
    std::vector<host::FakeChannel::Packet> batch;
    for (std::size_t i = 0; i < c.counters.size(); ++i) {
      Bytes d = peer.Seal(0, c.counters[i], Packet(60 + i, static_cast<std::uint8_t>(i)));
      if (std::find(c.forged.begin(), c.forged.end(), i) != c.forged.end()) {
        d.back() ^= 1;
      }
      batch.push_back({std::move(d), kPeerAt});
    }
    udp->InjectAll(std::move(batch));
    for (std::size_t i : c.delivered) {
      auto got = tun->WaitSent(kWait);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->bytes, Packet(60 + i, static_cast<std::uint8_t>(i))) << "position " << i;
    }
    const std::uint64_t dropped = c.counters.size() - c.delivered.size();
    ASSERT_TRUE(Eventually([&] { return r->GetTelemetry().dropped_packets == dropped; }));
    EXPECT_TRUE(tun->TakeSent().empty());
  }
}

// A batch sealed by two threads goes out numbered in the order the packets
// were read, one counter after the other.
TEST(RunnerTest, ABatchSealedInParallelGoesOutNumberedInOrder) {
  End b(nullptr, "192.0.2.2");
  g_clock = 77;
  auto r = b.Run(Client());
  ASSERT_TRUE(r);
  auto tun = b.io.Tun("zr1");
  auto udp = b.io.Udp(r->LocalPort());
  std::vector<host::FakeChannel::Packet> batch;
  for (std::size_t i = 0; i < 64; ++i) {
    batch.push_back({Packet(100 + i, static_cast<std::uint8_t>(i))});
  }
  tun->InjectAll(batch);
  Peer peer;
  std::optional<std::uint64_t> last;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto sent = udp->WaitSent(kWait);
    ASSERT_TRUE(sent.has_value());
    auto header = ReadHeader(sent->bytes);
    ASSERT_TRUE(header.has_value());
    if (last) {
      EXPECT_EQ(header->counter, *last + 1) << "datagram " << i;
    }
    last = header->counter;
    EXPECT_EQ(peer.Open(sent->bytes), batch[i].bytes) << "datagram " << i;
  }
}

// One of this end's own datagrams sent back to it authenticates under the
// shared key: taken, it would move the window into this end's half, above
// every counter the peer will ever send, and follow its sender.
TEST(RunnerTest, OwnDatagramsSentBackAndPeersOfTheSameHalfAreRefused) {
  End a(nullptr, "192.0.2.1");
  g_clock = 1'700'000'000'000'000'000ULL;
  auto r = a.Run(Server());  // the upper half
  ASSERT_TRUE(r);
  auto udp = a.io.Udp(51830);
  auto tun = a.io.Tun("zr0");
  Peer peer;
  std::uint64_t counter = 1;  // the peer counts up from 1
  auto genuine = [&] {
    const Bytes p = Packet(80, static_cast<std::uint8_t>(counter));
    udp->Inject(peer.Seal(0, counter++, p), kPeerAt);
    auto got = tun->WaitSent(kWait);
    return got.has_value() && got->bytes == p;
  };
  ASSERT_TRUE(genuine());
  tun->Inject(Packet(100, 9));
  auto own = udp->WaitSent(kWait);
  ASSERT_TRUE(own.has_value());
  const host::Endpoint reflector{.address = *core::ParseIP("198.51.100.7"), .port = 51830};
  udp->Inject(own->bytes, reflector);
  udp->Inject(own->bytes, kPeerAt);
  ASSERT_TRUE(genuine());  // still heard: the window did not move
  TunnelInstance t = r->GetTelemetry();
  EXPECT_EQ(t.dropped_packets, 2u);
  EXPECT_EQ(t.active_peer_endpoint, kPeerAt.ToString());
  EXPECT_EQ(t.last_error, "");

  // A peer numbering in this end's half is refused and shown.
  udp->Inject(peer.Seal(0, CounterPlan::kUpperHalf | 5'000'000'000'000'000'000ULL, Packet(80, 1)), kPeerAt);
  ASSERT_TRUE(Eventually([&] { return r->GetTelemetry().last_error == kHalvesClash; }));
  EXPECT_TRUE(tun->TakeSent().empty());
  // A forged one of that half shows nothing: it does not authenticate.
  ASSERT_TRUE(genuine());
  EXPECT_EQ(r->GetTelemetry().last_error, "");
  Bytes forged = peer.Seal(0, CounterPlan::kUpperHalf | 6'000'000'000'000'000'000ULL, Packet(80, 1));
  forged.back() ^= 1;
  udp->Inject(forged, kPeerAt);
  ASSERT_TRUE(Eventually([&] { return r->GetTelemetry().dropped_packets == 4; }));
  EXPECT_EQ(r->GetTelemetry().last_error, "");
}

// One end changes its mode to the other's, then back: the other end shows
// the clash meanwhile and hears it again at once afterwards, without a
// restart of its own.
TEST(RunnerTest, AnEndThatFlipsItsHalfIsShownThenHeardAgain) {
  host::FakeNetwork net;
  End a(&net, "192.0.2.1");
  End b(&net, "192.0.2.2");
  g_clock = 1'000'000;
  auto ra = a.Run(Server());
  auto rb = b.Run(Client());
  ASSERT_TRUE(ra && rb);
  auto carries = [&](std::uint8_t seed) {
    const Bytes p = Packet(300, seed);
    b.io.Tun("zr1")->Inject(p);
    auto got = a.io.Tun("zr0")->WaitSent(milliseconds(500));
    return got.has_value() && got->bytes == p;
  };
  ASSERT_TRUE(carries(1));
  rb.reset();
  TunnelInstance flipped = Client();
  flipped.mode = "server";
  flipped.listen_port = 0;
  rb = b.Run(flipped);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(carries(2));
  EXPECT_EQ(ra->GetTelemetry().last_error, kHalvesClash);
  rb.reset();
  rb = b.Run(Client());
  ASSERT_TRUE(rb);
  ASSERT_TRUE(carries(3));
  EXPECT_EQ(ra->GetTelemetry().last_error, "");
}

TEST(RunnerTest, KeepalivesRefreshThePeerAndUseACounter) {
  host::FakeNetwork net;
  End a(&net, "192.0.2.1");
  End b(&net, "192.0.2.2");
  a.keepalive = b.keepalive = milliseconds(50);
  g_clock = 77;
  auto ra = a.Run(Server());
  auto rb = b.Run(Client());
  ASSERT_TRUE(ra && rb);
  // The client knows its peer and sends keepalives: 28 bytes, flags 0x02.
  auto ka = b.io.Udp(40000)->WaitSent(kWait);
  ASSERT_TRUE(ka.has_value());
  ASSERT_EQ(ka->bytes.size(), kOverhead);
  EXPECT_EQ(ka->bytes[3], kFlagKeepalive);
  Peer peer;
  EXPECT_THAT(peer.Open(ka->bytes), ::testing::Optional(Bytes{}));
  // The server learns its peer from it and answers with keepalives of its own.
  auto back = a.io.Udp(51830)->WaitSent(kWait);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bytes[3], kFlagKeepalive);
  EXPECT_EQ(back->peer.ToString(), "192.0.2.2:40000");
  const TunnelInstance t = ra->GetTelemetry();
  EXPECT_NE(t.last_handshake, "Never");
  EXPECT_EQ(t.packets_rx, 0u);  // nothing reaches the device
  EXPECT_EQ(t.wire_bytes_out, 0u);
  EXPECT_TRUE(a.io.Tun("zr0")->TakeSent().empty());
}

TEST(RunnerTest, ServerFollowsItsPeerClientKeepsIt) {
  struct Case {
    const char* mode;
    std::string remote;
    std::string peer_after;
    std::uint64_t peer_half;  // the peer numbers in the other half
  };
  const Case cases[] = {
      {"server", "", "192.0.2.10:5000", 0},
      {"client", "192.0.2.9:40100", "192.0.2.9:40100", CounterPlan::kUpperHalf},
      // A capital S gives the server's port and half but follows the
      // client's rule.
      {"Server", "", "192.0.2.9:40100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    End a(nullptr, "192.0.2.1");
    g_clock = 1;
    TunnelInstance cfg = Server();
    cfg.mode = c.mode;
    cfg.listen_port = 0;
    cfg.remote_endpoint = c.remote;
    auto r = a.Run(cfg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->LocalPort(), c.mode == std::string("client") ? 40000 : 51830);
    auto udp = a.io.Udp(r->LocalPort());
    Peer peer;
    udp->Inject(peer.Seal(0, c.peer_half | 1, Packet(60, 1)), kPeerAt);
    udp->Inject(peer.Seal(0, c.peer_half | 2, Packet(60, 2)), {.address = *core::ParseIP("192.0.2.10"), .port = 5000});
    auto tun = a.io.Tun("zr0");
    ASSERT_TRUE(tun->WaitSent(kWait).has_value());
    ASSERT_TRUE(tun->WaitSent(kWait).has_value());  // delivered from either address
    EXPECT_EQ(r->GetTelemetry().active_peer_endpoint, c.peer_after);
  }
}

// Both directions over a restart of one end whose clock went back: no
// 12-byte header (the nonce) is ever sent twice, the two ends send in
// opposite halves, and the restarted end is accepted at once.
TEST(RunnerTest, NoNonceRepeatsAcrossARestart) {
  host::FakeNetwork net;
  End a(&net, "192.0.2.1");
  End b(&net, "192.0.2.2");
  std::vector<Bytes> from_a;
  std::vector<Bytes> from_b;
  auto collect = [](const std::shared_ptr<host::FakeChannel>& ch, std::vector<Bytes>& into) {
    for (auto& p : ch->TakeSent()) {
      into.push_back(std::move(p.bytes));
    }
  };
  auto exchange = [&](int rounds, std::uint8_t seed) {
    for (int i = 0; i < rounds; ++i) {
      const Bytes up = Packet(200, static_cast<std::uint8_t>(seed + i));
      b.io.Tun("zr1")->Inject(up);
      auto got = a.io.Tun("zr0")->WaitSent(kWait);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->bytes, up);
      const Bytes down = Packet(300, static_cast<std::uint8_t>(seed + i + 100));
      a.io.Tun("zr0")->Inject(down);
      auto back = b.io.Tun("zr1")->WaitSent(kWait);
      ASSERT_TRUE(back.has_value()) << "round " << i;
      ASSERT_EQ(back->bytes, down);
    }
  };
  g_clock = 1'700'000'000'000'000'000ULL;
  auto ra = a.Run(Server());
  auto rb = b.Run(Client());
  ASSERT_TRUE(ra && rb);
  exchange(20, 1);
  collect(a.io.Udp(51830), from_a);
  collect(b.io.Udp(40000), from_b);

  ra.reset();                       // stopped; its socket is closed
  g_clock -= 3'600'000'000'000ULL;  // the clock went back an hour
  ra = a.Run(Server());
  ASSERT_TRUE(ra);
  exchange(20, 50);  // the client accepts the new runner at once
  collect(a.io.Udp(51830), from_a);
  collect(b.io.Udp(40000), from_b);

  std::set<Bytes> headers;
  for (const auto* list : {&from_a, &from_b}) {
    for (const Bytes& d : *list) {
      ASSERT_GE(d.size(), kOverhead);
      EXPECT_TRUE(headers.insert(Bytes(d.begin() + 4, d.begin() + 12)).second) << "a counter was used twice";
    }
  }
  EXPECT_EQ(headers.size(), from_a.size() + from_b.size());
  EXPECT_EQ(from_a.size(), 40u);
  for (const Bytes& d : from_a) {
    EXPECT_EQ(d[4] & 0x80, 0x80);  // the server sends in the upper half
  }
  for (const Bytes& d : from_b) {
    EXPECT_EQ(d[4] & 0x80, 0x00);
  }
}

TEST(RunnerTest, CountersStartAboveTheStoredFloor) {
  testutil::TempDir dir("zororov-floors");
  std::uint64_t first = 0;
  {
    CounterStore store(dir / "counters.json");
    first = store.Reserve("t1", 100).value();
    EXPECT_EQ(first, 100u);
    EXPECT_TRUE(store.Raise("t1", first + 3 * kCounterBlock).has_value());
  }
  CounterStore again(dir / "counters.json");  // a restart of the daemon
  EXPECT_EQ(again.Reserve("t1", 50).value(), first + 3 * kCounterBlock);
  EXPECT_EQ(again.Reserve("t2", 50).value(), 50u);
}

// A file that keeps floors under tunnel ids: each goes to its key's floor
// (the higher of the two), and the id's entry goes.
TEST(RunnerTest, FloorsKeptUnderATunnelIdMoveToTheKeys) {
  testutil::TempDir dir("zororov-adopt");
  { std::ofstream(dir / "counters.json") << R"({"floors":{"zororov-1":9000,"zororov-2":100,"k2":500}})"; }
  CounterStore store(dir / "counters.json");
  store.Adopt("zororov-1", "k1");
  store.Adopt("zororov-2", "k2");
  store.Adopt("zororov-3", "k3");  // none kept
  EXPECT_EQ(store.Reserve("k1", 50).value(), 9000u);
  EXPECT_EQ(store.Reserve("k2", 50).value(), 500u);
  EXPECT_EQ(store.Reserve("k3", 50).value(), 50u);
  EXPECT_EQ(store.Reserve("zororov-1", 50).value(), 50u);
  EXPECT_EQ(FloorName(DeriveKey("a")).size(), 64u);
  EXPECT_NE(FloorName(DeriveKey("a")), FloorName(DeriveKey("b")));
}

TEST(RunnerTest, StartFailuresCleanUp) {
  End a(nullptr, "192.0.2.1");
  g_clock = 1;
  TunnelInstance no_key = Server();
  no_key.psk.clear();
  auto r = TunnelRunner::New(no_key, a.Host());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "pre-shared key (PSK) is required");
  EXPECT_FALSE(a.host.netlink.Find("zr0").has_value());

  // The port is taken: the device made for it is removed again.
  auto holder = a.io.OpenUdp(51830);
  ASSERT_TRUE(holder.has_value());
  r = TunnelRunner::New(Server(), a.Host());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to bind UDP socket on port 51830: "));
  EXPECT_FALSE(a.host.netlink.Find("zr0").has_value());
}

TEST(RunnerTest, ALinkOfAnotherProgramIsNeverTaken) {
  End a(nullptr, "192.0.2.1");
  g_clock = 1;
  // Another program's TUN device (a userspace WireGuard, say) holds the name.
  host::Link wg;
  wg.name = "wg0";
  wg.kind = "tun";
  wg.mtu = 1420;
  a.host.netlink.AddLink(wg);
  auto r = TunnelRunner::New(Server("wg0"), a.Host());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to create virtual network device wg0: link wg0 exists and was not made by this router");
  EXPECT_TRUE(a.host.netlink.Find("wg0").has_value());
  EXPECT_THAT(a.host.runner.CallLines("ip"), Not(::testing::Contains(HasSubstr("delete wg0"))));
}

TEST(RunnerTest, VethDeviceFramesPacketsWhenThereIsNoTun) {
  End a(nullptr, "192.0.2.1");
  a.io.SetTunAvailable(false);
  // A pair left by an earlier run of the tunnel is taken over.
  ASSERT_TRUE(host::Capture(a.host.runner, {.program = "ip",
                                            .args = {"link", "add", "tunnel-fourtn", "type", "veth", "peer", "name",
                                                     "tunnel-fourtn_e"}})
                  .ok());
  auto dev = CreateDevice({a.io, a.host.runner, a.host.netlink}, "tunnel-fourtn", 1400, "10.7.0.1/30");
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ(FarEndName("tunnel-fourtn"), "tunnel-fourtn_e");
  auto near = a.host.netlink.Find("tunnel-fourtn");
  auto far = a.host.netlink.Find("tunnel-fourtn_e");
  ASSERT_TRUE(near && far);
  EXPECT_EQ(near->mtu, 1400);
  EXPECT_THAT(a.host.netlink.AddressesOf("tunnel-fourtn"), ElementsAre("10.7.0.1/30"));
  EXPECT_THAT(a.io.OffloadsDisabled(), ElementsAre("tunnel-fourtn"));
  auto options = a.io.PacketOptions(far->index);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->protocol_from_frame);
  auto socket = a.io.Packet(far->index);

  Bytes v6(48, 0);
  v6[0] = 0x60;
  ASSERT_TRUE((*dev)->Write(v6).has_value());
  auto frame = socket->WaitSent(kWait);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->bytes.size(), 62u);
  EXPECT_EQ(Bytes(frame->bytes.begin(), frame->bytes.begin() + 6), near->hardware_address);
  EXPECT_EQ(Bytes(frame->bytes.begin() + 6, frame->bytes.begin() + 12), far->hardware_address);
  EXPECT_EQ(frame->bytes[12], 0x86);
  EXPECT_EQ(frame->bytes[13], 0xDD);
  ASSERT_TRUE((*dev)->Write(Bytes{0x12, 0x34}).has_value());  // garbage goes out as IPv4
  frame = socket->WaitSent(kWait);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->bytes[12], 0x08);
  EXPECT_EQ(frame->bytes[13], 0x00);
  const Bytes big(2040, 0x45);
  ASSERT_TRUE((*dev)->Write(big).has_value());
  EXPECT_EQ(socket->WaitSent(kWait)->bytes.size(), 2054u);

  Bytes arp(60, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  Bytes ip4(14 + 30, 0);
  ip4[12] = 0x08;
  ip4[14] = 0x45;
  ip4[43] = 0x99;
  socket->Inject(arp);
  socket->Inject(Bytes(14, 0));
  socket->Inject(ip4);
  Bytes buf(2048);
  auto n = (*dev)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), Bytes(ip4.begin() + 14, ip4.end()));
  socket->Inject(ip4);
  Bytes small(10);
  EXPECT_EQ((*dev)->Read(small).value(), 10u);  // cut to the buffer

  (*dev)->Close();
  EXPECT_FALSE(a.host.netlink.Find("tunnel-fourtn").has_value());
  EXPECT_FALSE(a.host.netlink.Find("tunnel-fourtn_e").has_value());
  EXPECT_TRUE((*dev)->Read(buf).error().Is(host::ChannelClosed()));

  // A veth of that name that is not such a pair is left alone.
  a.host.netlink.AddLink(host::UpVeth("tunnel-fourtn"));
  auto refused = CreateDevice({a.io, a.host.runner, a.host.netlink}, "tunnel-fourtn", 1400, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kConflict));
  EXPECT_TRUE(a.host.netlink.Find("tunnel-fourtn").has_value());
}

TEST(RunnerTest, DefaultRouteKeepsThePeerOutsideTheTunnel) {
  End a(nullptr, "192.0.2.1");
  g_clock = 1;
  a.host.runner.Expect("ip", {"-j", "route", "show"})
      .Returns(R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","protocol":"dhcp","flags":[]},)"
               R"({"dst":"default","gateway":"10.0.0.5","dev":"eth0","metric":100,"flags":[]}])");
  a.host.runner.Expect("ip", {"-j", "route", "get", "192.0.2.1"})
      .Returns(R"([{"dst":"192.0.2.1","gateway":"10.0.0.1","dev":"eth0","flags":[]}])");
  // Once the default goes through the tunnel, the kernel's answer for a new
  // peer is the tunnel: the path replaced is used instead.
  a.host.runner.Expect("ip", {"-j", "route", "get", "192.0.2.9"})
      .Returns(R"([{"dst":"192.0.2.9","dev":"zr1","flags":[]}])");
  TunnelInstance cfg = Client();
  cfg.mode = "server";
  cfg.remote_endpoint = "192.0.2.1:51830";
  cfg.default_route = true;
  auto r = a.Run(cfg);
  ASSERT_TRUE(r);
  auto routes = [&] {
    std::vector<std::string> out;
    for (const std::string& line : a.host.runner.CallLines("ip")) {
      if (line.starts_with("ip route")) {
        out.push_back(line);
      }
    }
    return out;
  };
  EXPECT_THAT(routes(), ElementsAre("ip route replace 192.0.2.1/32 via 10.0.0.1 dev eth0 proto 98",
                                    "ip route replace default dev zr1 proto 98"));
  // The server moves to a new peer: the host route moves with it.
  Peer peer;
  a.io.Udp(r->LocalPort())->Inject(peer.Seal(kFlagKeepalive, 1, {}), kPeerAt);
  ASSERT_TRUE(Eventually([&] { return routes().size() >= 4; }));
  EXPECT_THAT(routes(), IsSupersetOf({"ip route del 192.0.2.1/32 via 10.0.0.1 dev eth0 proto 98",
                                      "ip route replace 192.0.2.9/32 via 10.0.0.1 dev eth0 proto 98"}));
  a.host.runner.ClearCalls();
  r->Stop();
  EXPECT_THAT(routes(), ElementsAre("ip route del default dev zr1 proto 98",
                                    "ip route del 192.0.2.9/32 via 10.0.0.1 dev eth0 proto 98",
                                    "ip route add default via 10.0.0.1 dev eth0 proto dhcp"));
}

}  // namespace
}  // namespace quenzo::zororov
