// The wire protocol's pieces against values worked out by hand from the
// byte tables: the header's bytes, the session hash (the published FNV-1a
// 64 test values), the control lines' member rules, the token bucket, the
// loss count and the jitter estimator; and the one reader of a TCP-mode
// connection.
#include "bwtest/protocol.h"
#include "bwtest/protocol_access.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::bwtest {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// Both ends of a test must work out the same hash, since a datagram names its session by it alone.
// Trying several inputs also pins the order of the steps: FNV-1a mixes a byte in before it
// multiplies, and the older FNV-1 order gives other values for the same text.
TEST(SessionHash, IsFNV1a64) {
  EXPECT_EQ(HashSessionID(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(HashSessionID("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(HashSessionID("foobar"), 0x85944171f73967e8ULL);
}

// The expected bytes are written out by hand because a round trip alone would pass an encoder and
// a decoder that are wrong in the same way.
TEST(PacketHeader, BytesAreBigEndianAtTheirOffsets) {
  PacketHeader h{.packet_type = 1,
                 .stream_id = 2,
                 .session_hash = 0xcbf29ce484222325ULL,
                 .sequence = 7,
                 .timestamp_nanos = 0x0102030405060708LL,
                 .payload_length = 1436};
  // The fields add up to 4 + 4 + 8 + 8 + 8 + 4 = 36 bytes. The send time uses eight different
  // bytes, so a swapped byte order shows, and the length reads back as 5 * 256 + 156 = 1436.
  const std::vector<unsigned char> want = {
      0x42, 0x57, 0x54, 0x53,                          // "BWTS"
      0x01, 0x01, 0x02, 0x00,                          // version, type, stream, flags
      0xcb, 0xf2, 0x9c, 0xe4, 0x84, 0x22, 0x23, 0x25,  // session hash
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,  // sequence
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // send time
      0x00, 0x00, 0x05, 0x9c,                          // payload length: 1436
  };
  // Four filler bytes more than the header needs, so that a write past byte 35 is noticed.
  std::vector<char> buf(40, 'x');
  h.version = 9;  // always written as 1
  EncodeHeader(buf, h);
  EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 36), want);
  EXPECT_EQ(buf[36], 'x') << "nothing past the header is touched";

  auto back = DecodeHeader(std::span<const char>(buf.data(), 36));
  ASSERT_TRUE(back.has_value());
  // The decoder returns the version found on the wire, so the struct's 9 has to go before the two
  // can be equal.
  h.version = 1;
  EXPECT_EQ(*back, h);

  buf[3] = 'X';
  auto wrong = DecodeHeader(std::span<const char>(buf.data(), 36));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), ErrInvalidMagic());
  EXPECT_EQ(wrong.error().Message(), "invalid bandwidth test packet magic");
}

// The text is compared exactly, so member order counts. The rates, sizes and names are written
// even at zero or empty, while the UDP port, the counters and the message are left out when unset.
TEST(ControlLine, MembersAndOmissions) {
  struct Case {
    const char* name;
    SessionHandshake m;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"request",
       {.type = "request",
        .session_id = "s1",
        .protocol = "udp",
        .direction = "both",
        .packet_size = 1472,
        .streams = 1,
        .duration = 10,
        .udp_port = 40000},
       R"({"type":"request","session_id":"s1","protocol":"udp","direction":"both","bandwidth_limit":0,)"
       R"("packet_size":1472,"streams":1,"duration":10,"udp_port":40000})"
       "\n"},
      {"report of a session that got nothing: no counters",
       {.type = "report", .session_id = "s1"},
       R"({"type":"report","session_id":"s1","protocol":"","direction":"","bandwidth_limit":0,"packet_size":0,)"
       R"("streams":0,"duration":0})"
       "\n"},
      {"report with counters",
       {.type = "report", .session_id = "s1", .rx_bytes = 2944, .rx_packets = 2, .lost_packets = 1},
       R"({"type":"report","session_id":"s1","protocol":"","direction":"","bandwidth_limit":0,"packet_size":0,)"
       R"("streams":0,"duration":0,"rx_bytes":2944,"rx_packets":2,"lost_packets":1})"
       "\n"},
      {"accept",
       {.type = "accept",
        .session_id = "s1",
        .protocol = "tcp",
        .direction = "rx",
        .udp_port = 2000,
        .message = "Ready"},
       R"({"type":"accept","session_id":"s1","protocol":"tcp","direction":"rx","bandwidth_limit":0,"packet_size":0,)"
       R"("streams":0,"duration":0,"udp_port":2000,"message":"Ready"})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeLine(c.m), c.line) << c.name;
    // The encoder ends its line with a newline, but the decoder takes the line without it, which
    // is also how StreamReader hands lines over.
    auto back = DecodeLine(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.m) << c.name;
  }
}

