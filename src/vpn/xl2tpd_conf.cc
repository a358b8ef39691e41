#include "vpn/xl2tpd_conf.h"

#include <utility>

#include "core/format.h"
#include "host/daemon_commit.h"

namespace quenzo::vpn {

Xl2tpdConf::Xl2tpdConf(std::filesystem::path path) : path_(std::move(path)) {}

std::unique_lock<std::mutex> Xl2tpdConf::Hold() { return std::unique_lock(change_mu_); }

std::string Xl2tpdConf::Compose() const {
  std::string text = core::Sprintf("[global]\nport = %d\n\n", parts_.server ? parts_.port : 1701);
  if (parts_.server) {
    text += *parts_.server;
    if (!parts_.clients.empty()) {
      text += "\n";
    }
  }
  text += parts_.clients;
  return text;
}

std::string Xl2tpdConf::Text() const {
  std::lock_guard lock(mu_);
  return Compose();
}

core::Result<void> Xl2tpdConf::Set(host::DaemonCommit& commit, const std::function<void(Parts&)>& edit) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    Parts before = parts_;
    edit(parts_);
    text = Compose();
    // The parts go back with the file.
    commit.OnPutBack([this, before = std::move(before)] {
      std::lock_guard back(mu_);
      parts_ = before;
    });
  }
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
