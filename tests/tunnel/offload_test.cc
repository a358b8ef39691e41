// Cutting a link's super-packets into the packets the host would have
// sent, and joining received segments back into super-packets, as IP
// packets (a TUN device) and as Ethernet frames (a packet socket). The expected
// packets are built here field by field, with an RFC 1071 checksum of the
// test's own (checked against a published header), never with the code
// under test.
#include "tunnel/offload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace quenzo::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests cut super-packets with Segments, join segments with Coalescer, and compare the bytes
// with packets made by Build. A Flow describes one packet; the packet expected at position n is
// the same Flow with its id, sequence number and flags moved on, built again from scratch. Cut and
// Join wrap the two classes so that a case reads as packets in and packets out. Several cases run
// both ways, since joining is right only if cutting the result returns what came in.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// RFC 1071: the ones' complement of the ones' complement sum of 16-bit words.
std::uint16_t Checksum(const Bytes& b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // An odd last byte is the high half of a word padded with zero: a lone 0x12 counts as 0x1200.
    sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  // One fold may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and that
  // becomes 1.
  while (sum > 0xffff) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// Writes in network order, high byte first: 5201 is 0x1451 and is stored as 0x14, 0x51. Both bytes
// must already exist, as nothing grows the vector.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

TEST(OffloadChecksum, TheTestsOwnChecksumMatchesAPublishedHeader) {
  // An IPv4 header whose checksum field (0xb861) is known.
  Bytes h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The checksum field, bytes 10 and 11, is zero in the array, which is how the sum is defined.
  // Build relies on this function, so a mistake here would falsify the expected packets of the
  // other tests.
  EXPECT_EQ(Checksum(h), 0xb861);
}

// The defaults describe a plain TCP acknowledgement over IPv4, so a case names just what differs.
// Fields that do not apply are ignored: id with IPv6, and seq, ack, flags and options with UDP.
struct Flow {
  bool v6 = false;
  bool udp = false;
  std::uint16_t id = 0x1234;   // IPv4 identification
  std::uint32_t seq = 1000;    // TCP
  std::uint32_t ack = 777777;  // TCP
  std::uint8_t flags = kAck;   // TCP
  // Has to be a multiple of 4 and at most 40, because TCP states its header length in 32-bit words
  // in a 4-bit field.
  std::size_t options = 12;    // TCP option bytes (timestamps, padded)
};

// One whole packet of the flow with the payload, every checksum complete
// unless `partial`: then the transport checksum field holds the
// pseudo-header's folded sum, as the host leaves it for the device.
Bytes Build(const Flow& f, const Bytes& payload, bool partial = false) {
  // Header sizes come first, as the offsets below derive from them. With the default options, TCP
  // over IPv4 takes 20 + 32 = 52 bytes before the payload.
  const std::size_t ip = f.v6 ? 40 : 20;
  const std::size_t l4 = f.udp ? 8 : 20 + f.options;
  Bytes p(ip + l4, 0);
  const std::size_t l4_length = l4 + payload.size();
  Bytes pseudo;
  if (f.v6) {
    p[0] = 0x60;
    p[1] = 0x01;  // a flow label
    // IPv6 counts only what follows its header, while the IPv4 total length further down includes
    // the header.
    Put16(p, 4, static_cast<std::uint16_t>(l4_length));
    p[6] = f.udp ? 17 : 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(0x20 + i);
      p[24 + i] = static_cast<std::uint8_t>(0x40 + i);
    }
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    // The IPv6 pseudo-header is 40 bytes: both addresses, a 32-bit length, three zeros and the
    // next header. The length's upper half is fixed at zero, so the transport part has to stay
    // below 65536 bytes.
    pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(l4_length >> 8), static_cast<std::uint8_t>(l4_length),
                                 0, 0, 0, p[6]});
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<std::uint16_t>(ip + l4_length));
    Put16(p, 4, f.id);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = f.udp ? 17 : 6;
    const std::uint8_t addrs[] = {10, 99, 0, 1, 10, 99, 0, 2};
    std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
    // Summed after the other IPv4 fields are set and while its own field is still zero. It is
    // complete even in a partial packet, since only the transport checksum is left to the device.
    Put16(p, 10, Checksum(Bytes(p.begin(), p.begin() + 20)));
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(),
                  {0, p[9], static_cast<std::uint8_t>(l4_length >> 8), static_cast<std::uint8_t>(l4_length)});
  }
  Put16(p, ip, 40000);
  Put16(p, ip + 2, 5201);
  // Distance of the checksum field from the transport header: 6 in UDP, and 16 once TCP is chosen
  // below. The tests pass the same numbers as csum_offset.
  std::size_t check = ip + 6;
  if (f.udp) {
    Put16(p, ip + 4, static_cast<std::uint16_t>(l4_length));
  } else {
    check = ip + 16;
    p[ip + 4] = static_cast<std::uint8_t>(f.seq >> 24);
    p[ip + 5] = static_cast<std::uint8_t>(f.seq >> 16);
    p[ip + 6] = static_cast<std::uint8_t>(f.seq >> 8);
    p[ip + 7] = static_cast<std::uint8_t>(f.seq);
    p[ip + 8] = static_cast<std::uint8_t>(f.ack >> 24);
    p[ip + 9] = static_cast<std::uint8_t>(f.ack >> 16);
    p[ip + 10] = static_cast<std::uint8_t>(f.ack >> 8);
    p[ip + 11] = static_cast<std::uint8_t>(f.ack);
    // The header length goes in the upper four bits, in words: (20 + 12) / 4 = 8, stored as 0x80.
    p[ip + 12] = static_cast<std::uint8_t>(((20 + f.options) / 4) << 4);
    p[ip + 13] = f.flags;
    Put16(p, ip + 14, 502);
    for (std::size_t i = 0; i < f.options; ++i) {
      p[ip + 20 + i] = i < 2 ? 1 : static_cast<std::uint8_t>(0xa0 + i);  // NOPs, then a timestamp-like run
    }
  }
  p.insert(p.end(), payload.begin(), payload.end());
  if (partial) {
    // Checksum returns the complement, so complementing it again leaves the bare folded sum.
    // Whoever finishes the packet sums from the transport header on, this field included, and so
    // takes in the addresses without having to look at them.
    Put16(p, check, static_cast<std::uint16_t>(~Checksum(pseudo)));
  } else {
    Bytes all = pseudo;
    all.insert(all.end(), p.begin() + static_cast<std::ptrdiff_t>(ip), p.end());
    std::uint16_t c = Checksum(all);
    // In UDP a checksum of 0 means that none was computed, so a computed 0 is sent as 0xffff,
    // which is equal in ones' complement. TCP has no such rule and keeps the 0.
    Put16(p, check, (c == 0 && f.udp) ? 0xffff : c);
  }
  return p;
}

