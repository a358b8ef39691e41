// A tunnel link's offloads: with them the host hands a tunnel a TCP (or UDP)
// super-packet of up to 64 KiB in one read, its checksum left unfinished,
// and takes one back in one write: a TUN device's offloads, or a packet
// socket's virtio headers on a link with segmentation offloads. The tunnel
// still carries each packet (or frame) in a datagram of its own, as its wire
// format says, so the transmit side cuts a super-packet into the packets
// the host would have sent (Segments), and the receive side joins
// consecutive segments of one TCP connection into a super-packet for the
// host (Coalescer). A packet may begin with a link header (an Ethernet
// frame's addresses, VLAN tags and EtherType: LinkHeaderLength), which each
// packet cut from it repeats and packets joined must share.
//
// Every packet read or written is preceded by this header (the virtio
// network header, little-endian fields; offsets from the packet's start,
// link header included):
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

namespace quenzo::tunnel {

inline constexpr std::size_t kVnetHeader = 10;
inline constexpr std::uint8_t kVnetNeedsChecksum = 0x01;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcp4 = 1;
inline constexpr std::uint8_t kGsoTcp6 = 4;
inline constexpr std::uint8_t kGsoUdp = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;
// The longest link header a packet may begin with: an Ethernet header with
// two VLAN tags.
inline constexpr std::size_t kMaxLinkHeader = 22;
// The largest packet read or written, virtio and link headers included.
inline constexpr std::size_t kSuperPacket = kVnetHeader + kMaxLinkHeader + 65535;

// The bytes before the IP packet of an Ethernet frame: 14, and 4 more for
// each VLAN tag (802.1Q, 802.1ad), when an IPv4 or IPv6 packet follows
// within kMaxLinkHeader; nullopt for any other frame.
std::optional<std::size_t> LinkHeaderLength(std::span<const std::uint8_t> frame);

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
  // packet: `link` bytes of link header, then the IP packet; the header's
  // offsets count from the packet's start. nullopt for a packet the tunnel
  // cannot cut as asked (too short, a segmentation kind that does not match
  // its IP version or protocol, a checksum place outside the packet): the
  // host gets no tunnel for it.
  static std::optional<Segments> Plan(const VnetHeader& h, std::span<const std::uint8_t> packet, std::size_t link = 0);

  std::size_t count() const { return count_; }
  // Writes packet i (its link header first), with its IP and transport
  // checksums complete, into out; its length, or 0 when out is too small.
  std::size_t Write(std::size_t i, std::span<std::uint8_t> out) const;

 private:
  std::size_t WritePacket(std::size_t i, std::span<std::uint8_t> out) const;

  std::span<const std::uint8_t> link_;    // the link header
  std::span<const std::uint8_t> packet_;  // the IP packet after it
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
  // Packets of up to max_packet bytes (link header included), up to batch
  // of them between two Clears.
  Coalescer(std::size_t max_packet, std::size_t batch);
  // Takes a packet that begins with `link` bytes of link header; false when
  // it does not fit the writes being built (more than a batch, or a packet
  // above the limit): write them first.
  bool Add(std::span<const std::uint8_t> packet, std::size_t link = 0);
  // The writes built, each with its header; valid until the next Add/Clear.
  std::span<const std::span<const std::uint8_t>> Writes();
  void Clear();

 private:
  // Whether packet continues the super-packet being built in the last write.
  bool Extends(std::span<const std::uint8_t> packet, std::size_t link) const;
  void Finish();

  const std::size_t max_packet_;
  const std::size_t batch_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::vector<std::span<const std::uint8_t>> writes_;
  // The write being built: its start in buffer_, its link header's length,
  // and for a TCP one that may grow, its transport offset, header bytes and
  // segment size (from the IP packet's start).
  std::size_t start_ = 0;
  std::size_t link_ = 0;
  std::size_t l4_ = 0;
  std::size_t headers_ = 0;
  std::size_t mss_ = 0;
  std::size_t segments_ = 0;
  bool open_ = false;
  bool closed_by_last_ = false;
};

}  // namespace quenzo::tunnel
