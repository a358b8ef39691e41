// Helpers and test keys the VPN area's unit tests share. The test programs
// are built a few sources at a time as one file, so a helper or constant
// every source defined for itself would clash there; each lives here once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/daemon_commit.h"
#include "host/settings_file.h"
#include "vpn/ppp_secrets.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn::test_support {

// RFC 7748, section 6.1: Alice's and Bob's key pairs.
inline constexpr const char* kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline constexpr const char* kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
inline constexpr const char* kBobPrivate = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
inline constexpr const char* kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// A file's text, or "<missing>" when it cannot be read, so a comparison
// shows what was there rather than failing on the read.
inline std::string Read(const std::filesystem::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : std::string("<missing>");
}

// A file's permission bits, 0 when it is not there.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// An owner's change of a shared PPP file as the owners make theirs: held,
// written through its own commit, kept.
inline core::Result<void> SetSecrets(PPPSecrets& secrets, SecretsSource source, std::vector<SecretEntry> chap,
                                     std::vector<SecretEntry> pap) {
  auto hold = secrets.Hold();
  host::DaemonCommit commit("[test] ");
  if (auto w = secrets.SetSource(commit, source, std::move(chap), std::move(pap)); !w) {
    return w;
  }
  commit.Keep();
  return {};
}

inline core::Result<void> SetXl2tpdClients(Xl2tpdConf& conf, std::string sections) {
  auto hold = conf.Hold();
  host::DaemonCommit commit("[test] ");
  if (auto w = conf.SetClients(commit, std::move(sections)); !w) {
    return w;
  }
  commit.Keep();
  return {};
}

inline core::Result<void> SetXl2tpdServer(Xl2tpdConf& conf, std::optional<std::string> section, std::int64_t port) {
  auto hold = conf.Hold();
  host::DaemonCommit commit("[test] ");
  if (auto w = conf.SetServer(commit, std::move(section), port); !w) {
    return w;
  }
  commit.Keep();
  return {};
}

}  // namespace quenzo::vpn::test_support
