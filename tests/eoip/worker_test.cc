// The EoIP worker over the fake host: set-up, the three tasks, liveness,
// stop; TCP super-frames of the host cut into the frames it would have
// sent, and received segments joined.
#include "eoip/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "eoip/gre.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/tcp_frames.h"
#include "testing/wait.h"

namespace quenzo::eoip {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr milliseconds kWait{5000};
std::int64_t g_now = 0;
std::int64_t Now() { return g_now; }

const host::Endpoint kPeer{.address = *core::ParseIP("198.51.100.2"), .port = 0};

struct WorkerFixture {
  WorkerFixture() : io(nullptr, "198.51.100.1", &host.netlink) {
    // The clamping rule is not there yet.
    host.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("iptables: Bad rule", 1);
  }
  WorkerHost Host() { return {.io = io, .runner = host.runner, .netlink = host.netlink, .hubs = hubs, .now = Now}; }
  host::FakeHost host;
  host::FakeTunnelIO io;
  GreHubs hubs{io};
};

EoIPInstance Tunnel() {
  return {.id = "eoip-1",
          .name = "eoip-a",
          .tunnel_id = 300,
          .remote_address = "198.51.100.2",
          .local_address = "198.51.100.1",
          .ip_address = "10.50.0.1/30",
          .mac_address = "02:64:00:00:00:01",
          .mtu = 1500,
          .clamp_mss = true};
}

Bytes Frame(std::size_t n, std::uint8_t fill) {
  Bytes f(n, fill);
  if (n >= 14) {
    f[12] = 0x08;  // IPv4
    f[13] = 0x00;
  }
  return f;
}

// What the far end's socket reads or is handed: the virtio header (none
// asked unless given), then the frame.
Bytes WithVnet(const Bytes& frame, const std::vector<std::uint8_t>& vnet = std::vector<std::uint8_t>(10, 0)) {
  Bytes out = vnet;
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// What the peer sends: an IPv4 header, then the GRE header and the frame.
Bytes FromPeer(std::int64_t id, const Bytes& frame, const char* source = "198.51.100.2") {
  Bytes p(20, 0);
  p[0] = 0x45;
  p[9] = 47;
  const auto from = core::ParseIP(source)->bytes;
  std::copy(from.begin(), from.begin() + 4, p.begin() + 12);
  p.resize(20 + kGreHeader);
  WriteHeader(p.data() + 20, static_cast<std::uint16_t>(frame.size()), id);
  p.insert(p.end(), frame.begin(), frame.end());
  return p;
}

TEST(WorkerTest, SetsUpThePairAddressMTUAndClamp) {
  WorkerFixture f;
  auto w = Worker::New(Tunnel(), f.Host());
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_THAT(
      f.host.runner.CallLines(),
      ElementsAre("ip link add eoip-a type veth peer name ep_eoip-a", "ip link set eoip-a address 02:64:00:00:00:01",
                  "ip link set eoip-a mtu 1500", "ip link set ep_eoip-a mtu 1500", "ip link set eoip-a up",
                  "ip link set ep_eoip-a up", "ip addr add 10.50.0.1/30 dev eoip-a",
                  "iptables -t mangle -C FORWARD -o eoip-a -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                  "--clamp-mss-to-pmtu",
                  "iptables -t mangle -A FORWARD -o eoip-a -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                  "--clamp-mss-to-pmtu"));
  EXPECT_THAT(f.host.netlink.AddressesOf("eoip-a"), ElementsAre("10.50.0.1/30"));
  // The tunnel link keeps its TCP offloads; the far end reads and writes
  // frames with virtio headers, and never its own.
  EXPECT_THAT(f.io.OffloadsKept(), ElementsAre("eoip-a"));
  auto far = f.host.netlink.Find("ep_eoip-a");
  ASSERT_TRUE(far.has_value());
  auto options = f.io.PacketOptions(far->index);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->vnet_header);
  EXPECT_TRUE(options->ignore_outgoing);
  f.host.runner.ClearCalls();
  (*w)->Stop();
  EXPECT_THAT(f.host.runner.CallLines(),
              ElementsAre("iptables -t mangle -D FORWARD -o eoip-a -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                          "--clamp-mss-to-pmtu",
                          "ip link del eoip-a"));
  EXPECT_FALSE(f.host.netlink.Find("ep_eoip-a").has_value());
}

TEST(WorkerTest, CarriesFramesBothWaysAndKeepsThePeerAlive) {
  WorkerFixture f;
  g_now = 1'000'000'000'000;
  auto w = Worker::New(Tunnel(), f.Host());
  ASSERT_TRUE(w.has_value());
  (*w)->Start();
  auto far = f.host.netlink.Find("ep_eoip-a");
  ASSERT_TRUE(far.has_value());
  auto frames = f.io.Packet(far->index);
  auto gre = f.io.Gre();

  // The first keepalive goes out at once.
  auto ka = gre->WaitSent(kWait);
  ASSERT_TRUE(ka.has_value());
  EXPECT_EQ(ka->bytes, (Bytes{0x20, 0x01, 0x64, 0x00, 0x00, 0x00, 0x2C, 0x01}));
  EXPECT_EQ(ka->peer.address, kPeer.address);
  EXPECT_FALSE((*w)->IsRunning());

  // A frame of the far end's own (an injection) is skipped, the host's goes.
  frames->Inject(WithVnet(Frame(100, 0xAA)), {}, PACKET_OUTGOING);
  frames->Inject(WithVnet(Frame(13, 0xBB)), {}, PACKET_HOST);
  const Bytes out = Frame(98, 0xCC);
  frames->Inject(WithVnet(out), {}, PACKET_HOST);
  auto sent = gre->WaitSent(kWait);
  ASSERT_TRUE(sent.has_value());
  Bytes expected{0x20, 0x01, 0x64, 0x00, 0x00, 98, 0x2C, 0x01};
  expected.insert(expected.end(), out.begin(), out.end());
  EXPECT_EQ(sent->bytes, expected);

  // From another source: skipped, and the peer is not heard.
  gre->Inject(FromPeer(300, Frame(60, 0x11)), {.address = *core::ParseIP("198.51.100.9")});
  // A wrong id, then the right one: only the second reaches the far end.
  gre->Inject(FromPeer(301, Frame(60, 0x22)), kPeer);
  const Bytes in = Frame(60, 0x33);
  gre->Inject(FromPeer(300, in), kPeer);
  auto delivered = frames->WaitSent(kWait);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->bytes, WithVnet(in));
  EXPECT_TRUE(frames->TakeSent().empty());
  EXPECT_TRUE((*w)->IsRunning());
  EXPECT_TRUE(testutil::Eventually([&] { return (*w)->rx_packets() == 1 && (*w)->tx_packets() == 1; }));
  EXPECT_EQ((*w)->rx_bytes(), 60u);
  EXPECT_EQ((*w)->tx_bytes(), 98u);

  g_now += 14'900'000'000;
  EXPECT_TRUE((*w)->IsRunning());
  g_now += 100'000'000;
  EXPECT_FALSE((*w)->IsRunning());
  (*w)->Stop();
  EXPECT_TRUE(frames->closed());
  EXPECT_TRUE(gre->closed());
}

// The host hands the far end a TCP super-frame with its checksum left: the
// peer gets the frames the host would have sent, one GRE packet each with
// its frame's length, checksums complete. Segments the peer sends in a row
// reach the host joined, as one super-frame it can cut back.
TEST(WorkerTest, SuperFramesGoOutCutAndSegmentsComeInJoined) {
  using testutil::FrameFiller;
  using testutil::FramePart;
  using testutil::TcpFrame;
  WorkerFixture f;
  auto w = Worker::New(Tunnel(), f.Host());
  ASSERT_TRUE(w.has_value());
  (*w)->Start();
  auto far = f.host.netlink.Find("ep_eoip-a");
  ASSERT_TRUE(far.has_value());
  auto frames = f.io.Packet(far->index);
  auto gre = f.io.Gre();
  ASSERT_TRUE(gre->WaitSent(kWait).has_value());  // the first keepalive

  const Bytes data = FrameFiller(3000, 9);
  // TCP over IPv4, segments of 1400 bytes, headers 14 + 20 + 20 bytes.
  const std::vector<std::uint8_t> tso = {0x01, 0x01, 54, 0, 0x78, 0x05, 34, 0, 16, 0};
  frames->Inject(WithVnet(TcpFrame(data, 1000, 50, 0x18, /*partial=*/true), tso), {}, PACKET_HOST);
  for (std::size_t i = 0; i < 3; ++i) {
    auto sent = gre->WaitSent(kWait);
    ASSERT_TRUE(sent.has_value()) << i;
    const std::size_t n = i < 2 ? 1400 : 200;
    const Bytes frame = TcpFrame(FramePart(data, i * 1400, n), static_cast<std::uint32_t>(1000 + i * 1400),
                                 static_cast<std::uint16_t>(50 + i), i < 2 ? 0x10 : 0x18);
    Bytes expected{
        0x20, 0x01, 0x64, 0x00, static_cast<std::uint8_t>(frame.size() >> 8), static_cast<std::uint8_t>(frame.size()),
        0x2C, 0x01};
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(sent->bytes, expected) << "segment " << i;
  }
  EXPECT_TRUE(testutil::Eventually([&] { return (*w)->tx_packets() == 3; }));

  std::vector<host::FakeChannel::Packet> burst;
  for (std::size_t i = 0; i < 3; ++i) {
    burst.push_back(
        {.bytes = FromPeer(300, TcpFrame(FramePart(data, i * 1000, 1000), static_cast<std::uint32_t>(7000 + i * 1000),
                                         static_cast<std::uint16_t>(90 + i), i < 2 ? 0x10 : 0x18)),
         .peer = kPeer});
  }
  gre->InjectAll(std::move(burst));
  auto joined = frames->WaitSent(kWait);
  ASSERT_TRUE(joined.has_value());
  // TCP over IPv4 with the checksum to finish, 1000-byte segments.
  EXPECT_EQ(Bytes(joined->bytes.begin(), joined->bytes.begin() + 10),
            (Bytes{0x01, 0x01, 54, 0, 0xE8, 0x03, 34, 0, 16, 0}));
  EXPECT_EQ(Bytes(joined->bytes.begin() + 10, joined->bytes.end()), TcpFrame(data, 7000, 90, 0x18, true));
  EXPECT_TRUE(frames->TakeSent().empty());
  EXPECT_TRUE(testutil::Eventually([&] { return (*w)->rx_packets() == 3; }));
  EXPECT_EQ((*w)->rx_bytes(), 3 * (14 + 40 + 1000u));
}

// The tunnels of one local address share one GRE socket, whose filter lets
// EoIP's header alone through; its task hands each tunnel the packets of
// its peer and id, and no other.
TEST(WorkerTest, TunnelsShareAGRESocketAndGetOnlyTheirOwnPackets) {
  WorkerFixture f;
  EoIPInstance second = Tunnel();
  second.id = "eoip-2";
  second.name = "eoip-b";
  second.tunnel_id = 301;
  second.clamp_mss = false;
  auto a = Worker::New(Tunnel(), f.Host());
  auto b = Worker::New(second, f.Host());
  ASSERT_TRUE(a && b);
  auto gre = f.io.Gre();
  (*a)->Start();
  (*b)->Start();
  auto far_a = f.io.Packet(f.host.netlink.Find("ep_eoip-a")->index);
  auto far_b = f.io.Packet(f.host.netlink.Find("ep_eoip-b")->index);

  // What reaches the shared socket: EoIP's headers of any tunnel id, no
  // other GRE.
  Bytes other_flags = FromPeer(300, Frame(60, 1));
  other_flags[20] = 0xA0;
  Bytes version0 = FromPeer(300, Frame(60, 1));
  version0[21] = 0x00;
  EXPECT_EQ(f.io.DeliverGre(FromPeer(999, Frame(60, 1)), kPeer), 1);
  EXPECT_EQ(f.io.DeliverGre(version0, kPeer), 1);
  EXPECT_EQ(f.io.DeliverGre(other_flags, kPeer), 0);
  // Of those, the first is no tunnel's; the second is the first tunnel's.
  auto first = far_a->WaitSent(kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, WithVnet(Frame(60, 1)));

  const Bytes for_a = Frame(60, 0xA1);
  const Bytes for_b = Frame(70, 0xB1);
  const host::Endpoint other{.address = *core::ParseIP("198.51.100.9"), .port = 0};
  gre->InjectAll({{.bytes = FromPeer(301, Frame(80, 0xC1), "198.51.100.9"), .peer = other},
                  {.bytes = FromPeer(999, Frame(80, 0xC2)), .peer = kPeer},
                  {.bytes = FromPeer(300, for_a), .peer = kPeer},
                  {.bytes = FromPeer(301, for_b), .peer = kPeer}});
  auto got_a = far_a->WaitSent(kWait);
  auto got_b = far_b->WaitSent(kWait);
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->bytes, WithVnet(for_a));
  EXPECT_EQ(got_b->bytes, WithVnet(for_b));
  EXPECT_TRUE(testutil::Eventually([&] { return (*a)->rx_packets() == 2 && (*b)->rx_packets() == 1; }));
  EXPECT_TRUE(far_a->TakeSent().empty());
  EXPECT_TRUE(far_b->TakeSent().empty());

  // A second tunnel of one peer and id could never receive: refused.
  EoIPInstance twin = Tunnel();
  twin.name = "eoip-c";
  twin.clamp_mss = false;
  auto refused = Worker::New(twin, f.Host());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kConflict));
  EXPECT_FALSE(f.host.netlink.Find("eoip-c").has_value());

  // The socket lives while a tunnel uses it.
  (*a)->Stop();
  EXPECT_FALSE(gre->closed());
  (*b)->Stop();
  EXPECT_TRUE(gre->closed());
}

