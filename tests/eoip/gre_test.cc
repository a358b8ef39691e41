// The EoIP encapsulation, byte by byte.
#include "eoip/gre.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenzo::eoip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// WriteHeader fills a buffer the caller has already sized, and the whole buffer is compared, so
// one misplaced byte fails the case. The two numbers use opposite byte orders: length 1400 is
// 0x0578 and goes out as 05 78, while id 1 goes out as 01 00.
TEST(GreTest, HeaderBytesAreTheTable) {
  struct Case {
    std::uint16_t length;
    std::int64_t id;
    Bytes header;
  };
  // The last case holds an id too wide for its field: 65538 is 0x10002, and its low sixteen bits
  // leave as 02 00.
  const Case cases[] = {
      {0, 300, {0x20, 0x01, 0x64, 0x00, 0x00, 0x00, 0x2C, 0x01}},     // keepalive, id little-endian
      {1400, 1, {0x20, 0x01, 0x64, 0x00, 0x05, 0x78, 0x01, 0x00}},    // length big-endian
      {60, 65535, {0x20, 0x01, 0x64, 0x00, 0x00, 0x3C, 0xFF, 0xFF}},  // the largest id
      {14, 65536 + 2, {0x20, 0x01, 0x64, 0x00, 0x00, 0x0E, 0x02, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes out(kGreHeader);
    WriteHeader(out.data(), c.length, c.id);
    EXPECT_EQ(out, c.header) << c.length << " " << c.id;
  }
}

// An IPv4 packet from the peer: header of ihl words, then GRE, then bytes.
Bytes Packet(int ihl, Bytes gre, std::size_t payload) {
  // Addresses, total length and checksum stay zero, so acceptance in these cases cannot rest on
  // them.
  Bytes p(static_cast<std::size_t>(ihl) * 4, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[9] = 47;
  p.insert(p.end(), gre.begin(), gre.end());
  // The payload counts up from zero, so the byte at index 1 has the value 1 if the frame was cut
  // at the right place.
  for (std::size_t i = 0; i < payload; ++i) {
    p.push_back(static_cast<std::uint8_t>(i));
  }
  return p;
}

TEST(GreTest, DecapsulatesOnlyThisTunnelsWellFormedPackets) {
  struct Case {
    const char* name;
    Bytes packet;
    bool accepted;
    bool keepalive = false;
    std::size_t frame = 0;
  };
  // The default id is 300, 0x012C with its low byte first, matching the id given to Decapsulate
  // below.
  auto gre = [&](std::uint8_t flags, std::uint8_t version, std::uint16_t length, Bytes id = {0x2C, 0x01}) {
    return Bytes{
        flags, version, 0x64, 0x00, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xff),
        id[0], id[1]};
  };
  const Case cases[] = {
      {"a frame", Packet(5, gre(0x20, 0x01, 60), 60), true, false, 60},
      {"version 0 is accepted", Packet(5, gre(0x20, 0x00, 60), 60), true, false, 60},
      {"a keepalive", Packet(5, gre(0x20, 0x01, 0), 0), true, true, 0},
      {"flags 0x30", Packet(5, gre(0x30, 0x01, 60), 60), false},
      {"version 2", Packet(5, gre(0x20, 0x02, 60), 60), false},
      {"protocol type",
       [&] {
         Bytes g = gre(0x20, 0x01, 60);
         g[2] = 0x65;
         return Packet(5, g, 60);
       }(),
       false},
      {"the id's bytes swapped", Packet(5, gre(0x20, 0x01, 60, {0x01, 0x2C}), 60), false},
      {"announces 1500, holds 1400", Packet(5, gre(0x20, 0x01, 1500), 1400), false},
      {"announces 1400, holds 1500", Packet(5, gre(0x20, 0x01, 1400), 1500), true, false, 1400},
      {"IPv4 options before GRE", Packet(6, gre(0x20, 0x01, 20), 20), true, false, 20},
      {"shorter than 28 bytes", Bytes(27, 0x45), false},
      {"a header length beyond the packet", Packet(15, {}, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decapsulate(c.packet, 300);
    ASSERT_EQ(d.has_value(), c.accepted);
    if (d) {
      EXPECT_EQ(d->keepalive, c.keepalive);
      EXPECT_EQ(d->frame.size(), c.frame);
      // A keepalive has an empty frame, so there is no byte to index.
      if (c.frame > 0) {
        EXPECT_EQ(d->frame[1], 1);  // the bytes right after the header
      }
    }
  }
}

}  // namespace
}  // namespace quenzo::eoip
