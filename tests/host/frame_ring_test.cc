// The walk over a packet socket's receive ring, against slots laid out in
// plain memory as the kernel lays them out: which frames come out, in what
// order and shape, and when each slot goes back to the kernel.
#include "host/frame_ring.h"
#include "host/frame_ring_access.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::host {
namespace {

// Runs FrameRing::Take over four 256-byte slots held in an ordinary vector. Fill plays the kernel
// and writes header, link-layer address and frame into a slot; TakeFrom plays the reader and
// copies out what came back; Statuses then shows who owns each slot. The Ring has to outlive the
// FrameRing built on its data(), and both keep their state between takes, so a later take in a
// case goes on where the one before it stopped.
constexpr std::size_t kSlot = 256;
constexpr std::size_t kSlots = 4;
// Where the kernel puts a frame in its slot: past the header and the
// link-layer address.
constexpr std::size_t kMac = TPACKET_ALIGN(TPACKET_ALIGN(sizeof(tpacket2_hdr)) + sizeof(sockaddr_ll));

using Bytes = std::vector<std::uint8_t>;

// A 20-byte frame whose every byte is `mark` but its EtherType, 0x0800.
Bytes FrameOf(std::uint8_t mark) {
  Bytes f(20, mark);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

// One slot's worth of input for Fill. The defaults describe a whole, untagged frame for this host,
// so a case names just the leading fields up to the one it changes.
struct Frame {
  Bytes bytes;
  std::uint32_t status = TP_STATUS_USER;
  std::uint8_t packet_type = PACKET_HOST;
  std::uint16_t vlan_tci = 0;
  std::uint16_t vlan_tpid = 0;
  std::uint32_t wire_length = 0;  // 0: the frame's own length (not cut)
  std::size_t mac = kMac;         // the frame's offset in its slot
};

class Ring {
 public:
  // TP_STATUS_KERNEL is 0, so zeroed memory is a ring whose slots all belong to the kernel.
  Ring() : area_(kSlot * kSlots, 0) {}

  // Fills slots from `first` on, one frame each, as the kernel does.
  void Fill(std::size_t first, const std::vector<Frame>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      // The slot number wraps: Fill(3, {d, e}) writes d to slot 3 and e to slot 0.
      std::uint8_t* slot = area_.data() + ((first + i) % kSlots) * kSlot;
      std::memset(slot, 0, kSlot);
      tpacket2_hdr hdr{};
      hdr.tp_status = f.status;
      hdr.tp_snaplen = static_cast<std::uint32_t>(f.bytes.size());
      hdr.tp_len = f.wire_length != 0 ? f.wire_length : hdr.tp_snaplen;
      hdr.tp_mac = static_cast<std::uint16_t>(f.mac);
      hdr.tp_vlan_tci = f.vlan_tci;
      hdr.tp_vlan_tpid = f.vlan_tpid;
      std::memcpy(slot, &hdr, sizeof hdr);
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_pkttype = f.packet_type;
      std::memcpy(slot + TPACKET_ALIGN(sizeof(tpacket2_hdr)), &ll, sizeof ll);
      // A frame that would run past its slot gets its header but not its bytes: copying them would
      // spill into the next slot or, from the last one, past the vector. At offset 248 a 20-byte
      // frame would end at 268, beyond 256.
      if (f.mac + f.bytes.size() <= kSlot) {
        std::memcpy(slot + f.mac, f.bytes.data(), f.bytes.size());
      }
    }
  }

  std::uint32_t Status(std::size_t i) const {
    return reinterpret_cast<const tpacket2_hdr*>(area_.data() + i * kSlot)->tp_status;
  }
  std::vector<std::uint32_t> Statuses() const {
    std::vector<std::uint32_t> all;
    for (std::size_t i = 0; i < kSlots; ++i) {
      // This leaves just the ownership bit; others, such as TP_STATUS_LOSING, would upset the
      // comparison with K and U.
      all.push_back(Status(i) & (TP_STATUS_USER | TP_STATUS_KERNEL));
    }
    return all;
  }

  std::uint8_t* data() { return area_.data(); }

 private:
  std::vector<std::uint8_t> area_;
};

struct Taken {
  std::vector<Bytes> frames;
  std::vector<int> types;
};

// Offers `buffers` buffers of `size` bytes and keeps the first n, the count Take returned. Buffer
// i goes with got[i], so a skipped frame must not use up a buffer. The spans point into store,
// which must not be resized while they are in use.
Taken TakeFrom(FrameRing& ring, std::size_t buffers, std::size_t size = 64) {
  std::vector<Bytes> store(buffers, Bytes(size));
  std::vector<std::span<std::uint8_t>> spans(store.begin(), store.end());
  std::vector<Received> got(buffers);
  const std::size_t n = ring.Take(spans, got);
  Taken t;
  for (std::size_t i = 0; i < n; ++i) {
    t.frames.emplace_back(store[i].begin(), store[i].begin() + static_cast<long>(got[i].length));
    t.types.push_back(got[i].packet_type);
  }
  return t;
}

// The frame with its tag back in place: the 12 address bytes, two 16-bit tag fields with the high
// byte first, then the old EtherType and the rest. A 20-byte frame becomes 24; tpid 0x8100 with
// tci 0x0064 gives 81 00 00 64.
Bytes Tagged(const Bytes& frame, std::uint16_t tpid, std::uint16_t tci) {
  Bytes out(frame.begin(), frame.begin() + 12);
  out.insert(out.end(), {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                         static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)});
  out.insert(out.end(), frame.begin() + 12, frame.end());
  return out;
}

