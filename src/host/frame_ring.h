// The reading side of a packet socket's shared receive ring (TPACKET_V3):
// the kernel fills blocks of frames and hands each block over whole, when it
// is full or its time-out ends it; the reader takes the frames out in order
// and gives the block back. A busy link's frames then reach the reader with
// no system call at all, and a quiet one's within the time-out.
//
// Block layout (linux/if_packet.h): a tpacket_block_desc whose status says
// who owns the block (TP_STATUS_KERNEL / TP_STATUS_USER), how many frames it
// holds and where the first begins; each frame a tpacket3_hdr, its own
// offset to the next, and its bytes at tp_mac. Frames never cross blocks;
// a batch the caller takes may.
//
// The memory is the kernel's to write while a block is not the reader's, so
// the walk checks every offset and length against the block before it uses
// it: a frame that does not fit ends the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/tunnel_io.h"

namespace quenzo::host {

class FrameRing {
 public:
  // area: `blocks` blocks of `block_size` bytes each (a mapped ring or, in
  // tests, plain memory laid out the same way).
  FrameRing(std::uint8_t* area, std::size_t block_size, std::size_t blocks)
      : area_(area), block_size_(block_size), blocks_(blocks) {}

  // Copies the frames that are ready, in order, into the buffers (one frame
  // each) and tells of each in got (length, packet type); returns how many,
  // 0 when the next block is still the kernel's. A block is given back as
  // soon as its last frame is taken. A frame the kernel had to cut, or one
  // longer than its buffer, is skipped (counted in skipped()): half a frame
  // must not travel on as if whole. A frame whose VLAN tag the link took off
  // into the frame's header gets it back in place, after the two addresses.
  std::size_t Take(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got);

  // Whether the next block is the reader's (or one is being read).
  bool Ready() const;

  // Frames skipped so far; frames the kernel dropped for want of a free
  // block are marked on the next block it hands over (lost_blocks()).
  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t lost_blocks() const { return lost_blocks_; }

 private:
  std::uint8_t* Block(std::size_t i) const { return area_ + i * block_size_; }
  void Release();

  std::uint8_t* const area_;
  const std::size_t block_size_;
  const std::size_t blocks_;
  std::size_t current_ = 0;
  // Within the current block, once it is the reader's.
  bool open_ = false;
  std::uint32_t left_ = 0;
  std::size_t offset_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t lost_blocks_ = 0;
};

}  // namespace quenzo::host
