// The host's identity: its host name and its time zone. The host keeps both;
// the manager reads and changes them through the systemd tools, run through
// the command runner with an argument list:
//
//   hostnamectl set-hostname -- NAME
//   timedatectl set-timezone -- ZONE
//   timedatectl show --property=Timezone --value
//
// with two plain-file fallbacks: a name that hostnamectl does not set is
// written to /etc/hostname (in force at the next boot), and a zone that
// timedatectl cannot show is read from /etc/timezone. Nothing is stored by
// the daemon itself.
//
// What the manager answers is what the host has after the change, read back
// then, never an echo of the request: a refused time zone is an error, and a
// host name that only reached /etc/hostname shows as the running name it
// did not replace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_decl.h"
#include "host/runner.h"

namespace quenzo::system {

inline constexpr const char* kDefaultHostnameFile = "/etc/hostname";
inline constexpr const char* kDefaultTimezoneFile = "/etc/timezone";
inline constexpr const char* kDefaultZoneinfoDir = "/usr/share/zoneinfo";
// No host tool may keep an operation waiting longer.
inline constexpr std::chrono::seconds kIdentityToolTimeout{15};

struct SystemSettings {
  std::string hostname;
  std::string timezone;

  friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
};
QUENZO_JSON_DECLARE(SystemSettings);

struct IdentityOptions {
  // Written when hostnamectl does not set the name; empty: kDefaultHostnameFile.
  std::filesystem::path hostname_file{};
  // Read when timedatectl cannot show the zone; empty: kDefaultTimezoneFile.
  std::filesystem::path timezone_file{};
  // The zone database a zone must be found in; empty: kDefaultZoneinfoDir.
  std::filesystem::path zoneinfo_dir{};
  // The running host name; empty: the kernel's node name (uname).
  std::function<std::string()> hostname{};
};

class IdentityManager {
 public:
  explicit IdentityManager(host::CommandRunner& runner = host::DefaultRunner(), IdentityOptions options = {});
  IdentityManager(const IdentityManager&) = delete;
  IdentityManager& operator=(const IdentityManager&) = delete;

  // What the host has now. The host name is the running one (empty when it
  // cannot be read). The zone is what `timedatectl show` prints, trimmed (an
  // empty output included); when timedatectl fails (missing, non-zero
  // exit), the trimmed content of the zone file; when that cannot be read
  // either, "UTC".
  SystemSettings GetSettings() const;

  // Sets the host name, trimmed of white space. Errors: "invalid host name
  // %q" (the name as given; nothing runs), and "failed to set host name %s:
  // %w" when hostnamectl refused and the fallback write of NAME and a line
  // feed to the host name file (mode 0644) failed too.
  core::Result<void> SetHostname(std::string_view name);

  // The settings endpoint's change: a non-empty host name is set first, then
  // a non-empty zone; both are checked before either is changed. Returns what
  // the host has afterwards (GetSettings). A failure of the zone leaves the
  // host name set. A refused value names its field: "invalid hostname %q",
  // "unknown timezone %q".
  core::Result<SystemSettings> Save(const SystemSettings& request);

 private:
  std::string RunningHostname() const;
  core::Result<void> SetHostnameLocked(const std::string& name);
  core::Result<void> SetTimezoneLocked(const std::string& zone);

  host::CommandRunner& runner_;
  const std::filesystem::path hostname_file_;
  const std::filesystem::path timezone_file_;
  const std::filesystem::path zoneinfo_dir_;
  const std::function<std::string()> hostname_;
  // One change at a time, so that a change's read-back is its own.
  std::mutex mu_;
};

}  // namespace quenzo::system
