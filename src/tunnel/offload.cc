#include "tunnel/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quenzo::tunnel {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88A8;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v & 0xffff));
}

// The ones' complement sum of the bytes (big-endian 16-bit words, an odd
// last byte padded), added to sum, unfolded.
std::uint16_t Fold(std::uint64_t sum);

std::uint64_t Sum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  // Every payload byte a cut super-frame carries passes here, so the bulk
  // goes 16 bytes a step in the machine's own byte order: the ones'
  // complement sum does not depend on it but for a swap of the folded
  // result's two bytes. Two accumulators of 32-bit halves cannot overflow
  // for any packet (2^32 additions).
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a += (x & 0xffffffffU) + (x >> 32);
    b += (y & 0xffffffffU) + (y >> 32);
  }
  if (a != 0 || b != 0) {
    std::uint16_t native = Fold(a + b);
    if constexpr (std::endian::native == std::endian::little) {
      native = static_cast<std::uint16_t>((native << 8) | (native >> 8));
    }
    sum += native;
  }
  // The rest (fewer than 16 bytes) as big-endian words, an even number of
  // bytes from the start, so that its words line up with the packet's.
  for (; n >= 4; p += 4, n -= 4) {
    sum += Get32(p);
  }
  for (; n >= 2; p += 2, n -= 2) {
    sum += Get16(p);
  }
  if (n == 1) {
    sum += static_cast<std::uint64_t>(p[0]) << 8;
  }
  return sum;
}

std::uint16_t Fold(std::uint64_t sum) {
  while ((sum >> 16) != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// The pseudo-header's sum: addresses, protocol and transport length.
std::uint64_t PseudoSum(const std::uint8_t* ip, bool v4, std::uint8_t proto, std::size_t l4_length) {
  std::uint64_t sum = v4 ? Sum(ip + 12, 8) : Sum(ip + 8, 32);
  return sum + proto + l4_length;
}

void SetIPv4Checksum(std::uint8_t* ip) {
  const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<std::uint16_t>(~Fold(Sum(ip, ihl))));
}

// Sets the IP header's length field for a packet of `total` bytes.
void SetIPLength(std::uint8_t* ip, bool v4, std::size_t total) {
  if (v4) {
    Put16(ip + 2, static_cast<std::uint16_t>(total));
  } else {
    Put16(ip + 4, static_cast<std::uint16_t>(total - 40));
  }
}

// Where the transport header starts, and its protocol; nullopt for a packet
// too short for its IP header or an IPv6 one with extension headers.
struct Transport {
  bool v4 = false;
  std::size_t offset = 0;
  std::uint8_t proto = 0;
};
std::optional<Transport> FindTransport(std::span<const std::uint8_t> p) {
  if (p.size() < 20) {
    return std::nullopt;
  }
  if ((p[0] >> 4) == 4) {
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl) {
      return std::nullopt;
    }
    return Transport{.v4 = true, .offset = ihl, .proto = p[9]};
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    return Transport{.v4 = false, .offset = 40, .proto = p[6]};
  }
  return std::nullopt;
}

// Whether a TCP segment's checksum holds: a joined packet's is left to the
// host to finish, so a segment damaged before it reached the tunnel would
// otherwise be taken as sound.
bool TcpChecksumHolds(std::span<const std::uint8_t> p, bool v4, std::size_t l4) {
  const std::size_t n = p.size() - l4;
  return Fold(Sum(p.data() + l4, n, PseudoSum(p.data(), v4, kProtoTcp, n))) == 0xffff;
}

}  // namespace

std::optional<std::size_t> LinkHeaderLength(std::span<const std::uint8_t> frame) {
  for (std::size_t at = 12; at + 2 <= kMaxLinkHeader && at + 2 <= frame.size(); at += 4) {
    const std::uint16_t type = Get16(frame.data() + at);
    if (type == kEtherIPv4 || type == kEtherIPv6) {
      return at + 2;
    }
    if (type != kEtherVlan && type != kEtherQinQ) {
      break;
    }
  }
  return std::nullopt;
}

