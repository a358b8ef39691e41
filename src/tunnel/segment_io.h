// A channel whose every packet carries the virtio network header
// (offload.h): a TUN device with its offloads, or a packet socket with
// virtio headers on a link with segmentation offloads. Read through a
// SegmentReader, it gives the packets the host would have sent, each with
// its checksums complete; written through a JoiningWriter, it takes the
// packets a tunnel received, consecutive TCP segments of one connection
// joined into one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "host/tunnel_io.h"
#include "tunnel/offload.h"

namespace quenzo::tunnel {

// What a packet of the channel is: an IP packet (a TUN device), or an
// Ethernet frame whose link header comes before its IP packet.
enum class Framing { kIP, kEthernet };

// The bytes of link header before the packet's IP packet: 0 for IP; for a
// frame, LinkHeaderLength (0 for a frame that holds no IP packet).
std::size_t LinkOf(Framing framing, std::span<const std::uint8_t> packet);

class SegmentReader {
 public:
  // super_reads: the super-packets one receive takes at most.
  SegmentReader(host::Channel& channel, Framing framing, std::size_t super_reads);

  // The packets the host sent, one per buffer: got[i] tells of buffers[i]
  // (its length, and the packet type of what it was cut from). Waits for
  // the channel only when nothing received before is left; what does not
  // fit the buffers is handed out by the next call. A super-packet that
  // cannot be cut as its header asks (Segments::Plan), or whose packets do
  // not fit a buffer, is dropped. Returns how many (0 when all a receive
  // took was dropped).
  core::Result<std::size_t> ReadMany(std::span<const std::span<std::uint8_t>> buffers, std::span<host::Received> got);

 private:
  host::Channel& channel_;
  const Framing framing_;
  std::unique_ptr<std::uint8_t[]> reads_;
  std::vector<std::span<std::uint8_t>> in_;
  std::vector<host::Received> got_;
  std::size_t read_count_ = 0;
  std::size_t next_read_ = 0;
  std::optional<Segments> plan_;
  std::size_t next_segment_ = 0;
};

class JoiningWriter {
 public:
  // Packets of up to max_packet bytes, up to batch of them per WriteMany.
  JoiningWriter(host::Channel& channel, Framing framing, std::size_t max_packet, std::size_t batch);

  // Hands the packets to the channel in order, in as few writes as the
  // host takes (Coalescer), each with its virtio header. Every packet is
  // tried; the first failure is the result (a packet above max_packet:
  // kInvalid).
  core::Result<void> WriteMany(std::span<const std::span<const std::uint8_t>> packets);

 private:
  host::Channel& channel_;
  const Framing framing_;
  Coalescer joined_;
};

}  // namespace quenzo::tunnel
