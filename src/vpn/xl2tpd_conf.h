// The one writer of /etc/xl2tpd/xl2tpd.conf, which both the L2TP server (its
// "[lns default]" section) and the L2TP clients (one "[lac NAME]" section
// each) need: each hands over its part, and the file is composed whole from
// both, so running the server and the clients together keeps both. The
// "[global]" port is the server's when it has a section, else 1701.
// Callers restart xl2tpd themselves after a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace quenzo::vpn {

inline constexpr const char* kXl2tpdConf = "/etc/xl2tpd/xl2tpd.conf";

class Xl2tpdConf {
 public:
  explicit Xl2tpdConf(std::filesystem::path path = kXl2tpdConf);

  // The server's section text (lines ending in line feeds) and its port, or
  // nullopt when the server is disabled; writes the file.
  core::Result<void> SetServer(std::optional<std::string> section, std::int64_t port);
  // The clients' sections (each followed by an empty line); writes the file.
  core::Result<void> SetClients(std::string sections);
  // The same without writing, for the clients' load before the first write.
  void PutClients(std::string sections);
  // Writes the file from the parts it holds.
  core::Result<void> Write();

  std::string Text() const;

 private:
  std::string Compose() const;

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::optional<std::string> server_;
  std::int64_t port_ = 1701;
  std::string clients_;
};

}  // namespace quenzo::vpn
