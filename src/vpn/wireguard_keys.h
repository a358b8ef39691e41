// WireGuard keys: Curve25519 key pairs in the form "wg genkey" and "wg
// pubkey" print (32 bytes in standard base64), made in-process with OpenSSL's
// X25519, so no key passes through a pipe or a child process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::vpn {

using KeyBytes = std::array<std::uint8_t, 32>;

// The 32 bytes of a key in its canonical base64 form (44 characters ending
// in one '='); nullopt for anything else.
std::optional<KeyBytes> DecodeKey(std::string_view text);
std::string EncodeKey(const KeyBytes& key);

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// A fresh private key (random, clamped as X25519 requires) and its public
// key; "failed to generate private key: %w" when the random source fails.
core::Result<KeyPair> GenerateKeyPair();
// The public key of a private key (blanks around it ignored); "failed to
// derive public key: %w" for a text that is no key. The key is never part
// of the message.
core::Result<std::string> CalcPublicKey(std::string_view private_key);

}  // namespace quenzo::vpn
