// The reading side of a packet socket's shared receive ring (TPACKET_V2):
// fixed slots, each holding one frame and a status word that says whose
// the slot is (TP_STATUS_KERNEL: free for the kernel to fill;
// TP_STATUS_USER: a frame for the reader). The kernel fills slots in order
// and wakes a waiting reader per frame; the reader takes the frames out in
// order and gives each slot back. A busy link's frames then reach the
// reader with no system call at all, and a lone frame at once.
//
// (The block ring, TPACKET_V3, hands frames over only a block at a time,
// when the block is full or its time-out of at least 1 ms ends: every
// frame of a quiet moment, a lone ping or a TCP acknowledgement, would wait
// for it. On a tunnel that doubles the round trip.)
//
// Slot layout (linux/if_packet.h): a tpacket2_hdr (status, lengths, the
// frame's offset tp_mac, VLAN tag), the link-layer address after it, the
// frame's bytes at tp_mac. The memory is the kernel's to write while a slot
// is not the reader's, so every offset and length is checked against the
// slot before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/tunnel_io.h"

namespace quenzo::host {

// A link takes the outer VLAN tag off every frame it receives and hands it
// beside the frame (a ring slot's header, a receive's aux data); a frame is
// carried whole only with the tag back in place: after the two hardware
// addresses, its TPID then its TCI, big-endian.
inline constexpr std::size_t kFrameAddresses = 12;
inline constexpr std::size_t kVlanTagBytes = 4;
void WriteVlanTag(std::uint8_t* out, std::uint16_t tpid, std::uint16_t tci);

class FrameRing {
 public:
  // area: `slots` slots of `slot_size` bytes each, back to back (a mapped
  // ring whose block size is a multiple of the slot size or, in tests,
  // plain memory laid out the same way).
  FrameRing(std::uint8_t* area, std::size_t slot_size, std::size_t slots)
      : area_(area), slot_size_(slot_size), slots_(slots) {}

  // Copies the frames that are ready, in order, into the buffers (one frame
  // each) and tells of each in got (length, packet type); returns how many,
  // 0 when the next slot is still the kernel's. Each slot is given back as
  // its frame is taken. A frame the kernel had to cut, or one longer than
  // its buffer, is skipped (counted in skipped()): half a frame must not
  // travel on as if whole. A frame whose VLAN tag the link took off into
  // the slot's header gets it back in place, after the two addresses.
  std::size_t Take(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got);

  // Whether the next slot holds a frame for the reader.
  bool Ready() const;

 private:
  // What the tests observe inside (tests/host/frame_ring_access.h).
  friend struct FrameRingTestAccess;

  std::uint8_t* Slot(std::size_t i) const { return area_ + i * slot_size_; }

  std::uint8_t* const area_;
  const std::size_t slot_size_;
  const std::size_t slots_;
  std::size_t current_ = 0;
  // Frames skipped so far; frames the kernel dropped for want of a free
  // slot, as it marks on the next one it fills (TP_STATUS_LOSING).
  std::uint64_t skipped_ = 0;
  std::uint64_t losses_ = 0;
};

}  // namespace quenzo::host