Bytes Payload(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The values wrap after 256. The segment sizes used for cutting are no multiples of 256, so a
  // piece taken from a wrong segment start shows up as different bytes.
  std::iota(b.begin(), b.end(), seed);
  return b;
}

// The range from + n must lie within the vector; nothing here checks it.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Cuts a bare IP packet, without a link header. A refused plan gives an empty list, which callers
// notice by its size.
std::vector<Bytes> Cut(const VnetHeader& h, const Bytes& packet) {
  auto plan = Segments::Plan(h, packet);
  if (!plan) {
    return {};
  }
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < plan->count(); ++i) {
    // 2048 bytes just hold the largest segment the tests cut: 40 + 8 + 2000 for UDP over IPv6.
    // Write returns the length it used, and the buffer shrinks to that, so the comparison covers
    // no bytes beyond the packet.
    Bytes b(2048);
    b.resize(plan->Write(i, b));
    out.push_back(b);
  }
  return out;
}

// One payload of 2500 bytes goes through each kind of segmentation, and each resulting packet is
// compared whole, with its lengths and checksums.
TEST(OffloadSegments, SuperPacketsAreCutIntoThePacketsTheHostWouldSend) {
  const Bytes data = Payload(2500, 7);
  struct Row {
    std::string name;
    Flow flow;
    std::uint8_t gso_type;
    std::uint16_t mss;
    std::vector<std::size_t> sizes;
    // Flags of each expected segment (TCP).
    std::vector<std::uint8_t> flags;
  };
  // The sizes of a row add up to 2500, with the remainder in the last segment: 1440 + 1060, for
  // one. FIN and PSH may appear on the last segment only, or the receiver would see the stream end
  // too early, and CWR on the first only. The bit 0x80 beside the type marks ECN and must not
  // change the kind of cutting.
  const std::vector<Row> rows = {
      {"tcp4, fin and push on the last, cwr on the first",
       {.flags = kAck | kPsh | kFin | kCwr},
       1,
       1000,
       {1000, 1000, 500},
       {kAck | kCwr, kAck, kAck | kPsh | kFin}},
      {"tcp4 with ecn, exact multiple", {.flags = kAck | kPsh}, 1 | 0x80, 1250, {1250, 1250}, {kAck, kAck | kPsh}},
      {"tcp6", {.v6 = true, .flags = kAck}, 4, 1440, {1440, 1060}, {kAck, kAck}},
      {"udp4 segmentation", {.udp = true}, 5, 1200, {1200, 1200, 100}, {}},
      {"udp6 segmentation", {.v6 = true, .udp = true}, 5, 2000, {2000, 500}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Flow& f = row.flow;
    const Bytes super = Build(f, data, /*partial=*/true);
    // The offset of the transport header, which equals the length of the IP header. It serves as
    // csum_start and as the first part of hdr_len, giving 52 for TCP over IPv4 and 28 for UDP.
    const std::size_t l4 = f.v6 ? 40 : 20;
    const VnetHeader h{.flags = kVnetNeedsChecksum,
                       .gso_type = row.gso_type,
                       .hdr_len = static_cast<std::uint16_t>(l4 + (f.udp ? 8 : 20 + f.options)),
                       .gso_size = row.mss,
                       .csum_start = static_cast<std::uint16_t>(l4),
                       .csum_offset = static_cast<std::uint16_t>(f.udp ? 6 : 16)};
    const std::vector<Bytes> got = Cut(h, super);
    ASSERT_EQ(got.size(), row.sizes.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      Flow seg = f;
      // The id grows by one per packet and the sequence number by the payload bytes already sent:
      // the first row gives 1000, 2000 and 3000.
      seg.id = static_cast<std::uint16_t>(f.id + i);
      seg.seq = f.seq + static_cast<std::uint32_t>(offset);
      // UDP rows have an empty flags list, so it must not be indexed for them.
      if (!f.udp) {
        seg.flags = row.flags[i];
      }
      EXPECT_EQ(got[i], Build(seg, Slice(data, offset, row.sizes[i]))) << "segment " << i;
      offset += row.sizes[i];
    }
  }
}

TEST(OffloadSegments, APacketWithItsChecksumLeftIsFinishedAndBadRequestsAreRefused) {
  const Flow udp{.udp = true};
  const Bytes whole = Build(udp, Payload(300, 1));
  // No segmentation type is set, so the result is one packet with its checksum completed. The
  // field lies at 20 + 6 = 26, in the UDP header.
  const VnetHeader finish{.flags = kVnetNeedsChecksum, .csum_start = 20, .csum_offset = 6};
  EXPECT_THAT(Cut(finish, Build(udp, Payload(300, 1), /*partial=*/true)), ::testing::ElementsAre(whole));
  // Nothing asked: the packet as it is.
  EXPECT_THAT(Cut({}, whole), ::testing::ElementsAre(whole));
  // Lengths on both sides of the steps the sum takes, and bytes that carry
  // on every addition.
  const VnetHeader finish_tcp{.flags = kVnetNeedsChecksum, .csum_start = 20, .csum_offset = 16};
  // The lengths lie around 16, 32 and 1448, and include odd ones, where the last byte is padded. A
  // payload of 0xff bytes makes its words 0xffff, so a lost carry shows in the result.
  for (std::size_t n : {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 1447, 1448, 1449}) {
    for (const Bytes& payload : {Payload(n, 200), Bytes(n, 0xff)}) {
      EXPECT_THAT(Cut(finish_tcp, Build({}, payload, /*partial=*/true)), ::testing::ElementsAre(Build({}, payload)))
          << n << " bytes";
    }
  }

  // These packets are 3052 and 3072 bytes long. The refused requests below differ from a valid one
  // in the single point each message names; the valid plan at the end also has no checksum flag,
  // so its absence is not what gets them refused.
  const Bytes tcp4 = Build({}, Payload(3000, 2), true);
  const Bytes tcp6 = Build({.v6 = true}, Payload(3000, 2), true);
  EXPECT_FALSE(Segments::Plan({.gso_type = 1, .gso_size = 1000}, tcp6)) << "IPv4 segmentation of IPv6";
  EXPECT_FALSE(Segments::Plan({.gso_type = 4, .gso_size = 1000}, tcp4)) << "IPv6 segmentation of IPv4";
  EXPECT_FALSE(Segments::Plan({.gso_type = 1, .gso_size = 0}, tcp4)) << "no segment size";
  EXPECT_FALSE(Segments::Plan({.gso_type = 5, .gso_size = 1000}, tcp4)) << "UDP segmentation of TCP";
  EXPECT_FALSE(Segments::Plan({.gso_type = 3, .gso_size = 1000}, tcp4)) << "IP fragmentation";
  // The start at 3040 is still inside the 3052 bytes, but the field would be at 3040 + 16 = 3056,
  // so the sum of both has to be checked.
  EXPECT_FALSE(Segments::Plan({.flags = kVnetNeedsChecksum, .csum_start = 3040, .csum_offset = 16}, tcp4))
      << "checksum beyond the packet";
  // 30 bytes hold the IPv4 header and only 10 of the TCP header's 32.
  EXPECT_FALSE(Segments::Plan({.gso_type = 1, .gso_size = 100}, Slice(tcp4, 0, 30))) << "cut TCP header";
  // A segment that does not fit the buffer is not written.
  auto plan = Segments::Plan({.gso_type = 1, .gso_size = 1000}, tcp4);
  ASSERT_TRUE(plan);
  // The first segment needs 52 + 1000 bytes. A return of 0 tells the caller that nothing usable
  // was written.
  Bytes small(500);
  EXPECT_EQ(plan->Write(0, small), 0u);
  Bytes room(2048);
  // Here the buffer is large enough, but the index is one past the last segment.
  EXPECT_EQ(plan->Write(plan->count(), room), 0u);
}

// One write for the device taken apart: the virtio header in decoded form, and the packet that
// follows it.
struct Write {
  VnetHeader h;
  Bytes packet;
};

std::vector<Write> Join(const std::vector<Bytes>& packets) {
  // Takes packets up to 2048 bytes and up to 64 writes in a batch. The results are copied out
  // before the coalescer is destroyed at the end of this function.
  Coalescer c(2048, 64);
  for (const auto& p : packets) {
    EXPECT_TRUE(c.Add(p));
  }
  std::vector<Write> out;
  for (const auto& w : c.Writes()) {
    out.push_back({ReadVnetHeader(w.data()), Bytes(w.begin() + kVnetHeader, w.end())});
  }
  return out;
}

// Three segments of 1000, 1000 and 500 bytes go in, and the single super-packet they came from
// must come out.
TEST(OffloadCoalescer, ConsecutiveSegmentsBecomeTheSuperPacketTheyWereCutFrom) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Flow f{.v6 = v6, .flags = kAck | kPsh};
    const Bytes data = Payload(2500, 3);
    const std::size_t l4 = v6 ? 40 : 20;
    std::vector<Bytes> segments;
    for (std::size_t off = 0, i = 0; off < data.size(); off += 1000, ++i) {
      Flow s = f;
      s.id = static_cast<std::uint16_t>(f.id + i);
      s.seq = f.seq + static_cast<std::uint32_t>(off);
      // Only the segment that reaches the end of the data carries PSH, as the host sends it. The
      // joined packet must still show the flag, though its first segment had none.
      s.flags = off + 1000 >= data.size() ? kAck | kPsh : kAck;
      segments.push_back(Build(s, Slice(data, off, std::min<std::size_t>(1000, data.size() - off))));
    }
    auto writes = Join(segments);
    ASSERT_EQ(writes.size(), 1u);
    const VnetHeader& h = writes[0].h;
    // The joined packet holds only the pseudo-header's sum, with the length of the whole, so the
    // header has to ask for the checksum to be finished.
    EXPECT_EQ(h.flags, kVnetNeedsChecksum);
    EXPECT_EQ(h.gso_type, v6 ? kGsoTcp6 : kGsoTcp4);
    EXPECT_EQ(h.gso_size, 1000);
    EXPECT_EQ(h.hdr_len, l4 + 32);
    EXPECT_EQ(h.csum_start, l4);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(writes[0].packet, Build(f, data, /*partial=*/true));
    // And the host's segmentation of it gives back what was received.
    EXPECT_EQ(Cut(h, writes[0].packet), segments);
  }
}

