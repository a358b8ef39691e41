// Ethernet frames holding IPv4 TCP segments, built byte by byte with a
// checksum of the tests' own (never with the code under test): what a host
// sends through a tunnel, and what a link's offloads hand over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenzo::testutil {

using FrameBytes = std::vector<std::uint8_t>;

// The ones' complement sum of big-endian 16-bit words of b[from, to),
// added to sum, unfolded.
inline std::uint32_t WordSum(const FrameBytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  }
  return sum;
}

inline std::uint16_t FoldSum(std::uint32_t sum) {
  while (sum > 0xffff) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// A frame from 02:00:00:00:00:01 to 02:00:00:00:00:02 holding a TCP
// segment (20-byte headers) of 10.60.0.1:40000 to 10.60.0.2:5201 with the
// payload, sequence number seq, IPv4 identification id and the flags; its
// checksums complete, or (partial) the TCP one left as a host leaves it to
// its link: the pseudo-header's sum.
inline FrameBytes TcpFrame(const FrameBytes& payload, std::uint32_t seq, std::uint16_t id, std::uint8_t flags,
                           bool partial = false) {
  FrameBytes f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
  const std::size_t total = 40 + payload.size();
  FrameBytes ip = {0x45,
                   0,
                   static_cast<std::uint8_t>(total >> 8),
                   static_cast<std::uint8_t>(total),
                   static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   0x40,
                   0,
                   64,
                   6,
                   0,
                   0,
                   10,
                   60,
                   0,
                   1,
                   10,
                   60,
                   0,
                   2};
  const auto ip_check = static_cast<std::uint16_t>(~FoldSum(WordSum(ip, 0, 20)));
  ip[10] = static_cast<std::uint8_t>(ip_check >> 8);
  ip[11] = static_cast<std::uint8_t>(ip_check);
  FrameBytes tcp = {0x9c,
                    0x40,
                    0x14,
                    0x51,
                    static_cast<std::uint8_t>(seq >> 24),
                    static_cast<std::uint8_t>(seq >> 16),
                    static_cast<std::uint8_t>(seq >> 8),
                    static_cast<std::uint8_t>(seq),
                    0,
                    0,
                    0,
                    7,
                    0x50,
                    flags,
                    0x01,
                    0xf6,
                    0,
                    0,
                    0,
                    0};
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  const std::uint32_t pseudo = WordSum(ip, 12, 20) + 6 + static_cast<std::uint32_t>(tcp.size());
  const std::uint16_t check =
      partial ? FoldSum(pseudo) : static_cast<std::uint16_t>(~FoldSum(WordSum(tcp, 0, tcp.size(), pseudo)));
  tcp[16] = static_cast<std::uint8_t>(check >> 8);
  tcp[17] = static_cast<std::uint8_t>(check);
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), tcp.begin(), tcp.end());
  return f;
}

// n bytes of a pattern that repeats only after 256 * 7 bytes.
inline FrameBytes FrameFiller(std::size_t n, std::uint8_t seed) {
  FrameBytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return b;
}

// b[from, from + n).
inline FrameBytes FramePart(const FrameBytes& b, std::size_t from, std::size_t n) {
  return FrameBytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

}  // namespace quenzo::testutil
