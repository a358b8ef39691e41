#include "vpn/xl2tpd_conf.h"

#include "core/format.h"
#include "host/settings_file.h"

namespace quenzo::vpn {

Xl2tpdConf::Xl2tpdConf(std::filesystem::path path) : path_(std::move(path)) {}

std::string Xl2tpdConf::Compose() const {
  std::string text = core::Sprintf("[global]\nport = %d\n\n", server_ ? port_ : 1701);
  if (server_) {
    text += *server_;
    if (!clients_.empty()) {
      text += "\n";
    }
  }
  text += clients_;
  return text;
}

std::string Xl2tpdConf::Text() const {
  std::lock_guard lock(mu_);
  return Compose();
}

core::Result<void> Xl2tpdConf::SetServer(std::optional<std::string> section, std::int64_t port) {
  std::lock_guard lock(mu_);
  server_ = std::move(section);
  port_ = port;
  return host::WriteFileAtomic(path_, Compose(), 0600, 0755);
}

core::Result<void> Xl2tpdConf::SetClients(std::string sections) {
  std::lock_guard lock(mu_);
  clients_ = std::move(sections);
  return host::WriteFileAtomic(path_, Compose(), 0600, 0755);
}

void Xl2tpdConf::PutClients(std::string sections) {
  std::lock_guard lock(mu_);
  clients_ = std::move(sections);
}

core::Result<void> Xl2tpdConf::Write() {
  std::lock_guard lock(mu_);
  return host::WriteFileAtomic(path_, Compose(), 0600, 0755);
}

}  // namespace quenzo::vpn
