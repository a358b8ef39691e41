// The bandwidth test's wire protocol, shared by the server and the client:
// the control lines, the 36-byte header of every UDP test datagram, the
// session hash, the token bucket that paces every sender, the loss count, the
// RFC 3550 jitter estimator, and the one reader of a TCP-mode connection,
// which carries test data and control lines on the same bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "bwtest/records.h"
#include "core/error.h"

namespace quenzo::bwtest {

inline constexpr int kDefaultPort = 2000;
inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::array<char, 4> kMagic = {'B', 'W', 'T', 'S'};
// The block of a TCP-mode sender.
inline constexpr std::size_t kTCPBlockSize = 65536;
// What a TCP-mode reader takes from its socket at once: several blocks, so
// that a fast link costs fewer system calls.
inline constexpr std::size_t kTCPReadSize = 4 * kTCPBlockSize;
// The longest control line a reader keeps; longer ones are dropped.
inline constexpr std::size_t kMaxLineBytes = 4096;
// The largest UDP payload over IPv4.
inline constexpr int kMaxDatagram = 65507;

// The UDP datapath of both ends. The receive buffer asked of a test socket.
inline constexpr int kReceiveBuffer = 8 << 20;
// Datagrams a receiver takes per system call, of which only the header is
// read: the receiver never needs the payload.
inline constexpr std::size_t kReceiveSlots = 64;
inline constexpr std::size_t kSlotBytes = 64;
// A sender stamps and sends this many bytes of datagrams per system call at
// most, and at most a quarter of its bucket.
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;
inline constexpr std::size_t kMaxBatch = 32;

// Waits until the time or until stop; true when stop came.
bool SleepUntil(std::chrono::steady_clock::time_point until, std::stop_token stop);

// "invalid bandwidth test packet magic"
const core::Error& ErrInvalidMagic();

struct PacketHeader {
  std::uint8_t version = 1;
  std::uint8_t packet_type = 1;
  std::uint8_t stream_id = 0;
  std::uint8_t flags = 0;
  std::uint64_t session_hash = 0;
  std::uint64_t sequence = 0;
  std::int64_t timestamp_nanos = 0;  // sender's wall clock, Unix nanoseconds
  std::uint32_t payload_length = 0;

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// FNV-1a 64 of the id's bytes.
std::uint64_t HashSessionID(std::string_view session_id);

// Writes the 36 header bytes (big-endian) at the front of out, which holds
// at least kHeaderSize bytes; the version is always written as 1.
void EncodeHeader(std::span<char> out, const PacketHeader& header);
// Reads the 36 header bytes; ErrInvalidMagic for a wrong magic. The caller
// drops datagrams shorter than kHeaderSize first.
core::Result<PacketHeader> DecodeHeader(std::span<const char> in);

// One control line: the record's JSON and "\n".
std::string EncodeLine(const SessionHandshake& message);
// A line without its "\n"; an error when it is no JSON object of the record.
core::Result<SessionHandshake> DecodeLine(std::string_view line);

// The sender's wall clock in Unix nanoseconds.
std::int64_t WallNanos();

// A token bucket counted in bytes: r = bps / 8 bytes a second, starting
// with 0.05 r tokens, holding at most 0.1 r. A send larger than the bucket
// is let through once the bucket is full and leaves it in debt, so that
// the long-run rate holds and no wait lasts forever.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // None when bps is 0 or less: no pacing.
  static std::optional<RateLimiter> New(std::int64_t bps, Clock::time_point now = Clock::now());

  // Refills for the time since the last call; takes the bytes and returns 0
  // when they may go now, else how long to wait before asking again.
  Clock::duration Reserve(std::size_t bytes, Clock::time_point now);
  // Blocks until the bytes may go (each sleep at most 50 ms); false when stop
  // was requested first.
  bool Wait(std::size_t bytes, std::stop_token stop);

  double capacity() const { return capacity_; }

 private:
  // What the tests observe inside (tests/bwtest/protocol_access.h).
  friend struct RateLimiterTestAccess;

  RateLimiter(std::int64_t bps, Clock::time_point now);
  double rate_;  // bytes per second
  double tokens_;
  double capacity_;
  Clock::time_point last_;
};

// Waits for a limiter that may be absent (then returns at once).
bool WaitFor(std::optional<RateLimiter>& limiter, std::size_t bytes, std::stop_token stop);

// The interarrival jitter of RFC 3550, in nanoseconds internally.
class JitterCalculator {
 public:
  // Both in Unix nanoseconds; returns the jitter in milliseconds (0 for the
  // first datagram).
  double Update(std::int64_t sender_nanos, std::int64_t arrival_nanos);

 private:
  bool has_prev_ = false;
  std::int64_t prev_transit_ = 0;
  double jitter_ = 0;
};

// Datagrams lost, counted per sending stream: each stream's sequence runs
// on its own, so streams that interleave or lag behind one another are no
// loss. Within a stream, a jump past the highest sequence seen counts the
// sequences it skipped; a late or repeated datagram changes nothing, and
// nothing before a stream's first datagram counts.
class LossCounter {
 public:
  // The datagrams newly counted as lost.
  std::uint64_t Add(std::uint8_t stream_id, std::uint64_t sequence);

 private:
  std::array<std::uint64_t, 256> highest_{};
};

// The reader of a TCP-mode connection, where zero-filled test blocks and
// control lines share the bytes. Test data is all zero bytes and every line
// is a JSON object, so a line starts at the first byte that is not zero and
// runs to its line feed. Memory stays bounded: data bytes are only counted,
// and a line longer than kMaxLineBytes is dropped (its bytes up to the line
// feed are skipped). The same reader serves the handshake, the reports and
// stop lines, and the count of received data.
class StreamReader {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  // Feeds received bytes: lines go to sink (without "\n"), and the number of
  // data bytes among them is returned.
  std::size_t Feed(std::span<const char> bytes, const LineSink& sink);

 private:
  // What the tests observe inside (tests/bwtest/protocol_access.h).
  friend struct StreamReaderTestAccess;

  std::string line_;
  bool in_line_ = false;
  bool overlong_ = false;
};

}  // namespace quenzo::bwtest
