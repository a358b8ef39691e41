/*
 * Loads the SSH host key from its file, or generates and stores a new one, and hands it over as an
 * owning SSHKey. Loaded and new keys both leave through Parse, so a new key is served only if its
 * stored form can be read back.
 */
#include "cli/ssh_host_key.h"

#include <libssh/libssh.h>

#include <cstdlib>

#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::cli {

void SSHKeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

// No passphrase or prompt is given, so a key encrypted with a passphrase fails here.
core::Result<SSHKey> Parse(const std::string& text) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return core::Fail(core::Error("cannot parse the private key"));
  }
  return SSHKey(key);
}

}  // namespace

core::Result<SSHKey> LoadOrCreateHostKey(const std::filesystem::path& path) {
  if (auto text = host::ReadFile(path); text && text->has_value()) {
    if (auto key = Parse(**text)) {
      return key;
    }
    logging::Printf("[CLI-SSH] Host key %s cannot be parsed; making a new one", path.string());
  }
  (void)host::MakeFolder(path.parent_path(), 0755);
  ssh_key fresh = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &fresh) != SSH_OK || fresh == nullptr) {
    return core::Fail(core::Error("failed to generate an Ed25519 key"));
  }
  // Owned at once, so the error return below frees it.
  SSHKey owned(fresh);
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(owned.get(), nullptr, nullptr, nullptr, &b64) != SSH_OK || b64 == nullptr) {
    return core::Fail(core::Error("failed to encode the host key"));
  }
  std::string encoded(b64);
  // libssh allocated this buffer, so libssh's own function frees it, after the copy.
  ssh_string_free_char(b64);
  if (auto written = host::WriteFileAtomic(path, encoded, 0600); !written) {
    logging::Printf("[CLI-SSH] Cannot store the host key: %v", written.error());
  }
  return Parse(encoded);
}

}  // namespace quenzo::cli
