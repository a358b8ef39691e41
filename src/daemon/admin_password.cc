/*
 * Settles on one administrator password by trying sources in order: environment, file, then a
 * fresh random one. Each later source is tried only when the earlier one is unset or empty, while
 * a read, random or write error ends the call. A generated password is returned only after it is
 * written, so the next start can read the same one.
 */
#include "daemon/admin_password.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "host/settings_file.h"

namespace quenzo::daemon {

core::Result<std::string> GeneratePassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr std::size_t kAlphabetSize = sizeof kAlphabet - 1;  // 57 letters and digits, no look-alikes
  constexpr std::size_t kLength = 24;                          // about 140 bits
  std::string out;
  while (out.size() < kLength) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) {
      return core::Fail(core::Error("failed to generate a random password"));
    }
    // With 57 characters, 256 % 57 is 28, so bytes 228 to 255 are dropped and each character keeps
    // exactly four byte values.
    for (unsigned char b : buf) {
      // Rejection sampling keeps every character equally likely.
      if (b < 256 - (256 % kAlphabetSize) && out.size() < kLength) {
        out += kAlphabet[b % kAlphabetSize];
      }
    }
  }
  return out;
}

core::Result<AdminPassword> ResolveAdminPassword(const std::filesystem::path& file, const char* env_name) {
  if (const char* env = std::getenv(env_name); env != nullptr && *env != '\0') {
    return AdminPassword{env, AdminPassword::Source::kEnvironment};
  }
  auto existing = host::ReadFile(file);
  // Stopping here keeps a file that could not be read from being replaced by a new password.
  if (!existing) {
    return core::Fail(core::Errorf("failed to read %s: %w", file.string(), existing.error()));
  }
  if (existing->has_value()) {
    std::string text = std::move(**existing);
    // "secret\r\n" becomes "secret"; spaces stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    if (!text.empty()) {
      return AdminPassword{std::move(text), AdminPassword::Source::kFile};
    }
  }
  auto generated = GeneratePassword();
  if (!generated) {
    return core::Fail(generated.error());
  }
  // A secret: an empty file left with a wider mode must not pass it on.
  if (auto written = host::WriteFileAtomic(file, *generated + "\n", 0600, 0755, host::FileAttributes::kExactMode);
      !written) {
    return core::Fail(core::Errorf("failed to write %s: %w", file.string(), written.error()));
  }
  return AdminPassword{std::move(*generated), AdminPassword::Source::kGenerated};
}

}  // namespace quenzo::daemon
