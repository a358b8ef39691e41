// The walk over a packet socket's receive ring, against blocks laid out in
// plain memory as the kernel lays them out: which frames come out, in what
// order and shape, and when each block goes back to the kernel.
#include "host/frame_ring.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::host {
namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kBlocks = 2;
constexpr std::size_t kFirst = 48;  // past the block descriptor, as the kernel aligns it

using Bytes = std::vector<std::uint8_t>;

// A 20-byte frame whose every byte is `mark` but its EtherType, 0x0800.
Bytes FrameOf(std::uint8_t mark) {
  Bytes f(20, mark);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

struct Frame {
  Bytes bytes;
  std::uint32_t status = TP_STATUS_USER;
  std::uint8_t packet_type = PACKET_HOST;
  std::uint16_t vlan_tci = 0;
  std::uint16_t vlan_tpid = 0;
  std::uint32_t wire_length = 0;                            // 0: the frame's own length (not cut)
  std::optional<std::uint32_t> next_offset = std::nullopt;  // none: the next frame's place, as laid out
};

class Ring {
 public:
  Ring() : area_(kBlock * kBlocks, 0) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      Fill(b, TP_STATUS_KERNEL, {});
    }
  }

  // Lays the frames out in block b, each header 16-byte aligned, the link
  // address after the header and the frame's bytes after that.
  void Fill(std::size_t b, std::uint32_t status, const std::vector<Frame>& frames) {
    std::uint8_t* block = area_.data() + b * kBlock;
    std::memset(block, 0, kBlock);
    auto* desc = reinterpret_cast<tpacket_block_desc*>(block);
    desc->version = 1;
    desc->hdr.bh1.block_status = status;
    desc->hdr.bh1.num_pkts = static_cast<std::uint32_t>(frames.size());
    desc->hdr.bh1.offset_to_first_pkt = kFirst;
    std::size_t at = kFirst;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      const std::size_t mac = TPACKET_ALIGN(sizeof(tpacket3_hdr)) + TPACKET_ALIGN(sizeof(sockaddr_ll));
      const std::size_t size = TPACKET_ALIGN(mac + f.bytes.size());
      tpacket3_hdr hdr{};
      hdr.tp_next_offset =
          f.next_offset ? *f.next_offset : static_cast<std::uint32_t>(i + 1 < frames.size() ? size : 0);
      hdr.tp_snaplen = static_cast<std::uint32_t>(f.bytes.size());
      hdr.tp_len = f.wire_length != 0 ? f.wire_length : hdr.tp_snaplen;
      hdr.tp_status = f.status;
      hdr.tp_mac = static_cast<std::uint16_t>(mac);
      hdr.hv1.tp_vlan_tci = f.vlan_tci;
      hdr.hv1.tp_vlan_tpid = f.vlan_tpid;
      std::memcpy(block + at, &hdr, sizeof hdr);
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_pkttype = f.packet_type;
      std::memcpy(block + at + TPACKET_ALIGN(sizeof(tpacket3_hdr)), &ll, sizeof ll);
      std::memcpy(block + at + mac, f.bytes.data(), f.bytes.size());
      at += size;
    }
  }

  std::uint32_t Status(std::size_t b) const {
    return reinterpret_cast<const tpacket_block_desc*>(area_.data() + b * kBlock)->hdr.bh1.block_status;
  }

  std::uint8_t* data() { return area_.data(); }

 private:
  std::vector<std::uint8_t> area_;
};

struct Taken {
  std::vector<Bytes> frames;
  std::vector<int> types;
};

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

Bytes Tagged(const Bytes& frame, std::uint16_t tpid, std::uint16_t tci) {
  Bytes out(frame.begin(), frame.begin() + 12);
  out.insert(out.end(), {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                         static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)});
  out.insert(out.end(), frame.begin() + 12, frame.end());
  return out;
}