VnetHeader ReadVnetHeader(const std::uint8_t* in) {
  const auto le16 = [](const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); };
  return {.flags = in[0],
          .gso_type = in[1],
          .hdr_len = le16(in + 2),
          .gso_size = le16(in + 4),
          .csum_start = le16(in + 6),
          .csum_offset = le16(in + 8)};
}

void WriteVnetHeader(const VnetHeader& h, std::uint8_t* out) {
  const auto le16 = [](std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xff);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  };
  out[0] = h.flags;
  out[1] = h.gso_type;
  le16(out + 2, h.hdr_len);
  le16(out + 4, h.gso_size);
  le16(out + 6, h.csum_start);
  le16(out + 8, h.csum_offset);
}

std::optional<Segments> Segments::Plan(const VnetHeader& header, std::span<const std::uint8_t> whole,
                                       std::size_t link) {
  // From here on the offsets count from the IP packet's start.
  VnetHeader h = header;
  if (whole.size() < link || ((h.flags & kVnetNeedsChecksum) != 0 && h.csum_start < link)) {
    return std::nullopt;
  }
  h.csum_start = static_cast<std::uint16_t>(h.csum_start - ((h.flags & kVnetNeedsChecksum) != 0 ? link : 0));
  const std::span<const std::uint8_t> packet = whole.subspan(link);
  Segments s;
  s.link_ = whole.first(link);
  s.packet_ = packet;
  s.h_ = h;
  const std::uint8_t kind = h.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
  if (kind == kGsoNone) {
    if ((h.flags & kVnetNeedsChecksum) != 0 &&
        static_cast<std::size_t>(h.csum_start) + h.csum_offset + 2 > packet.size()) {
      return std::nullopt;
    }
    return s;
  }
  auto t = FindTransport(packet);
  if (!t || h.gso_size == 0) {
    return std::nullopt;
  }
  s.v4_ = t->v4;
  s.l4_ = t->offset;
  if (kind == kGsoTcp4 || kind == kGsoTcp6) {
    if (t->proto != kProtoTcp || t->v4 != (kind == kGsoTcp4) || packet.size() < s.l4_ + 20) {
      return std::nullopt;
    }
    s.tcp_ = true;
    s.headers_ = s.l4_ + static_cast<std::size_t>(packet[s.l4_ + 12] >> 4) * 4;
  } else if (kind == kGsoUdp) {
    if (t->proto != kProtoUdp) {
      return std::nullopt;
    }
    s.headers_ = s.l4_ + 8;
  } else {
    return std::nullopt;  // IP fragmentation offload: never asked for
  }
  if (s.headers_ > packet.size() || s.headers_ < s.l4_ + (s.tcp_ ? 20 : 8)) {
    return std::nullopt;
  }
  s.mss_ = h.gso_size;
  const std::size_t payload = packet.size() - s.headers_;
  s.count_ = std::max<std::size_t>(1, (payload + s.mss_ - 1) / s.mss_);
  return s;
}

std::size_t Segments::Write(std::size_t i, std::span<std::uint8_t> out) const {
  if (out.size() < link_.size()) {
    return 0;
  }
  std::memcpy(out.data(), link_.data(), link_.size());
  const std::size_t n = WritePacket(i, out.subspan(link_.size()));
  return n == 0 ? 0 : link_.size() + n;
}

