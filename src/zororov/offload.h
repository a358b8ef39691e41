// The tunnel device's offloads: with them the TUN driver hands the tunnel a
// TCP (or UDP) super-packet of up to 64 KiB in one read, its checksum left
// unfinished, and takes one back in one write. The tunnel still carries
// each packet in a datagram of its own, as the wire format says, so the
// transmit side cuts a super-packet into the packets the host would have
// sent (Segments), and the receive side joins consecutive segments of one
// TCP connection into a super-packet for the host (Coalescer).
//
// Every packet on the device is preceded by this header (the driver's
// virtio network header, little-endian fields):
//
//   0  1  flags: 0x01 the checksum is to be finished (csum_start/offset)
//   1  1  gso_type: 0 none, 1 TCP over IPv4, 4 TCP over IPv6, 5 UDP
//         segmentation; 0x80 added: the connection uses ECN
//   2  2  hdr_len: the bytes of headers before the payload
//   4  2  gso_size: the payload of each segment
//   6  2  csum_start: where the checksummed bytes begin
//   8  2  csum_offset: where the checksum lies, from csum_start
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quenzo::zororov {

inline constexpr std::size_t kVnetHeader = 10;
inline constexpr std::uint8_t kVnetNeedsChecksum = 0x01;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcp4 = 1;
inline constexpr std::uint8_t kGsoTcp6 = 4;
inline constexpr std::uint8_t kGsoUdp = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;
// The largest packet the device reads or is written, header included.
inline constexpr std::size_t kSuperPacket = 65535 + kVnetHeader;

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
VnetHeader ReadVnetHeader(const std::uint8_t* in);
void WriteVnetHeader(const VnetHeader& h, std::uint8_t* out);

// The packets one read of the device stands for.
class Segments {
 public:
  // nullopt for a packet the tunnel cannot cut as asked (too short, a
  // segmentation kind that does not match its IP version or protocol, a
  // checksum place outside the packet): the host gets no tunnel for it.
  static std::optional<Segments> Plan(const VnetHeader& h, std::span<const std::uint8_t> packet);

  std::size_t count() const { return count_; }
  // Writes packet i, with its IP and transport checksums complete, into out;
  // its length, or 0 when out is too small.
  std::size_t Write(std::size_t i, std::span<std::uint8_t> out) const;

 private:
  std::span<const std::uint8_t> packet_;
  VnetHeader h_{};
  bool v4_ = false;
  bool tcp_ = false;
  std::size_t l4_ = 0;       // the transport header's offset
  std::size_t headers_ = 0;  // the payload's offset
  std::size_t mss_ = 0;      // 0: not a super-packet
  std::size_t count_ = 1;
};

// Joins the packets the tunnel received, in order, into as few writes as
// the host takes: consecutive full-size segments of one TCP connection, in
// sequence, with the same headers apart from what segmentation changes,
// become one super-packet; every other packet is written alone.
class Coalescer {
 public:
  Coalescer();
  // Takes a packet; false when it does not fit the writes being built (more
  // than a batch, or a packet above the device's limit): write them first.
  bool Add(std::span<const std::uint8_t> packet);
  // The writes built, each with its header; valid until the next Add/Clear.
  std::span<const std::span<const std::uint8_t>> Writes();
  void Clear();

 private:
  // Whether packet continues the super-packet being built in the last write.
  bool Extends(std::span<const std::uint8_t> packet) const;
  void Finish();

  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::vector<std::span<const std::uint8_t>> writes_;
  // The write being built: its start in buffer_, and for a TCP one that may
  // grow, its transport offset, header bytes and segment size.
  std::size_t start_ = 0;
  std::size_t l4_ = 0;
  std::size_t headers_ = 0;
  std::size_t mss_ = 0;
  std::size_t segments_ = 0;
  bool open_ = false;
  bool closed_by_last_ = false;
};

}  // namespace quenzo::zororov