TEST(FrameRingTest, WalksBlocksAndGivesThemBack) {
  const Bytes a = FrameOf(0xa1), b = FrameOf(0xb2), c = FrameOf(0xc3), d = FrameOf(0xd4), e = FrameOf(0xe5);
  struct Take {
    std::size_t buffers;
    std::vector<Bytes> want;
    std::vector<std::uint32_t> statuses_after;  // of blocks 0 and 1
    std::function<void(Ring&)> then = nullptr;  // the kernel's next move
  };
  struct Case {
    std::string name;
    std::function<void(Ring&)> setup;
    std::vector<Take> takes;
    std::uint64_t skipped = 0;
    std::uint64_t lost_blocks = 0;
  };
  const std::uint32_t K = TP_STATUS_KERNEL, U = TP_STATUS_USER;
  const std::vector<Case> cases = {
      {"a block still the kernel's gives nothing",
       [&](Ring& r) {
         r.Fill(0, K, {{a}, {b}});
       },
       {{4, {}, {K, K}}}},
      {"frames in order, the emptied block handed back",
       [&](Ring& r) {
         r.Fill(0, U | TP_STATUS_BLK_TMO, {{a}, {b}});
       },
       {{4, {a, b}, {K, K}}, {4, {}, {K, K}}}},
      {"a batch spans two blocks; the second goes back only when emptied",
       [&](Ring& r) {
         r.Fill(0, U, {{a}, {b}, {c}});
         r.Fill(1, U, {{d}, {e}});
       },
       {{4, {a, b, c, d}, {K, U}}, {4, {e}, {K, K}}}},
      {"a batch ends mid-block and the next call goes on from there",
       [&](Ring& r) {
         r.Fill(0, U, {{a}, {b}, {c}});
       },
       {{2, {a, b}, {U, K}}, {2, {c}, {K, K}}}},
      {"after the last block the walk wraps to the first",
       [&](Ring& r) {
         r.Fill(0, U, {{a}});
         r.Fill(1, U, {{b}});
       },
       {{4, {a, b}, {K, K}, [&](Ring& r) { r.Fill(0, U, {{c}}); }}, {4, {c}, {K, K}}}},
      {"a frame the kernel cut is skipped, its neighbours kept",
       [&](Ring& r) {
         r.Fill(0, U, {{a}, {b, U, PACKET_HOST, 0, 0, 1514}, {c}});
       },
       {{4, {a, c}, {K, K}}},
       1},
      {"a frame longer than its buffer is skipped, not cut",
       [&](Ring& r) {
         r.Fill(0, U, {{Bytes(100, 0x55)}, {a}});
       },
       {{4, {a}, {K, K}}},
       1},
      {"a VLAN tag the link took off is put back (802.1Q unless the header names another)",
       [&](Ring& r) {
         r.Fill(0, U,
                {{a, U | TP_STATUS_VLAN_VALID, PACKET_HOST, 0x0064},
                 {b, U | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, PACKET_HOST, 0x2005, ETH_P_8021AD}});
       },
       {{4, {Tagged(a, ETH_P_8021Q, 0x0064), Tagged(b, ETH_P_8021AD, 0x2005)}, {K, K}}}},
      {"more frames announced than linked: the block ends at the last linked one",
       [&](Ring& r) {
         r.Fill(0, U, {{a}, {b, U, PACKET_HOST, 0, 0, 0, 0}, {c}});
       },
       {{4, {a, b}, {K, K}}}},
      {"a frame placed outside the block ends the block",
       [&](Ring& r) {
         r.Fill(0, U, {{a, U, PACKET_HOST, 0, 0, 0, 3 * kBlock}, {b}});
       },
       {{4, {a}, {K, K}}}},
      {"a block the kernel marks as having lost frames is counted",
       [&](Ring& r) { r.Fill(0, U | TP_STATUS_LOSING, {{a}}); },
       {{4, {a}, {K, K}}},
       0,
       1},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    Ring r;
    kase.setup(r);
    FrameRing ring(r.data(), kBlock, kBlocks);
    for (std::size_t i = 0; i < kase.takes.size(); ++i) {
      SCOPED_TRACE("take " + std::to_string(i));
      const Take& t = kase.takes[i];
      EXPECT_EQ(TakeFrom(ring, t.buffers).frames, t.want);
      EXPECT_EQ(r.Status(0), t.statuses_after[0]);
      EXPECT_EQ(r.Status(1), t.statuses_after[1]);
      if (t.then) {
        t.then(r);
      }
    }
    EXPECT_EQ(ring.skipped(), kase.skipped);
    EXPECT_EQ(ring.lost_blocks(), kase.lost_blocks);
  }
}

TEST(FrameRingTest, TellsEachFramesPacketType) {
  Ring r;
  r.Fill(0, TP_STATUS_USER, {{FrameOf(1), TP_STATUS_USER, PACKET_OUTGOING}, {FrameOf(2)}});
  FrameRing ring(r.data(), kBlock, kBlocks);
  EXPECT_EQ(TakeFrom(ring, 4).types, (std::vector<int>{PACKET_OUTGOING, PACKET_HOST}));
}

}  // namespace
}  // namespace quenzo::host