std::size_t Segments::WritePacket(std::size_t i, std::span<std::uint8_t> out) const {
  if (mss_ == 0) {
    // One packet: at most its checksum to finish. The field holds the
    // pseudo-header's sum already; zero becomes all ones (UDP's "none").
    if (out.size() < packet_.size()) {
      return 0;
    }
    std::memcpy(out.data(), packet_.data(), packet_.size());
    if ((h_.flags & kVnetNeedsChecksum) != 0) {
      const std::size_t at = static_cast<std::size_t>(h_.csum_start) + h_.csum_offset;
      const std::uint16_t c =
          static_cast<std::uint16_t>(~Fold(Sum(out.data() + h_.csum_start, packet_.size() - h_.csum_start)));
      Put16(out.data() + at, c == 0 ? 0xffff : c);
    }
    return packet_.size();
  }
  const std::size_t payload = packet_.size() - headers_;
  const std::size_t from = i * mss_;
  const std::size_t n = std::min(mss_, payload - std::min(payload, from));
  const std::size_t total = headers_ + n;
  if (i >= count_ || out.size() < total) {
    return 0;
  }
  std::uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + headers_ + from, n);
  SetIPLength(p, v4_, total);
  if (v4_) {
    Put16(p + 4, static_cast<std::uint16_t>(Get16(p + 4) + i));
    SetIPv4Checksum(p);
  }
  std::uint8_t* l4 = p + l4_;
  std::size_t check_at = 6;
  std::uint8_t proto = kProtoUdp;
  if (tcp_) {
    check_at = 16;
    proto = kProtoTcp;
    Put32(l4 + 4, Get32(l4 + 4) + static_cast<std::uint32_t>(from));
    if (i + 1 < count_) {
      l4[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    }
    if (i > 0) {
      l4[13] &= static_cast<std::uint8_t>(~kTcpCwr);
    }
  } else {
    Put16(l4 + 4, static_cast<std::uint16_t>(total - l4_));
  }
  Put16(l4 + check_at, 0);
  const std::uint16_t c =
      static_cast<std::uint16_t>(~Fold(Sum(l4, total - l4_, PseudoSum(p, v4_, proto, total - l4_))));
  Put16(l4 + check_at, (c == 0 && !tcp_) ? 0xffff : c);
  return total;
}

Coalescer::Coalescer(std::size_t max_packet, std::size_t batch)
    : max_packet_(max_packet), batch_(batch), buffer_(batch * (max_packet + kVnetHeader)) {
  writes_.reserve(batch);
}

void Coalescer::Clear() {
  used_ = 0;
  writes_.clear();
  open_ = false;
  segments_ = 0;
}

bool Coalescer::Extends(std::span<const std::uint8_t> frame, std::size_t link) const {
  const std::uint8_t* head = buffer_.data() + start_ + kVnetHeader;
  if (!open_ || link != link_ || frame.size() <= link + headers_ || std::memcmp(frame.data(), head, link) != 0) {
    return false;
  }
  const std::span<const std::uint8_t> p = frame.subspan(link);
  const std::uint8_t* first = head + link_;
  const std::size_t size = used_ - start_ - kVnetHeader - link_;
  const std::size_t n = p.size() - headers_;
  if (n > mss_ || size + n > 65535 || (p[0] >> 4) != (first[0] >> 4)) {
    return false;
  }
  const bool v4 = (first[0] >> 4) == 4;
  // The IP header: equal but for the length, the checksum and (IPv4) an
  // identification that counts up by one per segment.
  if (v4) {
    if (std::memcmp(p.data(), first, 2) != 0 || std::memcmp(p.data() + 6, first + 6, 4) != 0 ||
        std::memcmp(p.data() + 12, first + 12, l4_ - 12) != 0 ||
        Get16(p.data() + 4) != static_cast<std::uint16_t>(Get16(first + 4) + segments_)) {
      return false;
    }
  } else if (std::memcmp(p.data(), first, 4) != 0 || std::memcmp(p.data() + 6, first + 6, 34) != 0) {
    return false;
  }
  // TCP: the next sequence number, the same ports, acknowledgement, window
  // and options; the flags equal but for a push, which ends the packet.
  const std::uint8_t* a = p.data() + l4_;
  const std::uint8_t* b = first + l4_;
  return std::memcmp(a, b, 4) == 0 && Get32(a + 4) == Get32(b + 4) + static_cast<std::uint32_t>(segments_ * mss_) &&
         std::memcmp(a + 8, b + 8, 5) == 0 && (a[13] & ~kTcpPsh) == b[13] && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 18, b + 18, headers_ - l4_ - 18) == 0 && TcpChecksumHolds(p, v4, l4_);
}

