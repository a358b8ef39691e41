// The initial administrator password: the one setting of the daemon besides
// its command line. No password is built into the program: it comes from the
// environment, or from a file that only root can read, or is generated at the
// first start and stored in that file.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace quenzo::daemon {

inline constexpr const char* kAdminPasswordEnv = "NORVANE_ADMIN_PASSWORD";
inline constexpr const char* kAdminPasswordFile = "/etc/norvane-router/admin-password";

struct AdminPassword {
  std::string password;
  enum class Source { kEnvironment, kFile, kGenerated } source = Source::kGenerated;
};

// Reads NORVANE_ADMIN_PASSWORD, else the file; when neither gives a password,
// generates a random one and writes it to the file with mode 0600. The
// password itself is never logged.
core::Result<AdminPassword> ResolveAdminPassword(const std::filesystem::path& file = kAdminPasswordFile,
                                                 const char* env_name = kAdminPasswordEnv);

// A random password of 24 letters and digits from the system's secure source.
core::Result<std::string> GeneratePassword();

}  // namespace quenzo::daemon
