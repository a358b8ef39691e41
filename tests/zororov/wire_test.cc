// The datagram format, the cipher, the compression bounds, the replay window
// and the counter plan.
#include "zororov/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zororov/tunnel_runner.h"

namespace quenzo::zororov {
namespace {

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Datagrams sealed by an independent ChaCha20-Poly1305 (python3-cryptography)
// under SHA-256("test-psk"), with the header as nonce and additional data.
TEST(WireTest, OpensAndSealsTheIndependentVectors) {
  const Key key = DeriveKey("test-psk");
  auto aead = Aead::New(key);
  ASSERT_TRUE(aead.has_value());
  struct Case {
    std::string hex;
    std::uint8_t flags;
    std::uint64_t counter;
    std::string plain;
  };
  const Case cases[] = {
      {"ae7001000000000000000001942e91415ecbb4b2959546e10a55ab671ea83510a50878cbba447334", 0x00, 1, "hello tunnel"},
      {"ae70010280000000000000056d2136404cde273944187d2d51ea818a", 0x02, 0x8000000000000005ULL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto datagram = FromHex(c.hex);
    auto header = ReadHeader(datagram);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->flags, c.flags);
    EXPECT_EQ(header->counter, c.counter);
    std::vector<std::uint8_t> plain(datagram.size());
    auto opened = aead->Open(datagram, plain);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(*opened)), c.plain);

    std::vector<std::uint8_t> sealed(c.plain.size() + kOverhead);
    WriteHeader(sealed.data(), c.flags, c.counter);
    auto n = aead->Seal(sealed, BytesOf(c.plain));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(sealed, datagram);
  }
}

TEST(WireTest, RefusesWhatDoesNotAuthenticate) {
  auto aead = Aead::New(DeriveKey("test-psk"));
  ASSERT_TRUE(aead.has_value());
  const auto good = FromHex("ae7001000000000000000001942e91415ecbb4b2959546e10a55ab671ea83510a50878cbba447334");
  std::vector<std::uint8_t> out(good.size());
  struct Case {
    const char* what;
    std::size_t byte;
  };
  // Every byte counts: the flags and the counter through the nonce and the
  // additional data, the rest through the tag.
  for (const Case& c : {Case{"flags", 3}, Case{"counter", 11}, Case{"ciphertext", 14}, Case{"tag", good.size() - 1}}) {
    SCOPED_TRACE(c.what);
    auto bad = good;
    bad[c.byte] ^= 0x01;
    EXPECT_FALSE(aead->Open(bad, out).has_value());
  }
  auto other = Aead::New(DeriveKey("test-psk "));  // the text exactly as stored: no trimming
  EXPECT_FALSE(other->Open(good, out).has_value());
  EXPECT_FALSE(ReadHeader(std::vector<std::uint8_t>(good.begin(), good.begin() + 27)).has_value());
  auto wrong_magic = good;
  wrong_magic[1] = 0x71;
  EXPECT_FALSE(ReadHeader(wrong_magic).has_value());
  auto wrong_version = good;
  wrong_version[2] = 0x02;
  EXPECT_FALSE(ReadHeader(wrong_version).has_value());
}

TEST(WireTest, DecompressionIsBoundedByTheCapacityGiven) {
  std::vector<std::uint8_t> zeros(2000, 0);
  std::vector<std::uint8_t> block(2048);
  const std::size_t c = Compress(zeros, block);
  ASSERT_GT(c, 0u);
  ASSERT_LT(c, 40u);  // a tiny datagram that expands to 2000 bytes
  block.resize(c);
  std::vector<std::uint8_t> out(2048);
  // Capped at an MTU of 1420: refused, nothing beyond the cap is written.
  EXPECT_FALSE(Decompress(block, std::span<std::uint8_t>(out.data(), 1420)).has_value());
  auto full = Decompress(block, std::span<std::uint8_t>(out.data(), 2000));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, 2000u);
  // Garbage is refused rather than read past.
  std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(Decompress(garbage, out).has_value());
}

TEST(WireTest, ReplayWindowFollowsTheCounterRules) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"zero is never accepted", {{0, false}, {1, true}, {0, false}}},
      {"out of order within the window", {{1, true}, {3, true}, {2, true}, {2, false}, {3, false}}},
      {"a jump of 64 or more resets the window", {{5, true}, {70, true}, {6, false}, {7, true}, {7, false}}},
      {"the highest seen is a replay", {{100, true}, {100, false}, {99, true}, {36, false}, {37, true}}},
      {"far jumps in the upper half", {{1ULL << 63 | 10, true}, {1ULL << 63 | 9, true}, {10, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const Step& s : c.steps) {
      EXPECT_EQ(w.Fresh(s.counter), s.accepted) << s.counter;
      EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
    }
  }
}

TEST(WireTest, TheModeAloneChoosesTheHalf) {
  struct Case {
    const char* mode;
    bool upper;
  };
  // The tunnel addresses take no part: one end may set them while the other
  // does not, and both would then have landed in one half.
  const Case cases[] = {{"server", true}, {"SERVER", true}, {"Server", true}, {"client", false}, {"Client", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(SendsInUpperHalf(c.mode), c.upper) << c.mode;
  }
  CounterPlan upper{.upper_half = true, .start = 5};
  EXPECT_EQ(upper.Counter(5), (1ULL << 63) | 5);
  EXPECT_TRUE(upper.InOwnHalf(upper.Counter(7)));
  EXPECT_FALSE(upper.InOwnHalf(7));
  // Sent by this runner: its own half, from its start up to the next value.
  EXPECT_TRUE(upper.SentBefore(upper.Counter(5), 9));
  EXPECT_TRUE(upper.SentBefore(upper.Counter(8), 9));
  EXPECT_FALSE(upper.SentBefore(upper.Counter(9), 9));
  EXPECT_FALSE(upper.SentBefore(upper.Counter(4), 9));
  EXPECT_FALSE(upper.SentBefore(6, 9));
}

TEST(WireTest, DisplayTexts) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(LastHandshakeText(std::nullopt), "Never");
  EXPECT_EQ(LastHandshakeText(milliseconds(999)), "0s ago");
  EXPECT_EQ(LastHandshakeText(seconds(65)), "1m5s ago");
  EXPECT_EQ(LastHandshakeText(seconds(3600)), "1h0m0s ago");
  EXPECT_EQ(LastHandshakeText(seconds(3 * 3600 + 62)), "3h1m2s ago");
  EXPECT_EQ(RatioText(0, 0), "1.00x (0% saved)");
  EXPECT_EQ(RatioText(1000, 1028), "1.00x (0% saved)");
  EXPECT_EQ(RatioText(2000, 1000), "2.00x (50.0% saved)");
  EXPECT_EQ(RatioText(3000, 1000), "3.00x (66.7% saved)");
}

}  // namespace
}  // namespace quenzo::zororov
