// The one writer of /etc/xl2tpd/xl2tpd.conf, which both the L2TP server (its
// "[lns default]" section) and the L2TP clients (one "[lac NAME]" section
// each) need: each hands over its part, and the file is composed whole from
// both, so running the server and the clients together keeps both. The
// "[global]" port is the server's when it has a section, else 1701.
//
// A part is set within its owner's host::DaemonCommit: the file is written
// through it, and when the commit puts its files back the owner's previous
// part comes back with them. The owners change xl2tpd one at a time (Hold,
// across the file, the daemon's taking of it and a put-back), so a file put
// back never drops the other owner's change. Callers have xl2tpd take the
// file themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace quenzo::host {
class DaemonCommit;
}  // namespace quenzo::host

namespace quenzo::vpn {

inline constexpr const char* kXl2tpdConf = "/etc/xl2tpd/xl2tpd.conf";

class Xl2tpdConf {
 public:
  explicit Xl2tpdConf(std::filesystem::path path = kXl2tpdConf);

  // Orders the owners' changes of xl2tpd: held from the write until the
  // commit is taken or put back.
  [[nodiscard]] std::unique_lock<std::mutex> Hold();
  // The server's section text (lines ending in line feeds) and its port, or
  // nullopt when the server is disabled; writes the file through commit.
  core::Result<void> SetServer(host::DaemonCommit& commit, std::optional<std::string> section, std::int64_t port);
  // The clients' sections (each followed by an empty line); writes the file
  // through commit.
  core::Result<void> SetClients(host::DaemonCommit& commit, std::string sections);
  // The same without writing, for the clients' load before the first write.
  void PutClients(std::string sections);
  // The file's text with the server's part replaced, written nowhere: what
  // SetServer would write.
  std::string TextWithServer(const std::optional<std::string>& section, std::int64_t port) const;
  // Takes the server's part without writing, for a file that already holds
  // it.
  void PutServer(std::optional<std::string> section, std::int64_t port);
  const std::filesystem::path& Path() const { return path_; }

 private:
  // What the tests observe inside (tests/vpn/xl2tpd_conf_access.h).
  friend struct Xl2tpdConfTestAccess;

  struct Parts {
    std::optional<std::string> server;
    std::int64_t port = 1701;
    std::string clients;
  };
  static std::string Compose(const Parts& parts);
  core::Result<void> Set(host::DaemonCommit& commit, const std::function<void(Parts&)>& edit);

  const std::filesystem::path path_;
  std::mutex change_mu_;   // Hold(); taken before mu_
  mutable std::mutex mu_;  // guards parts_
  Parts parts_;
};

}  // namespace quenzo::vpn
