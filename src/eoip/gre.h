// The EoIP encapsulation: the GRE part of every packet, after the IPv4 header
// that the host's IP stack adds (and that received packets still carry).
//
//   0  1  GRE flags       0x20 (key present); exactly 0x20 on receipt
//   1  1  GRE version     0x01; 0x01 or 0x00 on receipt
//   2  2  protocol type   0x64 0x00
//   4  2  payload length, big-endian: the frame's length; 0 for a keepalive
//   6  2  tunnel id, little-endian (its low 16 bits)
//   8  n  the Ethernet frame, from its destination address on, without FCS
//
// A keepalive is the 8-byte header alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quenzo::eoip {

inline constexpr std::size_t kGreHeader = 8;
inline constexpr std::uint8_t kGreFlags = 0x20;
inline constexpr std::uint8_t kGreVersion = 0x01;
inline constexpr int kEthHeader = 14;
// The largest link MTU: its frames, with their Ethernet header, fill 2048 bytes.
inline constexpr std::int64_t kMaxMTU = 2048 - kEthHeader;
// Frames to the peer are read into this many bytes (a longer one is not
// sent): a frame of the largest MTU with up to two VLAN tags (802.1ad and
// 802.1Q), which a frame carries on top of its MTU.
inline constexpr std::size_t kTxBuffer = static_cast<std::size_t>(kMaxMTU + kEthHeader) + 2 * 4;
// Packets from the peer, IPv4 header included.
inline constexpr std::size_t kRxBuffer = 4096;
inline constexpr std::int64_t kMinMTU = 68;
inline constexpr std::int64_t kDefaultMTU = 1500;

// The first 8 bytes of an EoIP header, and which of their bits a receiver
// checks whatever the tunnel (host::GreOptions): flags 0x20, a version of
// 0x00 or 0x01, protocol 0x64 0x00.
inline constexpr std::array<std::uint8_t, 8> kEoIPMatch{0x20, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 8> kEoIPMask{0xff, 0xfe, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00};

// The tunnel id (its low 16 bits) a received IPv4 packet's GRE header
// carries; nullopt for a packet too short to hold one.
std::optional<std::int64_t> TunnelIdOf(std::span<const std::uint8_t> ipv4_packet);

// Writes the 8-byte header for a frame of `length` bytes (0: a keepalive).
void WriteHeader(std::uint8_t* out, std::uint16_t length, std::int64_t tunnel_id);

// A received IPv4 packet taken apart for the tunnel: nullopt when it is not
// this tunnel's well-formed GRE (too short, wrong flags, version, protocol
// or tunnel id, or a length beyond the bytes present).
struct Decapsulated {
  bool keepalive = false;
  std::span<const std::uint8_t> frame;  // the first (length) bytes after the header
};
std::optional<Decapsulated> Decapsulate(std::span<const std::uint8_t> ipv4_packet, std::int64_t tunnel_id);

}  // namespace quenzo::eoip
