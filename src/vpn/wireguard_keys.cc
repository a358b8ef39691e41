/*
 * Turns X25519 keys between raw bytes and base64 text and makes key pairs with OpenSSL.
 * GenerateKeyPair encodes its random bytes and passes the text to CalcPublicKey, which decodes it
 * through DecodeKey, so a fresh key meets the same check as one typed in. Calls share no state but
 * OpenSSL's error queue, which OpenSSLError turns into message text.
 */
#include "vpn/wireguard_keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/strings.h"

namespace quenzo::vpn {
namespace {

// Reports the oldest queued error and drops the rest, so that a later failure cannot quote a
// leftover of this one. With an empty queue the text stays "unknown error".
core::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
  }
  return core::Errorf("%s: %s", what, buf);
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

std::optional<KeyBytes> DecodeKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') {
    return std::nullopt;
  }
  // Checked here because EVP_DecodeBlock itself trims blanks around its input.
  for (std::size_t i = 0; i < 43; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) {
      return std::nullopt;
    }
  }
  unsigned char out[33];  // 44 characters decode to 33 bytes, the last one padding
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) {
    return std::nullopt;
  }
  KeyBytes key;
  std::copy(out, out + 32, key.begin());
  // Only the canonical spelling: the unused bits of the last character are 0.
  if (EncodeKey(key) != text) {
    return std::nullopt;
  }
  return key;
}

std::string EncodeKey(const KeyBytes& key) {
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a NUL that its count n leaves out.
  unsigned char out[45];
  const int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

core::Result<KeyPair> GenerateKeyPair() {
  KeyBytes priv;
  if (RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return core::Fail(core::Errorf("failed to generate private key: %w", OpenSSLError("random source")));
  }
  // The clamping that "wg genkey" applies.
  priv[0] &= 248;
  // Bit 7 is cleared and bit 6 set: 0xFF becomes 0x7F, 0x00 becomes 0x40.
  priv[31] = static_cast<std::uint8_t>((priv[31] & 127) | 64);
  KeyPair pair;
  pair.private_key = EncodeKey(priv);
  auto pub = CalcPublicKey(pair.private_key);
  if (!pub) {
    return core::Fail(pub.error());
  }
  pair.public_key = std::move(*pub);
  return pair;
}

core::Result<std::string> CalcPublicKey(std::string_view private_key) {
  auto priv = DecodeKey(core::TrimSpace(private_key));
  if (!priv) {
    return core::Fail(
        core::Errorf("failed to derive public key: %w", core::Invalid("the private key is not 32 bytes in base64")));
  }
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->data(), priv->size()));
  if (!key) {
    return core::Fail(core::Errorf("failed to derive public key: %w", OpenSSLError("X25519")));
  }
  KeyBytes pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return core::Fail(core::Errorf("failed to derive public key: %w", OpenSSLError("X25519")));
  }
  return EncodeKey(pub);
}

}  // namespace quenzo::vpn