TEST(WorkerTest, CountersStartFromTheRecord) {
  WorkerFixture f;
  EoIPInstance t = Tunnel();
  t.rx_bytes = 1000;
  t.tx_packets = 7;
  auto w = Worker::New(t, f.Host());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->rx_bytes(), 1000u);
  EXPECT_EQ((*w)->tx_packets(), 7u);
}

TEST(WorkerTest, SetUpRefusals) {
  struct Case {
    const char* name;
    std::function<void(WorkerFixture&, EoIPInstance&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"an IPv6 peer", [](WorkerFixture&, EoIPInstance& t) { t.remote_address = "2001:db8::1"; },
       "invalid remote address: 2001:db8::1"},
      {"a link of the name that is not the tunnel's",
       [](WorkerFixture& f, EoIPInstance&) { f.host.netlink.AddLink(host::UpVeth("eoip-a")); },
       "link eoip-a exists and was not made by this router"},
      {"a far end of the name held by another link",
       [](WorkerFixture& f, EoIPInstance&) { f.host.netlink.AddLink(host::UpVeth("ep_eoip-a")); },
       "link ep_eoip-a exists and was not made by this router"},
      {"the pair cannot be made",
       [](WorkerFixture& f, EoIPInstance&) {
         f.host.runner.Expect("ip", {"link", "add"}).Returns("RTNETLINK answers: Operation not permitted", 2);
       },
       "failed to create veth pair: RTNETLINK answers: Operation not permitted - exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerFixture f;
    EoIPInstance t = Tunnel();
    c.arrange(f, t);
    auto w = Worker::New(t, f.Host());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), c.message);
    EXPECT_THAT(f.host.runner.CallLines(), ::testing::Not(::testing::Contains(HasSubstr("del eoip-a"))));
  }
  // The tunnel's own pair from an earlier run is taken over.
  WorkerFixture f;
  ASSERT_TRUE(
      host::Capture(f.host.runner,
                    {.program = "ip", .args = {"link", "add", "eoip-a", "type", "veth", "peer", "name", "ep_eoip-a"}})
          .ok());
  EXPECT_TRUE(Worker::New(Tunnel(), f.Host()).has_value());
  EXPECT_EQ(FarEndName("a-thirteen-ch"), "ep_a-thirteen-c");
}

}  // namespace
}  // namespace quenzo::eoip
