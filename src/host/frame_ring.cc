#include "host/frame_ring.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quenzo::host {

namespace {

constexpr std::size_t kMacAddresses = 12;
constexpr std::size_t kVlanTag = 4;

// The block's status word is shared with the kernel: read with acquire so
// the frames it covers are seen whole, written with release so the kernel
// sees the reader done with them.
std::atomic_ref<std::uint32_t> Status(std::uint8_t* block) {
  return std::atomic_ref<std::uint32_t>(reinterpret_cast<tpacket_block_desc*>(block)->hdr.bh1.block_status);
}

}  // namespace

bool FrameRing::Ready() const {
  return open_ || (Status(Block(current_)).load(std::memory_order_acquire) & TP_STATUS_USER) != 0;
}

void FrameRing::Release() {
  Status(Block(current_)).store(TP_STATUS_KERNEL, std::memory_order_release);
  current_ = (current_ + 1) % blocks_;
  open_ = false;
}

std::size_t FrameRing::Take(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got) {
  const std::size_t max = std::min(buffers.size(), got.size());
  std::size_t n = 0;
  while (n < max) {
    std::uint8_t* block = Block(current_);
    if (!open_) {
      const std::uint32_t status = Status(block).load(std::memory_order_acquire);
      if ((status & TP_STATUS_USER) == 0) {
        break;
      }
      if ((status & TP_STATUS_LOSING) != 0) {
        ++lost_blocks_;
      }
      const auto& desc = reinterpret_cast<const tpacket_block_desc*>(block)->hdr.bh1;
      open_ = true;
      left_ = desc.num_pkts;
      offset_ = desc.offset_to_first_pkt;
    }
    while (left_ > 0 && n < max) {
      if (offset_ < sizeof(tpacket_block_desc) || offset_ > block_size_ - sizeof(tpacket3_hdr)) {
        left_ = 0;  // an offset outside the block: nothing after it can be trusted
        break;
      }
      tpacket3_hdr hdr;
      std::memcpy(&hdr, block + offset_, sizeof hdr);
      const std::size_t frame_at = offset_ + hdr.tp_mac;
      if (hdr.tp_mac < sizeof(tpacket3_hdr) || frame_at > block_size_ || hdr.tp_snaplen > block_size_ - frame_at) {
        left_ = 0;
        break;
      }
      const std::uint8_t* frame = block + frame_at;
      const std::size_t length = hdr.tp_snaplen;
      const bool tagged = (hdr.tp_status & TP_STATUS_VLAN_VALID) != 0 && length >= kMacAddresses;
      const std::size_t whole = length + (tagged ? kVlanTag : 0);
      std::span<std::uint8_t> out = buffers[n];
      if (hdr.tp_snaplen < hdr.tp_len || whole > out.size()) {
        ++skipped_;
      } else {
        if (tagged) {
          const std::uint16_t tpid =
              (hdr.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? hdr.hv1.tp_vlan_tpid : std::uint16_t{ETH_P_8021Q};
          const std::uint16_t tci = hdr.hv1.tp_vlan_tci;
          std::memcpy(out.data(), frame, kMacAddresses);
          const std::uint8_t tag[kVlanTag] = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                                              static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)};
          std::memcpy(out.data() + kMacAddresses, tag, kVlanTag);
          std::memcpy(out.data() + kMacAddresses + kVlanTag, frame + kMacAddresses, length - kMacAddresses);
        } else {
          std::memcpy(out.data(), frame, length);
        }
        // The link-layer address follows the header, where the kernel put it.
        int packet_type = 0;
        const std::size_t ll_at = offset_ + TPACKET_ALIGN(sizeof(tpacket3_hdr));
        if (ll_at + sizeof(sockaddr_ll) <= frame_at) {
          sockaddr_ll ll;
          std::memcpy(&ll, block + ll_at, sizeof ll);
          packet_type = ll.sll_pkttype;
        }
        got[n++] = Received{.length = whole, .packet_type = packet_type};
      }
      --left_;
      if (left_ > 0 && hdr.tp_next_offset == 0) {
        left_ = 0;  // more frames announced than linked: the block ends here
        break;
      }
      offset_ += hdr.tp_next_offset;
    }
    if (left_ == 0) {
      Release();
    }
  }
  return n;
}

}  // namespace quenzo::host