TEST(ControlLine, DecodingIsLenientButNeedsAnObject) {
  auto m = DecodeLine(R"({"type":"stop","session_id":"x","future":[1,2],"streams":3})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "stop");
  EXPECT_EQ(m->streams, 3);
  EXPECT_EQ(m->duration, 0) << "a missing member reads as zero";
  // Broken JSON, valid JSON that is no object, and a known member of the wrong type all fail. An
  // unknown member, like "future" above, is merely skipped.
  for (const char* bad : {"{", "", "[]", "5", R"({"type":5})", "\"request\""}) {
    EXPECT_FALSE(DecodeLine(bad).has_value()) << bad;
  }
}

TEST(RateLimiter, StartsHalfFullAndRefillsAtTheRate) {
  EXPECT_FALSE(RateLimiter::New(0).has_value());
  EXPECT_FALSE(RateLimiter::New(-5).has_value());
  // The time is passed in, so the test needs no sleeps and its figures are exact.
  const Clock::time_point t0{};
  auto l = RateLimiter::New(8'000'000, t0);  // 1,000,000 bytes a second
  ASSERT_TRUE(l.has_value());
  // The bucket holds a tenth of a second's bytes, 1,000,000 / 10 = 100,000, and starts with half
  // of that.
  EXPECT_DOUBLE_EQ(RateLimiterTestAccess::Tokens(*l), 50'000);
  EXPECT_DOUBLE_EQ(l->capacity(), 100'000);

  EXPECT_EQ(l->Reserve(50'000, t0), Clock::duration::zero());
  // Empty now: 1000 bytes need 1 ms.
  auto wait = l->Reserve(1000, t0);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(wait).count(), 1000);
  // A reservation answered with a wait takes no tokens. Had the refused one above been charged,
  // the 1000 bytes refilled in this millisecond would only have paid that debt.
  EXPECT_EQ(l->Reserve(1000, t0 + 1ms), Clock::duration::zero());
  // A long pause fills the bucket only to its capacity.
  EXPECT_EQ(l->Reserve(100'000, t0 + 10s), Clock::duration::zero());
  // Ten seconds would have brought 10,000,000 bytes; the cap left 100,000, which the call before
  // used up, so even one byte has to wait.
  EXPECT_GT(l->Reserve(1, t0 + 10s), Clock::duration::zero());
}

TEST(RateLimiter, ASendLargerThanTheBucketGoesWhenItIsFullAndKeepsTheRate) {
  // 800 kbit/s: 100,000 bytes a second, a bucket of 10,000 bytes, and
  // 65,536-byte blocks that it can never hold.
  const Clock::time_point t0{};
  auto l = RateLimiter::New(800'000, t0);
  ASSERT_TRUE(l.has_value());
  Clock::time_point now = t0;
  int sent = 0;
  // Drive the limiter as Wait does, on a clock of our own: every wait it
  // asks for is finite, and the blocks leave at the limit's pace.
  for (int step = 0; step < 10'000 && sent < 20; ++step) {
    auto wait = l->Reserve(65'536, now);
    if (wait == Clock::duration::zero()) {
      ++sent;
      continue;
    }
    // A full bucket lets the block go and falls into debt: 10,000 - 65,536 = -55,536. Filling it
    // again takes 65,536 / 100,000, about 0.66 s, so no single wait should reach a second.
    ASSERT_LE(wait, 1s) << "a wait that can never be met";
    now += wait;
  }
  // The step limit ends the loop even if the limiter never grants a block; this check then reports
  // it.
  ASSERT_EQ(sent, 20);
  const double seconds = std::chrono::duration<double>(now - t0).count();
  // 20 blocks = 1,310,720 bytes at 100,000 bytes a second, less the first
  // block's head start from the half-full bucket.
  EXPECT_NEAR(seconds, (20 * 65'536 - 65'536 - 5'000 + 10'000) / 100'000.0, 0.2);
}

TEST(RateLimiter, WaitEndsOnStop) {
  auto l = RateLimiter::New(8);  // one byte a second
  ASSERT_TRUE(l.has_value());
  std::stop_source stop;
  stop.request_stop();
  // False means the stop came first, so the caller must not send.
  EXPECT_FALSE(l->Wait(1'000'000, stop.get_token()));
  std::optional<RateLimiter> none;
  // No limiter stands for no limit, so any size is granted.
  EXPECT_TRUE(WaitFor(none, 1'000'000, {}));
}

TEST(LossCounter, CountsGapsPerStream) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> seen;  // stream, sequence
    std::uint64_t lost;
  };
  // Each stream is measured against its own highest sequence number. In the sixth case stream 0
  // jumps from 1 to 4 and loses 2, stream 1 goes from 1 to 3 and loses 1, which makes 3.
  const std::vector<Case> cases = {
      {"1 2 5", {{0, 1}, {0, 2}, {0, 5}}, 2},
      {"1 3 2: the late 2 changes nothing", {{0, 1}, {0, 3}, {0, 2}}, 1},
      {"a first datagram of 7 counts nothing before it", {{0, 7}}, 0},
      {"two streams 1 1 2 2 3 3", {{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}, 0},
      {"a stream lagging behind another is no loss", {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 1}, {1, 2}}, 0},
      {"gaps in two streams add up", {{0, 1}, {1, 1}, {0, 4}, {1, 3}}, 3},
      {"a repeat changes nothing", {{0, 1}, {0, 2}, {0, 2}, {0, 3}}, 0},
  };
  for (const Case& c : cases) {
    // A fresh counter for each case, because it remembers the sequence numbers it has seen.
    LossCounter loss;
    std::uint64_t total = 0;
    for (auto [stream, seq] : c.seen) {
      total += loss.Add(static_cast<std::uint8_t>(stream), seq);
    }
    EXPECT_EQ(total, c.lost) << c.name;
  }
}

TEST(Jitter, FollowsRFC3550) {
  JitterCalculator j;
  // Times of this size must be subtracted as integers: a double near 1.7e18 moves in steps of 256
  // ns, far coarser than the tolerance below.
  const std::int64_t base = 1'700'000'000'000'000'000;
  // Transit times 10 ms, 12 ms, 10 ms, 10 ms.
  EXPECT_EQ(j.Update(base, base + 10'000'000), 0);
  // Arguments are nanoseconds, results milliseconds: 2,000,000 / 16 = 125,000 ns, or 0.125 ms.
  double want = 2'000'000.0 / 16;  // J += (2 ms - 0) / 16
  EXPECT_NEAR(j.Update(base + 1, base + 1 + 12'000'000), want / 1e6, 1e-12);
  // The change counts by its size, not its sign: falling back by 2 ms raises the estimate to
  // 242,187.5 ns.
  want += (2'000'000.0 - want) / 16;
  EXPECT_NEAR(j.Update(base + 2, base + 2 + 10'000'000), want / 1e6, 1e-12);
  want += (0 - want) / 16;
  EXPECT_NEAR(j.Update(base + 3, base + 3 + 10'000'000), want / 1e6, 1e-12);
  // A constant clock offset between the peers is no jitter.
  JitterCalculator k;
  // The offset, an hour here, is in every transit time and cancels when two of them are
  // subtracted.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(k.Update(i * 1'000'000LL, i * 1'000'000LL + 3'600'000'000'000LL), 0);
  }
}

TEST(StreamReader, FindsLinesBetweenBlocksInAnySplit) {
  std::string wire(70'000, '\0');
  wire += "{\"type\":\"report\",\"rx_bytes\":5}\n";
  wire += std::string(1000, '\0');
  wire += "{\"type\":\"stop\"}\n";
  wire += std::string(10, '\0');
  const std::size_t zeros = 70'000 + 1000 + 10;
  // One byte at a time splits every line, 65,536 ends inside the first block, and the last size
  // feeds everything in one call.
  for (std::size_t chunk : {1UL, 7UL, 4096UL, 65536UL, wire.size()}) {
    StreamReader r;
    std::vector<std::string> lines;
    std::size_t data = 0;
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
      data += r.Feed(std::span<const char>(wire.data() + at, std::min(chunk, wire.size() - at)),
                     [&](std::string_view l) { lines.emplace_back(l); });
    }
    // Only block bytes count as data; the lines and their newlines do not.
    EXPECT_EQ(data, zeros) << "chunk " << chunk;
    EXPECT_THAT(lines, ::testing::ElementsAre("{\"type\":\"report\",\"rx_bytes\":5}", "{\"type\":\"stop\"}"))
        << "chunk " << chunk;
  }
}

TEST(StreamReader, DropsAnOverlongLineAndGoesOn) {
  StreamReader r;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  std::string big = "{" + std::string(3 * kMaxLineBytes, 'x');
  for (std::size_t at = 0; at < big.size(); at += 1000) {
    // The bytes of a line being dropped still belong to that line, so none may be counted as
    // received data.
    EXPECT_EQ(r.Feed(std::span<const char>(big.data() + at, std::min<std::size_t>(1000, big.size() - at)), sink), 0U);
  }
  // The reader has to remember that it is inside the dropped line, or the tail fed next would be
  // taken for block data.
  EXPECT_TRUE(StreamReaderTestAccess::InLine(r));
  std::string rest = "x}\n" + std::string(5, '\0') + "{\"type\":\"stop\"}\n";
  EXPECT_EQ(r.Feed(rest, sink), 5U);
  // The overlong line is not delivered even in part, and the line after it arrives whole.
  EXPECT_THAT(lines, ::testing::ElementsAre("{\"type\":\"stop\"}"));
}

}  // namespace
}  // namespace quenzo::bwtest
