/*
 * Copies received frames out of a ring of slots shared with the kernel into the caller's buffers.
 * Take walks the slots from current_, checks the header against the slot, copies the frame with
 * its VLAN tag put back and returns the slot; Ready looks at the same slot without moving on.
 * current_ lasts between calls, so a Take starts where the one before it stopped.
 */
#include "host/frame_ring.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quenzo::host {

namespace {

// The slot's status word is shared with the kernel: read with acquire so
// the frame it covers is seen whole, written with release so the kernel
// sees the reader done with it.
std::atomic_ref<std::uint32_t> Status(std::uint8_t* slot) {
  return std::atomic_ref<std::uint32_t>(reinterpret_cast<tpacket2_hdr*>(slot)->tp_status);
}

}  // namespace

void WriteVlanTag(std::uint8_t* out, std::uint16_t tpid, std::uint16_t tci) {
  out[0] = static_cast<std::uint8_t>(tpid >> 8);
  out[1] = static_cast<std::uint8_t>(tpid);
  out[2] = static_cast<std::uint8_t>(tci >> 8);
  out[3] = static_cast<std::uint8_t>(tci);
}

bool FrameRing::Ready() const { return (Status(Slot(current_)).load(std::memory_order_acquire) & TP_STATUS_USER) != 0; }

std::size_t FrameRing::Take(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got) {
  const std::size_t max = std::min(buffers.size(), got.size());
  std::size_t n = 0;
  while (n < max) {
    std::uint8_t* slot = Slot(current_);
    const std::uint32_t status = Status(slot).load(std::memory_order_acquire);
    if ((status & TP_STATUS_USER) == 0) {
      break;
    }
    if ((status & TP_STATUS_LOSING) != 0) {
      ++losses_;
    }
    // The checks and copies below use this one private copy, so a length cannot change between its
    // check and its use.
    tpacket2_hdr hdr;
    std::memcpy(&hdr, slot, sizeof hdr);
    const std::size_t length = hdr.tp_snaplen;
    // tp_mac is held to the slot size before the unsigned subtraction, which would otherwise wrap
    // to a huge limit. With 2048-byte slots and tp_mac 80, up to 1968 bytes pass.
    const bool inside =
        hdr.tp_mac >= sizeof(tpacket2_hdr) && hdr.tp_mac <= slot_size_ && length <= slot_size_ - hdr.tp_mac;
    const bool tagged = (status & TP_STATUS_VLAN_VALID) != 0 && length >= kFrameAddresses;
    const std::size_t whole = length + (tagged ? kVlanTagBytes : 0);
    std::span<std::uint8_t> out = buffers[n];
    // A skipped frame leaves n alone, so the same buffer serves the next slot. A tagged 60-byte
    // frame needs 64 bytes of buffer.
    if (!inside || hdr.tp_snaplen < hdr.tp_len || whole > out.size()) {
      ++skipped_;
    } else {
      const std::uint8_t* frame = slot + hdr.tp_mac;
      if (tagged) {
        const std::uint16_t tpid =
            (status & TP_STATUS_VLAN_TPID_VALID) != 0 ? hdr.tp_vlan_tpid : std::uint16_t{ETH_P_8021Q};
        std::memcpy(out.data(), frame, kFrameAddresses);
        WriteVlanTag(out.data() + kFrameAddresses, tpid, static_cast<std::uint16_t>(hdr.tp_vlan_tci));
        std::memcpy(out.data() + kFrameAddresses + kVlanTagBytes, frame + kFrameAddresses, length - kFrameAddresses);
      } else {
        std::memcpy(out.data(), frame, length);
      }
      // The link-layer address follows the header, where the kernel put it.
      int packet_type = 0;
      const std::size_t ll_at = TPACKET_ALIGN(sizeof(tpacket2_hdr));
      if (ll_at + sizeof(sockaddr_ll) <= hdr.tp_mac) {
        sockaddr_ll ll;
        std::memcpy(&ll, slot + ll_at, sizeof ll);
        packet_type = ll.sll_pkttype;
      }
      got[n++] = Received{.length = whole, .packet_type = packet_type};
    }
    // Must follow the last read of the slot: from here on the kernel may overwrite it.
    Status(slot).store(TP_STATUS_KERNEL, std::memory_order_release);
    current_ = (current_ + 1) % slots_;
  }
  return n;
}

}  // namespace quenzo::host
