/*
 * Turns payloads into the tunnel's datagrams and back: header bytes, ChaCha20-Poly1305 sealing
 * through OpenSSL, LZ4 blocks and the replay check. Sending goes Compress, WriteHeader, Seal,
 * because Seal reads its nonce and additional data from the header already in the buffer.
 * Receiving goes ReadHeader, Fresh, Open, then Accept and Decompress; recording a counter before
 * Open succeeds would let an unauthenticated datagram move the window. Failure is an error,
 * nullopt, 0 or false, and the caller drops or falls back.
 */
#include "zororov/wire.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "core/strings.h"

namespace quenzo::zororov {

Key DeriveKey(std::string_view psk) {
  Key key{};
  SHA256(reinterpret_cast<const unsigned char*>(psk.data()), psk.size(), key.data());
  return key;
}

void WriteHeader(std::uint8_t* out, std::uint8_t flags, std::uint64_t counter) {
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = flags;
  // Most significant byte first: counter 0x0102 puts 0x01 in out[10] and 0x02 in out[11].
  for (int i = 0; i < 8; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  }
}

std::optional<Header> ReadHeader(std::span<const std::uint8_t> datagram) {
  // The size test comes first, so the indexing here and below stays in bounds. Flags and counter
  // pass through unjudged.
  if (datagram.size() < kOverhead || datagram[0] != kMagic0 || datagram[1] != kMagic1 || datagram[2] != kVersion) {
    return std::nullopt;
  }
  Header h;
  h.flags = datagram[3];
  for (int i = 0; i < 8; ++i) {
    h.counter = (h.counter << 8) | datagram[4 + i];
  }
  return h;
}

Aead::Aead(evp_cipher_ctx_st* enc, evp_cipher_ctx_st* dec) : enc_(enc), dec_(dec) {}

// The source is left with null contexts, which EVP_CIPHER_CTX_free ignores, so each context is
// freed once.
Aead::Aead(Aead&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  // On self-assignment the frees below would leave this object holding freed contexts.
  if (this != &other) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = std::exchange(other.enc_, nullptr);
    dec_ = std::exchange(other.dec_, nullptr);
  }
  return *this;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

core::Result<Aead> Aead::New(const Key& key) {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Ownership passes before the checks, so a failure return frees whichever context was allocated.
  Aead aead(enc, dec);
  // The key is set once; each datagram then sets only its nonce.
  if (enc == nullptr || dec == nullptr ||
      EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    return core::Fail(core::Error("the cipher could not be set up"));
  }
  return aead;
}

core::Result<std::size_t> Aead::Seal(std::span<std::uint8_t> datagram, std::span<const std::uint8_t> plain) {
  if (datagram.size() < kOverhead + plain.size() || plain.size() > INT_MAX) {
    return core::Fail(core::Error("datagram buffer too small"));
  }
  const std::uint8_t* header = datagram.data();
  std::uint8_t* out = datagram.data() + kHeaderSize;
  int len = 0;
  int final_len = 0;
  // The null cipher and key keep those set in New; just the nonce changes, so each call needs a
  // counter not yet used under this key. An update with null output feeds additional data. For 100
  // plain bytes the ciphertext fills 12..111, the tag 112..127, and 128 is returned.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, header) != 1 ||
      EVP_EncryptUpdate(enc_, nullptr, &len, header, static_cast<int>(kHeaderSize)) != 1 ||
      EVP_EncryptUpdate(enc_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(enc_, out + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + plain.size()) != 1) {
    return core::Fail(core::Error("sealing failed"));
  }
  return kOverhead + plain.size();
}

std::optional<std::size_t> Aead::Open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  if (datagram.size() < kOverhead) {
    return std::nullopt;
  }
  // The check above keeps this from wrapping. A 28-byte keepalive gives 0, a success distinct from
  // nullopt.
  const std::size_t n = datagram.size() - kOverhead;
  if (out.size() < n || n > INT_MAX) {
    return std::nullopt;
  }
  const std::uint8_t* header = datagram.data();
  const std::uint8_t* ciphertext = datagram.data() + kHeaderSize;
  // The tag is only read through the control call, which takes a non-const
  // pointer: copy it.
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(ciphertext + n, kTagSize, tag.begin());
  int len = 0;
  int final_len = 0;
  // Plaintext reaches out before the final call checks the tag, so after nullopt the contents of
  // out must not be used.
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, header) != 1 ||
      EVP_DecryptUpdate(dec_, nullptr, &len, header, static_cast<int>(kHeaderSize)) != 1 ||
      EVP_DecryptUpdate(dec_, out.data(), &len, ciphertext, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(dec_, out.data() + len, &final_len) != 1) {
    return std::nullopt;
  }
  return n;
}

std::size_t Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) || out.size() > INT_MAX) {
    return 0;
  }
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(in.size()), static_cast<int>(out.size()));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::size_t> Decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() > INT_MAX || out.size() > INT_MAX) {
    return std::nullopt;
  }
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(out.size()));
  // Negative means malformed or too long for out; a block that decodes to nothing is refused as
  // well.
  if (n <= 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

bool ReplayWindow::Fresh(std::uint64_t c) const {
  if (c == 0) {
    return false;
  }
  if (c > max_) {
    return true;
  }
  // With max_ 100, counter 37 gives d = 63 and is still judged by its bit, while 36 gives 64 and
  // is refused as too old. Testing d first also keeps the shift below the word's width.
  const std::uint64_t d = max_ - c;
  return d < 64 && (bits_ & (1ULL << d)) == 0;
}

bool ReplayWindow::Accept(std::uint64_t c) {
  if (!Fresh(c)) {
    return false;
  }
  if (c > max_) {
    const std::uint64_t d = c - max_;
    // Going from 100 to 103 shifts by 3, so 100 moves to bit 3 and bit 0 stands for 103. A jump of
    // 64 or more forgets all older counters, since shifting by 64 is undefined.
    bits_ = d < 64 ? ((bits_ << d) | 1ULL) : 1ULL;
    max_ = c;
  } else {
    bits_ |= 1ULL << (max_ - c);
  }
  return true;
}

bool SendsInUpperHalf(std::string_view mode) { return core::EqualFoldASCII(mode, "server"); }

}  // namespace quenzo::zororov
