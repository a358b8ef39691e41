// Reading super-packets from a channel with virtio headers as the packets
// the host would have sent, and writing received packets joined, over the
// in-memory channels of the fake tunnel I/O. The frames are built byte by
// byte, with a checksum of the tests' own (testing/tcp_frames.h).
#include "tunnel/segment_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/fake_tunnel_io.h"
#include "testing/tcp_frames.h"

namespace quenzo::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testutil::FramePart;
using testutil::FrameFiller;
using testutil::TcpFrame;

Bytes WithHeader(const VnetHeader& h, const Bytes& frame) {
  Bytes out(kVnetHeader);
  WriteVnetHeader(h, out.data());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

struct Fixture {
  Fixture() : channel(*io.OpenPacketSocket({.ifindex = 7})), fake(io.Packet(7)) {}
  host::FakeTunnelIO io;
  std::unique_ptr<host::Channel> channel;
  std::shared_ptr<host::FakeChannel> fake;
};

TEST(SegmentReaderTest, SuperFramesAreReadAsTheFramesTheHostWouldHaveSent) {
  Fixture f;
  SegmentReader reader(*f.channel, Framing::kEthernet, 4);
  const Bytes data = FrameFiller(2500, 1);
  const VnetHeader tso{.flags = kVnetNeedsChecksum,
                       .gso_type = kGsoTcp4,
                       .hdr_len = 54,
                       .gso_size = 1000,
                       .csum_start = 34,
                       .csum_offset = 16};
  const Bytes arp(60, 0x06);
  // A super-frame, a frame with nothing asked, one the host cannot have
  // meant (UDP segmentation of TCP) and another super-frame, at once.
  VnetHeader wrong = tso;
  wrong.gso_type = kGsoUdp;
  f.fake->InjectAll({{.bytes = WithHeader(tso, TcpFrame(data, 5000, 10, 0x18, true)), .packet_type = 0},
                     {.bytes = WithHeader({}, arp), .packet_type = 4},
                     {.bytes = WithHeader(wrong, TcpFrame(data, 1, 1, 0x10, true))},
                     {.bytes = WithHeader(tso, TcpFrame(FramePart(data, 0, 1500), 9000, 20, 0x10, true))}});
  const std::vector<Bytes> want = {
      TcpFrame(FramePart(data, 0, 1000), 5000, 10, 0x10),   TcpFrame(FramePart(data, 1000, 1000), 6000, 11, 0x10),
      TcpFrame(FramePart(data, 2000, 500), 7000, 12, 0x18), arp,
      TcpFrame(FramePart(data, 0, 1000), 9000, 20, 0x10),   TcpFrame(FramePart(data, 1000, 500), 10000, 21, 0x10)};
  const std::vector<int> types = {0, 0, 0, 4, 0, 0};
  // Two buffers a call: what does not fit waits for the next.
  std::vector<Bytes> got_frames;
  std::vector<int> got_types;
  while (got_frames.size() < want.size()) {
    Bytes a(2048);
    Bytes b(2048);
    const std::span<std::uint8_t> bufs[] = {a, b};
    std::array<host::Received, 2> got{};
    auto n = reader.ReadMany(bufs, got);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    for (std::size_t i = 0; i < *n; ++i) {
      got_frames.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(got[i].length));
      got_types.push_back(got[i].packet_type);
    }
  }
  EXPECT_EQ(got_frames, want);
  EXPECT_EQ(got_types, types);
}

TEST(JoiningWriterTest, ConsecutiveSegmentsGoOutAsOneSuperFrame) {
  Fixture f;
  JoiningWriter writer(*f.channel, Framing::kEthernet, 2048, 64);
  const Bytes data = FrameFiller(3000, 3);
  const Bytes arp(60, 0x06);
  const std::vector<Bytes> frames = {TcpFrame(FramePart(data, 0, 1000), 100, 1, 0x10),
                                     TcpFrame(FramePart(data, 1000, 1000), 1100, 2, 0x10),
                                     TcpFrame(FramePart(data, 2000, 1000), 2100, 3, 0x18), arp};
  std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
  ASSERT_TRUE(writer.WriteMany(spans).has_value());
  auto sent = f.fake->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  const VnetHeader h = ReadVnetHeader(sent[0].bytes.data());
  EXPECT_EQ(h.gso_type, kGsoTcp4);
  EXPECT_EQ(h.gso_size, 1000);
  EXPECT_EQ(h.csum_start, 34);
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + kVnetHeader, sent[0].bytes.end()), TcpFrame(data, 100, 1, 0x18, true));
  EXPECT_EQ(sent[1].bytes, WithHeader({}, arp));
  // Beyond the limit: refused, the others still go.
  const Bytes big(3000, 1);
  const std::vector<std::span<const std::uint8_t>> mixed = {big, arp};
  auto result = writer.WriteMany(mixed);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(core::ErrorKind::kInvalid));
  EXPECT_EQ(f.fake->TakeSent().size(), 1u);
}

}  // namespace
}  // namespace quenzo::tunnel
