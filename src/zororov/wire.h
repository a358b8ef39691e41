// The tunnel's datagram, byte by byte (multi-byte fields big-endian):
//
//   0  1  magic 0xAE        4  8  counter (1 or more)
//   1  1  magic 0x70       12  n  ChaCha20-Poly1305 ciphertext of the payload
//   2  1  version 0x01   12+n 16  Poly1305 tag
//   3  1  flags: 0x01 the payload is one raw LZ4 block, 0x02 keepalive
//
// The nonce and the additional data are the 12 header bytes as sent; the key
// is the SHA-256 digest of the pre-shared key text. A keepalive has an empty
// payload and is exactly 28 bytes, the smallest valid datagram.
//
// The counter is what keeps every nonce unique under the one key both ends
// share, so its values are planned (CounterPlan): the two directions send in
// opposite halves of the counter space, and a runner starts above every
// counter an earlier runner of the tunnel may have used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_cipher_ctx_st;

namespace quenzo::zororov {

inline constexpr std::uint8_t kMagic0 = 0xAE;
inline constexpr std::uint8_t kMagic1 = 0x70;
inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::uint8_t kFlagCompressed = 0x01;
inline constexpr std::uint8_t kFlagKeepalive = 0x02;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kHeaderSize + kTagSize;  // also the smallest datagram
// A task's buffers; a longer datagram is cut when received.
inline constexpr std::size_t kBufferSize = 2048;
// The largest device MTU whose datagrams always fit kBufferSize.
inline constexpr std::int64_t kMaxMTU = static_cast<std::int64_t>(kBufferSize - kOverhead);
inline constexpr std::int64_t kMinMTU = 68;
inline constexpr std::int64_t kDefaultMTU = 1420;
// Packets of this size or less are never compressed; a compressed form is
// used only when it is more than kMinGain bytes shorter.
inline constexpr std::size_t kCompressThreshold = 40;
inline constexpr std::size_t kMinGain = 16;

using Key = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes of psk exactly as stored.
Key DeriveKey(std::string_view psk);

struct Header {
  std::uint8_t flags = 0;
  std::uint64_t counter = 0;
};
void WriteHeader(std::uint8_t* out, std::uint8_t flags, std::uint64_t counter);
// The header of a datagram of at least kOverhead bytes with the magic and
// version; nullopt otherwise.
std::optional<Header> ReadHeader(std::span<const std::uint8_t> datagram);

// ChaCha20-Poly1305 (RFC 8439) under one key. Not safe for concurrent use:
// each task keeps its own.
class Aead {
 public:
  static core::Result<Aead> New(const Key& key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Seals plain after the header already written at datagram[0..12), with
  // those 12 bytes as nonce and additional data; the datagram must hold
  // kOverhead + plain.size() bytes. Returns the datagram's length.
  core::Result<std::size_t> Seal(std::span<std::uint8_t> datagram, std::span<const std::uint8_t> plain);
  // Opens a datagram (header, ciphertext, tag) into out (at least the
  // ciphertext's size); nullopt when it does not authenticate.
  std::optional<std::size_t> Open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

 private:
  explicit Aead(evp_cipher_ctx_st* enc, evp_cipher_ctx_st* dec);
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

// One raw LZ4 block; 0 when it does not fit out.
std::size_t Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// The block decompressed into at most out.size() bytes (the caller passes
// the datagram limit, kBufferSize: the ends' MTUs may differ, and the sender
// compressed a packet of its own MTU), so a small datagram cannot make more
// than that; nullopt for a block that is malformed or would decompress to
// more.
std::optional<std::size_t> Decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The receiver's 64-datagram replay window.
class ReplayWindow {
 public:
  // Whether counter c could still be accepted; changes nothing.
  bool Fresh(std::uint64_t c) const;
  // Records c when it is fresh: true when accepted.
  bool Accept(std::uint64_t c);
  std::uint64_t max() const { return max_; }

 private:
  std::uint64_t max_ = 0;
  std::uint64_t bits_ = 0;  // bit i: max_ - i was accepted
};

// How one runner numbers its datagrams. The counter space is split in two
// halves by its top bit, one per direction: a "server" end (any case) sends
// in the upper half, every other end in the lower half. The mode is the one
// setting both ends always have, and they set it opposite, so the two ends
// derive opposite halves without knowing each other's settings; two ends of
// the same mode clash, which the receiver sees and reports.
// A receiver never accepts a counter of its own half: such a datagram is
// either one of its own sent back to it (by anyone on the path, and it
// authenticates under the shared key) or a peer numbering in the wrong half.
// A peer that counts up from 1 sends in the lower half and works with a
// "server" end.
// Within its half a runner counts up from its start, which lies above every
// counter an earlier runner of the tunnel used (the clock in nanoseconds, and
// never below the floor the tunnel's earlier runners reserved), so a restart
// never repeats a nonce and the peer accepts the new runner at once.
struct CounterPlan {
  bool upper_half = false;
  // The first counter, within the half (top bit clear).
  std::uint64_t start = 1;
  // The half's bit applied to a value of the plan.
  std::uint64_t Counter(std::uint64_t value) const { return upper_half ? (value | kUpperHalf) : value; }
  bool InOwnHalf(std::uint64_t counter) const { return ((counter & kUpperHalf) != 0) == upper_half; }
  // Whether this runner sent counter, given the next value it would use.
  bool SentBefore(std::uint64_t counter, std::uint64_t next_value) const {
    const std::uint64_t value = counter & ~kUpperHalf;
    return InOwnHalf(counter) && value >= start && value < next_value;
  }

  static constexpr std::uint64_t kUpperHalf = 1ULL << 63;
};

// The half of an end (rule above), from its mode.
bool SendsInUpperHalf(std::string_view mode);

}  // namespace quenzo::zororov
