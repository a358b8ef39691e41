/*
 * Encodes and decodes the binary packet header and the JSON control lines, picks those lines out
 * of a TCP stream of zero bytes, paces senders and measures jitter and loss. The rate limiter,
 * jitter, loss and stream reader objects carry state from one call to the next and do not guard
 * it, so each needs a single user at a time or a lock held by the caller. Waits take a stop token,
 * so a test can end in the middle of one.
 */
#include "bwtest/protocol.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/json.h"

namespace quenzo::bwtest {

namespace {

constexpr std::uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFNVPrime = 0x100000001b3ULL;
constexpr auto kMaxSleep = std::chrono::milliseconds(50);

// Fills from the last byte back, so the result is big-endian on any host: 0x0102 as 16 bits gives
// 01 02.
template <class T>
void PutBE(char* out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[sizeof(T) - 1 - i] = static_cast<char>(static_cast<std::uint8_t>(v & 0xff));
    v = static_cast<T>(v >> 8);
  }
}

template <class T>
T GetBE(const char* in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The cast to an unsigned byte matters: a plain char of 0x80 or more could sign-extend and
    // overwrite the higher bytes already read.
    v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(in[i]));
  }
  return v;
}

// The offset of the first byte that is not zero, or size. Test data is
// almost all zeros, so whole chunks are compared against a zero chunk first
// (memcmp runs at memory speed), and only a chunk that differs is walked.
std::size_t FirstNonZero(const char* p, std::size_t size) {
  static constexpr std::size_t kChunk = 4096;
  static const std::array<char, kChunk> kZeros{};
  std::size_t i = 0;
  while (i + kChunk <= size && std::memcmp(p + i, kZeros.data(), kChunk) == 0) {
    i += kChunk;
  }
  // Narrows by words, then by bytes: with 10 bytes and only the last non-zero, this loop stops at
  // 8 and the next at 9. memcpy makes the read valid at any alignment.
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) {
      break;
    }
  }
  while (i < size && p[i] == 0) {
    ++i;
  }
  return i;
}

}  // namespace

bool SleepUntil(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  // The mutex is the wait's own: nothing else locks it.
  // cppcheck-suppress localMutex
  std::unique_lock lock(mu);
  // The predicate is never true, so a spurious wakeup goes back to waiting and only the time or a
  // stop ends it.
  cv.wait_until(lock, stop, until, [] { return false; });
  return stop.stop_requested();
}

const core::Error& ErrInvalidMagic() {
  static const core::Error e = core::Error::Sentinel("invalid bandwidth test packet magic");
  return e;
}

// FNV-1a with 64 bits: xor first, then multiply, wrapping on overflow. Changing the order or the
// constants changes the hash the other end has to match.
std::uint64_t HashSessionID(std::string_view session_id) {
  std::uint64_t h = kFNVOffset;
  for (char c : session_id) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFNVPrime;
  }
  return h;
}

// Writes bytes 0 to 35 without checking the size, so the caller must provide at least that much
// room. The version byte is 1 whatever header.version holds.
void EncodeHeader(std::span<char> out, const PacketHeader& header) {
  char* p = out.data();
  std::memcpy(p, kMagic.data(), 4);
  p[4] = 1;
  p[5] = static_cast<char>(header.packet_type);
  p[6] = static_cast<char>(header.stream_id);
  p[7] = static_cast<char>(header.flags);
  PutBE<std::uint64_t>(p + 8, header.session_hash);
  PutBE<std::uint64_t>(p + 16, header.sequence);
  PutBE<std::uint64_t>(p + 24, static_cast<std::uint64_t>(header.timestamp_nanos));
  PutBE<std::uint32_t>(p + 32, header.payload_length);
}

core::Result<PacketHeader> DecodeHeader(std::span<const char> in) {
  const char* p = in.data();
  // The length is tested first, so a short packet is never read past its end; it gets the same
  // error as a wrong magic.
  if (in.size() < kHeaderSize || std::memcmp(p, kMagic.data(), 4) != 0) {
    return core::Fail(ErrInvalidMagic());
  }
  PacketHeader h;
  h.version = static_cast<std::uint8_t>(p[4]);
  h.packet_type = static_cast<std::uint8_t>(p[5]);
  h.stream_id = static_cast<std::uint8_t>(p[6]);
  h.flags = static_cast<std::uint8_t>(p[7]);
  h.session_hash = GetBE<std::uint64_t>(p + 8);
  h.sequence = GetBE<std::uint64_t>(p + 16);
  h.timestamp_nanos = static_cast<std::int64_t>(GetBE<std::uint64_t>(p + 24));
  h.payload_length = GetBE<std::uint32_t>(p + 32);
  return h;
}

std::string EncodeLine(const SessionHandshake& message) { return core::json::EncodeBody(message); }

core::Result<SessionHandshake> DecodeLine(std::string_view line) {
  auto v = core::json::Parse(line);
  if (!v) {
    return core::Fail(std::move(v).error());
  }
  if (!v->is_object()) {
    return core::Fail(core::Invalid("json: a control line must be an object"));
  }
  SessionHandshake out;
  if (auto r = core::json::FromValue(*v, out); !r) {
    return core::Fail(std::move(r).error());
  }
  return out;
}