// Each row states how many received packets go into each write. Whatever cannot be joined without
// loss has to pass through unchanged and in order.
TEST(OffloadCoalescer, OnlyWhatTheHostCanCutBackIsJoined) {
  const Bytes k = Payload(1000, 9);
  const Flow base{};
  // The segment n places after the base, in steps of 1000 bytes: at(2) has id 0x1236 and sequence
  // number 3000. Packets at(0), at(1), at(2) therefore join unless something else about them is
  // changed.
  const auto at = [&](std::size_t n, Flow f = Flow{}) {
    f.id = static_cast<std::uint16_t>(base.id + n);
    f.seq = base.seq + static_cast<std::uint32_t>(n * 1000);
    return f;
  };
  Flow other_port = at(1);
  struct Row {
    std::string name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> segments_per_write;
  };
  // These variants start from at(1), which would join, and change one property each, so that this
  // property alone explains the split.
  Flow ack_moved = at(1);
  ack_moved.ack += 1;
  Flow syn = at(1);
  syn.flags = kAck | kSyn;
  Flow fin = at(1);
  fin.flags = kAck | kFin;
  Flow v6 = at(1);
  v6.v6 = true;
  Bytes damaged = Build(at(1), k);
  // Headers end at byte 52, so this flips a bit in the payload and the checksum no longer matches.
  // Joined, the damage would be hidden under a fresh checksum; written alone, it reaches the host,
  // which can reject it. The third packet then stands alone too, as it does not follow the first.
  damaged[100] ^= 0x01;
  Bytes moved_port = Build(other_port, k);
  Put16(moved_port, 20, 40001);
  // The counts of a row add up to its number of packets. A short segment may join but closes the
  // write, because cutting leaves only the last piece short. In the last row the third segment
  // does not go back to the earlier write once another connection's packet has come between.
  const std::vector<Row> rows = {
      {"in order", {Build(at(0), k), Build(at(1), k), Build(at(2), k)}, {3}},
      {"a damaged segment", {Build(at(0), k), damaged, Build(at(2), k)}, {1, 1, 1}},
      {"a gap in the sequence", {Build(at(0), k), Build(at(2), k)}, {1, 1}},
      {"the acknowledgement moved", {Build(at(0), k), Build(ack_moved, k)}, {1, 1}},
      {"a SYN", {Build(at(0), k), Build(syn, k)}, {1, 1}},
      {"a FIN", {Build(at(0), k), Build(fin, k)}, {1, 1}},
      {"another connection", {Build(at(0), k), moved_port}, {1, 1}},
      {"another IP version", {Build(at(0), k), Build(v6, k)}, {1, 1}},
      {"a short segment ends it", {Build(at(0), k), Build(at(1), Slice(k, 0, 10)), Build(at(2), k)}, {2, 1}},
      {"a longer segment starts anew", {Build(at(0), Slice(k, 0, 500)), Build(at(1), k)}, {1, 1}},
      {"headers alone", {Build(at(0), {}), Build(at(0), {})}, {1, 1}},
      {"interleaved", {Build(at(0), k), Build(at(1), k), moved_port, Build(at(2), k)}, {2, 1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto writes = Join(row.packets);
    ASSERT_EQ(writes.size(), row.segments_per_write.size());
    // Index of the first received packet that belongs to the current write; it moves on by the
    // row's count.
    std::size_t next = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const std::size_t n = row.segments_per_write[i];
      if (n == 1) {
        // Written as received, with an empty header.
        EXPECT_EQ(writes[i].h.gso_type, kGsoNone);
        EXPECT_EQ(writes[i].h.flags, 0);
        // Compared byte for byte with the input, so a packet that found no partner keeps its own
        // checksum, right or wrong.
        EXPECT_EQ(writes[i].packet, row.packets[next]);
      } else {
        const std::vector<Bytes> parts(row.packets.begin() + static_cast<std::ptrdiff_t>(next),
                                       row.packets.begin() + static_cast<std::ptrdiff_t>(next + n));
        // Joined writes are judged by their effect: cutting them has to return exactly the packets
        // received.
        EXPECT_EQ(Cut(writes[i].h, writes[i].packet), parts);
      }
      next += n;
    }
  }
}

TEST(OffloadCoalescer, AFullBatchAsksForAWriteFirst) {
  Coalescer c(2048, 64);
  // Counts accepted packets. The loop below stops at the first refusal, which is not counted, and
  // the limit of 1000 ends it if no refusal ever comes.
  std::size_t taken = 0;
  // Packets no one can join: one write each, until the batch is full.
  while (c.Add(Build({.udp = true}, Payload(100, 1))) && taken < 1000) {
    ++taken;
  }
  EXPECT_EQ(taken, 64u);
  EXPECT_EQ(c.Writes().size(), taken);
  // Clear empties the batch after its writes were used, and the same coalescer then accepts
  // packets again.
  c.Clear();
  EXPECT_TRUE(c.Add(Build({.udp = true}, Payload(100, 1))));
  // Refused for its size alone, as the batch now has plenty of room: 4000 bytes exceed the 2048 it
  // was made for.
  EXPECT_FALSE(c.Add(Bytes(4000, 0x45))) << "beyond the device's packets";
}

// An Ethernet header (addresses, VLAN tags, EtherType) before a packet.
Bytes Framed(const Bytes& packet, bool v6, std::vector<std::uint16_t> tags = {}, std::uint8_t mac = 0x02) {
  // The parameter replaces the first byte of the destination address, which is enough to make two
  // link headers differ.
  Bytes f = {mac, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  // A tag adds four bytes before the EtherType, so the header is 14 bytes long plus 4 for each
  // tag.
  for (std::uint16_t tag : tags) {
    f.insert(f.end(), {0x81, 0x00, static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)});
  }
  // 0x86DD stands for IPv6 and 0x0800 for IPv4. The flag is not compared with the packet, so a
  // caller can put either type before the same bytes.
  f.insert(f.end(), {static_cast<std::uint8_t>(v6 ? 0x86 : 0x08), static_cast<std::uint8_t>(v6 ? 0xDD : 0x00)});
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

TEST(OffloadFrames, TheLinkHeaderIsFoundBeforeAnIPPacketOnly) {
  // The same IPv4 packet follows the link header in the rows below, those with the IPv6 type
  // included, so the EtherType decides and not the version in the packet.
  const Bytes ip = Build({}, Payload(10, 1));
  struct Row {
    const char* name;
    Bytes frame;
    std::optional<std::size_t> link;
  };
  Bytes arp = Framed(ip, false);
  arp[12] = 0x08;
  arp[13] = 0x06;
  // Two tags give 14 + 8 = 22, the longest header accepted. The last row is one byte short of an
  // untagged header, so its EtherType is incomplete.
  const std::vector<Row> rows = {
      {"IPv4", Framed(ip, false), 14},
      {"IPv6", Framed(ip, true), 14},
      {"one VLAN tag", Framed(ip, false, {100}), 18},
      {"two tags", Framed(ip, true, {100, 200}), 22},
      {"three tags: beyond the longest header", Framed(ip, false, {1, 2, 3}), std::nullopt},
      {"ARP", arp, std::nullopt},
      {"too short", Slice(Framed(ip, false), 0, 13), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LinkHeaderLength(row.frame), row.link) << row.name;
  }
}

// A frame's super-packet is cut into frames each with the link header, the
// checksum offsets of its virtio header counting from the frame's start.
TEST(OffloadFrames, SuperFramesAreCutWithTheirLinkHeader) {
  const Bytes data = Payload(2500, 5);
  for (const auto& tags : {std::vector<std::uint16_t>{}, std::vector<std::uint16_t>{42}}) {
    SCOPED_TRACE(tags.size());
    const Flow f{.flags = kAck | kPsh};
    const Bytes super = Framed(Build(f, data, /*partial=*/true), false, tags);
    const std::size_t link = 14 + 4 * tags.size();
    // The offsets include the link header: without a tag hdr_len is 66 and csum_start 34, with one
    // they are 70 and 38. The value of csum_offset stays 16, as it counts from csum_start.
    const VnetHeader h{.flags = kVnetNeedsChecksum,
                       .gso_type = kGsoTcp4,
                       .hdr_len = static_cast<std::uint16_t>(link + 52),
                       .gso_size = 1000,
                       .csum_start = static_cast<std::uint16_t>(link + 20),
                       .csum_offset = 16};
    auto plan = Segments::Plan(h, super, link);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      Flow seg = f;
      seg.id = static_cast<std::uint16_t>(f.id + i);
      seg.seq = f.seq + static_cast<std::uint32_t>(i * 1000);
      seg.flags = i == 2 ? kAck | kPsh : kAck;
      Bytes out(2048);
      out.resize(plan->Write(i, out));
      // The whole frame is compared, so each piece must repeat the addresses and the tag before
      // its own IP header.
      EXPECT_EQ(out, Framed(Build(seg, Slice(data, i * 1000, i == 2 ? 500 : 1000)), false, tags)) << i;
    }
    // A checksum start inside the link header cannot be.
    VnetHeader inside = h;
    // The other fields stay as in the plan that was just accepted, so the refusal is due to this
    // value alone.
    inside.csum_start = 4;
    EXPECT_FALSE(Segments::Plan(inside, super, link));
  }
}

TEST(OffloadFrames, FramesJoinOnlyWithTheSameLinkHeader) {
  const Bytes k = Payload(1000, 9);
  // The four segments follow one another in a single connection and would join into one write,
  // were it not for the link header.
  const auto seg = [&](std::size_t n) {
    Flow f{};
    f.id = static_cast<std::uint16_t>(f.id + n);
    f.seq = f.seq + static_cast<std::uint32_t>(n * 1000);
    return Build(f, k);
  };
  Coalescer c(2048, 64);
  const std::vector<Bytes> frames = {Framed(seg(0), false), Framed(seg(1), false), Framed(seg(2), false, {}, 0x04),
                                     Framed(seg(3), false, {}, 0x04)};
  for (const Bytes& f : frames) {
    // The link length tells the coalescer where the IP header starts.
    ASSERT_TRUE(c.Add(f, 14));
  }
  const auto writes = c.Writes();
  ASSERT_EQ(writes.size(), 2u) << "another destination address starts a new write";
  for (std::size_t w = 0; w < 2; ++w) {
    const VnetHeader h = ReadVnetHeader(writes[w].data());
    EXPECT_EQ(h.gso_type, kGsoTcp4);
    EXPECT_EQ(h.csum_start, 14 + 20);
    EXPECT_EQ(h.hdr_len, 14 + 52);
    const Bytes joined(writes[w].begin() + kVnetHeader, writes[w].end());
    auto plan = Segments::Plan(h, joined, 14);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      Bytes out(2048);
      out.resize(plan->Write(i, out));
      // Write 0 holds frames 0 and 1, write 1 holds frames 2 and 3: for w = 1 and i = 0 the index
      // is 2. Equality includes the destination address, so neither write may take over the
      // other's link header.
      EXPECT_EQ(out, frames[2 * w + i]);
    }
  }
}

}  // namespace
}  // namespace quenzo::tunnel
