/*
 * Holds the server's and the clients' parts in memory and renders the whole file from both on each
 * change. The setters go through Set, which edits the parts, registers their put-back and writes
 * through the caller's commit, while the Put functions change memory alone.
 */
#include "vpn/xl2tpd_conf.h"

#include <utility>

#include "core/format.h"
#include "host/daemon_commit.h"

namespace quenzo::vpn {

Xl2tpdConf::Xl2tpdConf(std::filesystem::path path) : path_(std::move(path)) {}

std::unique_lock<std::mutex> Xl2tpdConf::Hold() { return std::unique_lock(change_mu_); }

std::string Xl2tpdConf::Compose(const Parts& parts) {
  std::string text = core::Sprintf("[global]\nport = %d\n\n", parts.server ? parts.port : 1701);
  if (parts.server) {
    text += *parts.server;
    // The empty line only separates the two parts, so a server without clients gets none.
    if (!parts.clients.empty()) {
      text += "\n";
    }
  }
  text += parts.clients;
  return text;
}

std::string Xl2tpdConf::TextWithServer(const std::optional<std::string>& section, std::int64_t port) const {
  std::lock_guard lock(mu_);
  // Edits a copy, so the stored parts stay as they are.
  Parts parts = parts_;
  parts.server = section;
  parts.port = port;
  return Compose(parts);
}

void Xl2tpdConf::PutServer(std::optional<std::string> section, std::int64_t port) {
  std::lock_guard lock(mu_);
  parts_.server = std::move(section);
  parts_.port = port;
}

core::Result<void> Xl2tpdConf::Set(host::DaemonCommit& commit, const std::function<void(Parts&)>& edit) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // The snapshot covers both owners' parts, so the caller needs Hold() until the commit ends: a
    // put-back would otherwise undo the other owner's later change.
    Parts before = parts_;
    edit(parts_);
    text = Compose(parts_);
    // The parts go back with the file.
    commit.OnPutBack([this, before = std::move(before)] {
      std::lock_guard back(mu_);
      parts_ = before;
    });
  }
  // mu_ is released by now; the put-back locks it again.
  return commit.Write(path_, text, 0600, 0755);
}

core::Result<void> Xl2tpdConf::SetServer(host::DaemonCommit& commit, std::optional<std::string> section,
                                         std::int64_t port) {
  return Set(commit, [&](Parts& p) {
    p.server = std::move(section);
    p.port = port;
  });
}

core::Result<void> Xl2tpdConf::SetClients(host::DaemonCommit& commit, std::string sections) {
  return Set(commit, [&](Parts& p) { p.clients = std::move(sections); });
}

void Xl2tpdConf::PutClients(std::string sections) {
  std::lock_guard lock(mu_);
  parts_.clients = std::move(sections);
}

}  // namespace quenzo::vpn
