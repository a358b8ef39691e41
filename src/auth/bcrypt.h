// Password hashing for the account store: bcrypt, version "2a", through the
// system's crypt library.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::auth {

// The work factor of every hash the daemon makes.
inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password: anything longer would
// be cut silently, so it is refused instead.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// The reason a password cannot be hashed: longer than kMaxPasswordBytes.
const core::Error& ErrPasswordTooLong();
// The reason a password cannot be hashed: it holds a NUL byte, which the hash
// would end at.
const core::Error& ErrPasswordHasNul();

// Checks that a password can be hashed without losing any of it.
core::Result<void> CheckHashable(std::string_view password);

// A new "$2a$<cost>$<salt><hash>" text with a fresh random salt.
core::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// True when the text has the form of a bcrypt hash ("$2a$", "$2b$" or "$2y$",
// a two-digit cost of 4..31 and 53 characters of the bcrypt alphabet).
bool IsBcryptHash(std::string_view hash);

// True when the password matches the hash. False for any hash that is not a
// bcrypt hash and for any password that CheckHashable refuses. The result is
// compared in constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace quenzo::auth
