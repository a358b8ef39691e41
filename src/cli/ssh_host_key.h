// The SSH server's host key: an Ed25519 key in the OpenSSH private-key
// format, read at every start of the server and made on first use.
#pragma once

#include <filesystem>
#include <memory>

#include "core/error.h"

struct ssh_key_struct;

namespace quenzo::cli {

inline constexpr const char* kDefaultHostKeyFile = "/etc/norvane-router/ssh_host_ed25519_key";

struct SSHKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using SSHKey = std::unique_ptr<ssh_key_struct, SSHKeyDeleter>;

// The key in the file when it can be read and parsed. Otherwise a new
// Ed25519 key from the cryptographic random source, written to the file
// (mode 0600, atomically; its folder made with mode 0755 when missing). A
// failed write is logged and the new key serves until the next start.
core::Result<SSHKey> LoadOrCreateHostKey(const std::filesystem::path& path);

}  // namespace quenzo::cli
