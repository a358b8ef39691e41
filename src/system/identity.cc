/*
 * Reads and changes the host name and time zone through the systemd tools, with plain files as
 * fallbacks. Save checks both values, then takes the lock, applies the name before the zone and
 * reads the result back under the same lock. The methods ending in Locked expect the caller to
 * hold mu_ and to have trimmed and checked the value.
 */
#include "system/identity.h"

#include <sys/utsname.h>

#include <utility>

#include "core/json.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/settings_file.h"

namespace quenzo::system {

QUENZO_JSON_DEFINE(SystemSettings, F("hostname", &SystemSettings::hostname), F("timezone", &SystemSettings::timezone));

namespace {

std::filesystem::path Or(std::filesystem::path path, const char* fallback) {
  return path.empty() ? std::filesystem::path(fallback) : std::move(path);
}

}  // namespace

IdentityManager::IdentityManager(host::CommandRunner& runner, IdentityOptions options)
    : runner_(runner),
      hostname_file_(Or(std::move(options.hostname_file), kDefaultHostnameFile)),
      timezone_file_(Or(std::move(options.timezone_file), kDefaultTimezoneFile)),
      zoneinfo_dir_(Or(std::move(options.zoneinfo_dir), kDefaultZoneinfoDir)),
      hostname_(std::move(options.hostname)) {}

std::string IdentityManager::RunningHostname() const {
  // A supplied function replaces the uname call entirely, even when it returns an empty string.
  if (hostname_) {
    return hostname_();
  }
  utsname u{};
  if (::uname(&u) != 0) {
    return {};
  }
  return u.nodename;
}

SystemSettings IdentityManager::GetSettings() const {
  SystemSettings s;
  s.hostname = RunningHostname();
  // Only standard output is captured, so a warning the tool prints on its error stream cannot end
  // up in the zone name.
  auto shown = host::Output(runner_, host::Command{.program = "timedatectl",
                                                   .args = {"show", "--property=Timezone", "--value"},
                                                   .output = host::Command::Output::kStdout,
                                                   .timeout = kIdentityToolTimeout});
  if (shown) {
    s.timezone = core::TrimSpace(*shown);
  } else if (auto file = host::ReadFile(timezone_file_); file && file->has_value()) {
    s.timezone = core::TrimSpace(**file);
  } else {
    s.timezone = "UTC";
  }
  return s;
}

core::Result<void> IdentityManager::SetHostname(std::string_view name) {
  const std::string trimmed(core::TrimSpace(name));
  if (!core::IsHostName(trimmed)) {
    return core::Fail(core::Invalid("invalid host name %q", name));
  }
  std::lock_guard lock(mu_);
  return SetHostnameLocked(trimmed);
}

core::Result<void> IdentityManager::SetHostnameLocked(const std::string& name) {
  // The name after "--": never taken for an option.
  host::Captured set = host::Capture(
      runner_,
      host::Command{.program = "hostnamectl", .args = {"set-hostname", "--", name}, .timeout = kIdentityToolTimeout});
  // Success ends here, so the host name file is written directly only when the tool failed, was
  // missing or ran out of time.
  if (set.ok()) {
    return {};
  }
  // Without hostnamectl the name still takes effect at the next boot.
  if (auto written = host::WriteFileAtomic(hostname_file_, name + "\n", 0644); !written) {
    return core::Fail(core::Errorf("failed to set host name %s: %w", name, written.error()));
  }
  return {};
}

core::Result<void> IdentityManager::SetTimezoneLocked(const std::string& zone) {
  host::Captured set = host::Capture(
      runner_,
      host::Command{.program = "timedatectl", .args = {"set-timezone", "--", zone}, .timeout = kIdentityToolTimeout});
  if (!set.ok()) {
    return core::Fail(
        core::Errorf("failed to set time zone %s: %s: %w", zone, core::TrimSpace(set.output), *set.error));
  }
  return {};
}

core::Result<SystemSettings> IdentityManager::Save(const SystemSettings& request) {
  // Both are checked before anything changes.
  const std::string name(core::TrimSpace(request.hostname));
  const std::string zone(core::TrimSpace(request.timezone));
  // The raw field decides whether a value was sent, the trimmed one whether it is valid: a host
  // name of only blanks is therefore checked as an empty name, not skipped as absent.
  if (!request.hostname.empty() && !core::IsHostName(name)) {
    return core::Fail(core::Invalid("invalid hostname %q", request.hostname));
  }
  if (!request.timezone.empty() && !core::CheckTimeZone(zone, zoneinfo_dir_.native())) {
    return core::Fail(core::Invalid("unknown timezone %q", request.timezone));
  }
  // Held to the end of the read-back. With both values set, three tools run in turn under a 15
  // second limit each, so another change may wait nearly 45 seconds.
  std::lock_guard lock(mu_);
  if (!name.empty()) {
    // SetHostname would lock mu_ a second time, which a std::mutex does not allow; hence the
    // Locked form.
    if (auto r = SetHostnameLocked(name); !r) {
      return core::Fail(r.error());
    }
  }
  if (!zone.empty()) {
    if (auto r = SetTimezoneLocked(zone); !r) {
      return core::Fail(r.error());
    }
  }
  // GetSettings takes no lock, so it can be called while mu_ is held.
  return GetSettings();
}

}  // namespace quenzo::system