bool Coalescer::Add(std::span<const std::uint8_t> frame, std::size_t link) {
  if (Extends(frame, link)) {
    const std::span<const std::uint8_t> p = frame.subspan(link);
    if (used_ + (p.size() - headers_) > buffer_.size()) {
      return false;
    }
    std::memcpy(buffer_.data() + used_, p.data() + headers_, p.size() - headers_);
    used_ += p.size() - headers_;
    ++segments_;
    if (p.size() - headers_ < mss_ || (p[l4_ + 13] & kTcpPsh) != 0) {
      closed_by_last_ = (p[l4_ + 13] & kTcpPsh) != 0;
      Finish();
    }
    return true;
  }
  if (frame.size() > max_packet_ || frame.size() < link || used_ + kVnetHeader + frame.size() > buffer_.size() ||
      writes_.size() + (segments_ > 0 ? 1 : 0) >= batch_) {
    return false;
  }
  Finish();
  start_ = used_;
  link_ = link;
  WriteVnetHeader({}, buffer_.data() + used_);
  std::memcpy(buffer_.data() + used_ + kVnetHeader, frame.data(), frame.size());
  used_ += kVnetHeader + frame.size();
  segments_ = 1;
  closed_by_last_ = false;
  const std::span<const std::uint8_t> p = frame.subspan(link);
  // A segment that may start a super-packet: TCP with data and no flag but
  // the acknowledgement (IPv4 not fragmented).
  auto t = FindTransport(p);
  open_ = false;
  if (t && t->proto == kProtoTcp && p.size() >= t->offset + 20) {
    const std::size_t headers = t->offset + static_cast<std::size_t>(p[t->offset + 12] >> 4) * 4;
    const bool whole = !t->v4 || (Get16(p.data() + 6) & 0x3fff) == 0;
    const bool ipv4_plain = !t->v4 || t->offset == 20;
    const bool total_ok = !t->v4 || Get16(p.data() + 2) == p.size();
    const bool ipv6_ok = t->v4 || Get16(p.data() + 4) + 40u == p.size();
    if (headers >= t->offset + 20 && headers < p.size() && p[t->offset + 13] == kTcpAck && whole && ipv4_plain &&
        total_ok && ipv6_ok && TcpChecksumHolds(p, t->v4, t->offset)) {
      open_ = true;
      l4_ = t->offset;
      headers_ = headers;
      mss_ = p.size() - headers;
    }
  }
  return true;
}

void Coalescer::Finish() {
  if (segments_ == 0) {
    return;
  }
  std::uint8_t* head = buffer_.data() + start_;
  std::uint8_t* ip = head + kVnetHeader + link_;
  const std::size_t total = used_ - start_ - kVnetHeader - link_;
  if (segments_ > 1) {
    const bool v4 = (ip[0] >> 4) == 4;
    SetIPLength(ip, v4, total);
    if (v4) {
      SetIPv4Checksum(ip);
    }
    if (closed_by_last_) {
      ip[l4_ + 13] |= kTcpPsh;
    }
    // The host finishes the checksum of each segment it makes from the
    // pseudo-header's sum left in the field.
    Put16(ip + l4_ + 16, Fold(PseudoSum(ip, v4, kProtoTcp, total - l4_)));
    WriteVnetHeader({.flags = kVnetNeedsChecksum,
                     .gso_type = v4 ? kGsoTcp4 : kGsoTcp6,
                     .hdr_len = static_cast<std::uint16_t>(link_ + headers_),
                     .gso_size = static_cast<std::uint16_t>(mss_),
                     .csum_start = static_cast<std::uint16_t>(link_ + l4_),
                     .csum_offset = 16},
                    head);
  }
  writes_.push_back(std::span<const std::uint8_t>(head, kVnetHeader + link_ + total));
  open_ = false;
  segments_ = 0;
}

std::span<const std::span<const std::uint8_t>> Coalescer::Writes() {
  Finish();
  return writes_;
}

}  // namespace quenzo::tunnel