std::int64_t WallNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<RateLimiter> RateLimiter::New(std::int64_t bps, Clock::time_point now) {
  if (bps <= 0) {
    return std::nullopt;
  }
  return RateLimiter(bps, now);
}

// For 8,000,000 bit/s the rate is 1,000,000 bytes a second, the bucket holds 100,000 (100 ms) and
// starts with 50,000.
RateLimiter::RateLimiter(std::int64_t bps, Clock::time_point now)
    : rate_(static_cast<double>(bps) / 8.0), tokens_(0.05 * rate_), capacity_(0.1 * rate_), last_(now) {}

RateLimiter::Clock::duration RateLimiter::Reserve(std::size_t bytes, Clock::time_point now) {
  // A time at or before the last one adds nothing, so tokens are not taken back.
  if (now > last_) {
    tokens_ += std::chrono::duration<double>(now - last_).count() * rate_;
    last_ = now;
  }
  tokens_ = std::min(tokens_, capacity_);
  const double n = static_cast<double>(bytes);
  // A send the bucket can never hold goes once the bucket is full.
  const double need = std::min(n, capacity_);
  if (need <= tokens_) {
    // Takes the full size even when need was capped, so the balance may go negative: with a bucket
    // of 100,000, a send of 150,000 leaves -50,000, which later sends wait out. This keeps the
    // average rate.
    tokens_ -= n;
    return Clock::duration::zero();
  }
  auto wait = std::chrono::duration<double>((need - tokens_) / rate_);
  // Nothing has been taken here, so the caller must ask again after waiting. Zero means granted,
  // hence the minimum of 1 microsecond when the wait rounds down.
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait), std::chrono::microseconds(1));
}

bool RateLimiter::Wait(std::size_t bytes, std::stop_token stop) {
  while (true) {
    if (stop.stop_requested()) {
      return false;
    }
    Clock::duration wait = Reserve(bytes, Clock::now());
    if (wait == Clock::duration::zero()) {
      return true;
    }
    // Long waits are cut into pieces, and each round asks Reserve again with a fresh clock
    // reading.
    wait = std::min<Clock::duration>(wait, kMaxSleep);
    if (wait < std::chrono::milliseconds(1)) {
      std::this_thread::sleep_for(wait);  // too short to be worth a wakeable wait
      continue;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, wait, [] { return false; });
  }
}

bool WaitFor(std::optional<RateLimiter>& limiter, std::size_t bytes, std::stop_token stop) {
  if (!limiter) {
    return !stop.stop_requested();
  }
  return limiter->Wait(bytes, std::move(stop));
}

// Works on changes in transit time, so a constant offset between the two clocks cancels out. Each
// change moves the average by a sixteenth: transits of 5 ms and then 21 ms differ by 16 ms and
// give 1 ms.
double JitterCalculator::Update(std::int64_t sender_nanos, std::int64_t arrival_nanos) {
  const std::int64_t transit = arrival_nanos - sender_nanos;
  if (!has_prev_) {
    has_prev_ = true;
    prev_transit_ = transit;
    return 0;
  }
  const double d = std::abs(static_cast<double>(transit - prev_transit_));
  jitter_ += (d - jitter_) / 16.0;
  prev_transit_ = transit;
  return jitter_ / 1'000'000.0;
}

std::uint64_t LossCounter::Add(std::uint8_t stream_id, std::uint64_t sequence) {
  std::uint64_t& h = highest_[stream_id];
  if (sequence <= h) {
    return 0;
  }
  // Highest 2 followed by 5 counts 3 and 4 as lost. Zero means nothing seen yet, so a stream may
  // begin at any number without loss. A late packet does not lower what was already counted.
  std::uint64_t lost = (h > 0 && sequence > h + 1) ? sequence - h - 1 : 0;
  h = sequence;
  return lost;
}

// Returns the number of zero bytes outside lines; a line may span calls. If 100 zeros and half a
// line are followed by the other half, its newline and 50 zeros, the calls return 100 and 50, and
// the second delivers the line.
std::size_t StreamReader::Feed(std::span<const char> bytes, const LineSink& sink) {
  std::size_t data = 0;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (!in_line_) {
      std::size_t zeros = FirstNonZero(p, left);
      data += zeros;
      p += zeros;
      left -= zeros;
      if (left == 0) {
        break;
      }
      in_line_ = true;
      overlong_ = false;
      line_.clear();
    }
    const void* nl = std::memchr(p, '\n', left);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : left;
    if (!overlong_) {
      // The limit covers the pieces gathered so far. A longer line is dropped, but its bytes are
      // still consumed up to the newline so that the stream stays in step.
      if (line_.size() + take > kMaxLineBytes) {
        overlong_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(p, take);
      }
    }
    if (nl == nullptr) {
      // The rest of the input belongs to an unfinished line; in_line_ stays set and the next call
      // continues it.
      break;
    }
    p += take + 1;
    left -= take + 1;
    in_line_ = false;
    if (!overlong_) {
      sink(line_);
    }
  }
  return data;
}

}  // namespace quenzo::bwtest
