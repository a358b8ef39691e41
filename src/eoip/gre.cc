/*
 * Reads and writes the 8-byte GRE header of EoIP packets without keeping state; received packets
 * are measured from their IPv4 header, written ones start at the GRE header.
 */
#include "eoip/gre.h"

namespace quenzo::eoip {

std::optional<std::int64_t> TunnelIdOf(std::span<const std::uint8_t> p) {
  if (p.size() < 28) {
    return std::nullopt;
  }
  // The low four bits count 32-bit words: 5 gives 20 bytes, and with IPv4 options up to 15 gives
  // 60, hence the second size check.
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (p.size() < h + kGreHeader) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(p[h + 6] | (p[h + 7] << 8));
}

void WriteHeader(std::uint8_t* out, std::uint16_t length, std::int64_t tunnel_id) {
  const auto id = static_cast<std::uint16_t>(tunnel_id & 0xffff);
  out[0] = kGreFlags;
  out[1] = kGreVersion;
  out[2] = 0x64;
  out[3] = 0x00;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length & 0xff);
  out[6] = static_cast<std::uint8_t>(id & 0xff);
  out[7] = static_cast<std::uint8_t>(id >> 8);
}

std::optional<Decapsulated> Decapsulate(std::span<const std::uint8_t> p, std::int64_t tunnel_id) {
  if (p.size() < 28) {
    return std::nullopt;
  }
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (p.size() < h + kGreHeader) {
    return std::nullopt;
  }
  const std::uint8_t* g = p.data() + h;
  const auto id = static_cast<std::uint16_t>(tunnel_id & 0xffff);
  if (g[0] != kGreFlags || (g[1] != 0x01 && g[1] != 0x00) || g[2] != 0x64 || g[3] != 0x00 || g[6] != (id & 0xff) ||
      g[7] != (id >> 8)) {
    return std::nullopt;
  }
  // Bytes 0x05 0xdc give 1500.
  const std::size_t length = (static_cast<std::size_t>(g[4]) << 8) | g[5];
  if (length == 0) {
    return Decapsulated{.keepalive = true, .frame = {}};
  }
  // The subtraction cannot wrap, as the size was checked above. Bytes beyond the stated length are
  // left out of the frame, which is a view into p.
  if (length > p.size() - h - kGreHeader) {
    return std::nullopt;
  }
  return Decapsulated{.keepalive = false, .frame = p.subspan(h + kGreHeader, length)};
}

}  // namespace quenzo::eoip