TEST(FrameRingTest, WalksSlotsAndGivesThemBack) {
  const Bytes a = FrameOf(0xa1), b = FrameOf(0xb2), c = FrameOf(0xc3), d = FrameOf(0xd4), e = FrameOf(0xe5);
  const std::uint32_t K = TP_STATUS_KERNEL, U = TP_STATUS_USER;
  struct Take {
    std::size_t buffers;
    std::vector<Bytes> want;
    std::vector<std::uint32_t> statuses_after;
    std::function<void(Ring&)> then = nullptr;  // the kernel's next move
  };
  struct Case {
    std::string name;
    std::function<void(Ring&)> setup;
    std::vector<Take> takes;
    std::uint64_t skipped = 0;
    std::uint64_t losses = 0;
  };
  const std::vector<Case> cases = {
      {"nothing while the next slot is the kernel's", [](Ring&) {}, {{4, {}, {K, K, K, K}}}},
      {"the walk waits at the kernel's slot even when later ones are filled",
       [&](Ring& r) { r.Fill(1, {{a}}); },
       {{4, {}, {K, U, K, K}}}},
      {"frames in order, each slot handed back",
       [&](Ring& r) {
         r.Fill(0, {{a}, {b}});
       },
       {{4, {a, b}, {K, K, K, K}}, {4, {}, {K, K, K, K}}}},
      {"a batch ends before the filled slots do and the next call goes on from there",
       [&](Ring& r) {
         // Two buffers for three frames: slot 2 stays with the reader until the second take
         // fetches c.
         r.Fill(0, {{a}, {b}, {c}});
       },
       {{2, {a, b}, {K, K, U, K}}, {2, {c}, {K, K, K, K}}}},
      {"a batch runs past the ring's end on to its first slot",
       [&](Ring& r) {
         r.Fill(0, {{a}, {b}, {c}});
       },
       {{3,
         {a, b, c},
         {K, K, K, K},
         [&](Ring& r) {
           // Three frames taken leave the walk at slot 3, so d goes there and e into slot 0.
           r.Fill(3, {{d}, {e}});
         }},
        {4, {d, e}, {K, K, K, K}}}},
      {"a frame the kernel cut is skipped, its neighbours kept",
       [&](Ring& r) {
         r.Fill(0, {{a}, {b, U | TP_STATUS_COPY, PACKET_HOST, 0, 0, 1514}, {c}});
       },
       {{4, {a, c}, {K, K, K, K}}},
       1},
      {"a frame longer than its buffer is skipped, not cut",
       [&](Ring& r) {
         // 100 bytes fit in the slot but not in the 64-byte buffer TakeFrom offers by default.
         r.Fill(0, {{Bytes(100, 0x55)}, {a}});
       },
       {{4, {a}, {K, K, K, K}}},
       1},
      {"a frame said to lie beyond its slot is skipped and the slot given back",
       [&](Ring& r) {
         r.Fill(0, {{a, U, PACKET_HOST, 0, 0, 0, kSlot - 8}, {b}});
       },
       {{4, {b}, {K, K, K, K}}},
       1},
      {"a VLAN tag the link took off is put back (802.1Q unless the header names another)",
       [&](Ring& r) {
         // c has a tag value but no TP_STATUS_VLAN_VALID, so it must come out untagged. b keeps
         // its own tag type because TP_STATUS_VLAN_TPID_VALID is set too.
         r.Fill(0, {{a, U | TP_STATUS_VLAN_VALID, PACKET_HOST, 0x0064},
                    {b, U | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, PACKET_HOST, 0x2005, ETH_P_8021AD},
                    {c, U, PACKET_HOST, 0x0077}});
       },
       {{4, {Tagged(a, ETH_P_8021Q, 0x0064), Tagged(b, ETH_P_8021AD, 0x2005), c}, {K, K, K, K}}}},
      {"frames the kernel dropped for want of a slot are counted",
       [&](Ring& r) {
         r.Fill(0, {{a}, {b, U | TP_STATUS_LOSING}});
       },
       {{4, {a, b}, {K, K, K, K}}},
       0,
       1},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    Ring r;
    kase.setup(r);
    // The walk starts at slot 0, which is why most cases fill from there.
    FrameRing ring(r.data(), kSlot, kSlots);
    for (std::size_t i = 0; i < kase.takes.size(); ++i) {
      SCOPED_TRACE("take " + std::to_string(i));
      const Take& t = kase.takes[i];
      EXPECT_EQ(TakeFrom(ring, t.buffers).frames, t.want);
      EXPECT_EQ(r.Statuses(), t.statuses_after);
      if (t.then) {
        t.then(r);
      }
    }
    EXPECT_EQ(FrameRingTestAccess::Skipped(ring), kase.skipped);
    EXPECT_EQ(FrameRingTestAccess::Losses(ring), kase.losses);
  }
}

// The second frame names no type and falls back to PACKET_HOST, so a type carried over from the
// first would show.
TEST(FrameRingTest, TellsEachFramesPacketType) {
  Ring r;
  r.Fill(0, {{FrameOf(1), TP_STATUS_USER, PACKET_OUTGOING}, {FrameOf(2)}});
  FrameRing ring(r.data(), kSlot, kSlots);
  EXPECT_EQ(TakeFrom(ring, 4).types, (std::vector<int>{PACKET_OUTGOING, PACKET_HOST}));
}

}  // namespace
}  // namespace quenzo::host
