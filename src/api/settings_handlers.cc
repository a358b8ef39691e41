// The host name and the time zone. The host keeps both; the daemon reads and
// changes them through the systemd tools, with /etc/hostname as the fallback
// for a change of name and /etc/timezone for reading the zone.
#include <sys/utsname.h>

#include "api/server.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/runner.h"
#include "host/settings_file.h"

namespace quenzo::api {

namespace {

constexpr std::chrono::seconds kToolTimeout{15};

struct SystemSettingsBody {
  std::string hostname;
  std::string timezone;
};
QUENZO_JSON_FIELDS(SystemSettingsBody, F("hostname", &SystemSettingsBody::hostname),
                   F("timezone", &SystemSettingsBody::timezone));

// A zone name as the zone database spells them: "UTC", "Europe/Berlin",
// "America/Argentina/Buenos_Aires", "Etc/GMT+5". Nothing that could leave
// the database folder.
bool IsZoneName(std::string_view zone) {
  if (zone.empty() || zone.size() > 128 || zone.front() == '/' || zone.back() == '/') {
    return false;
  }
  std::size_t start = 0;
  while (start <= zone.size()) {
    std::size_t slash = zone.find('/', start);
    std::string_view part = zone.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.front() == '-' || part.front() == '.') {
      return false;
    }
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || c == '+' || c == '.';
      if (!ok) {
        return false;
      }
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string Server::HostName() const {
  if (options_.host.hostname) {
    return options_.host.hostname();
  }
  utsname u{};
  if (uname(&u) != 0) {
    return {};
  }
  return u.nodename;
}

host::CommandRunner& Server::Runner() const {
  return options_.host.runner != nullptr ? *options_.host.runner : host::DefaultRunner();
}

void Server::handleGetSystemSettings(Request&, Response& w) {
  std::string zone;
  auto shown = host::Output(Runner(), host::Command{.program = "timedatectl",
                                                    .args = {"show", "--property=Timezone", "--value"},
                                                    .output = host::Command::Output::kStdout,
                                                    .timeout = kToolTimeout});
  if (shown) {
    zone = core::TrimSpace(*shown);
  } else if (auto file = host::ReadFile(options_.host.timezone_file); file && file->has_value()) {
    zone = core::TrimSpace(**file);
  } else {
    zone = "UTC";
  }
  writeJSON(w, 200, SortedObject({{"hostname", HostName()}, {"timezone", zone}}));
}

void Server::handleSaveSystemSettings(Request& r, Response& w) {
  auto body = core::json::Decode<SystemSettingsBody>(r.body);
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  // Both values are checked before anything changes: a name the host would
  // refuse, or one that is no host name at all, never reaches the host tool
  // or the fallback file, and a zone must be one the zone database holds.
  const std::string name(core::TrimSpace(body->hostname));
  const std::string zone(core::TrimSpace(body->timezone));
  if (!body->hostname.empty() && !core::IsHostName(name)) {
    writeError(w, 400, core::Sprintf("invalid host name %q", body->hostname));
    return;
  }
  if (!body->timezone.empty()) {
    bool known = IsZoneName(zone);
    if (known) {
      auto file = host::ReadFile(options_.host.zoneinfo_dir + "/" + zone);
      known = file && file->has_value();
    }
    if (!known) {
      writeError(w, 400, core::Sprintf("unknown time zone %q", body->timezone));
      return;
    }
  }
  if (!name.empty()) {
    auto set = host::Capture(Runner(), host::Command{.program = "hostnamectl",
                                                     .args = {"set-hostname", "--", name},
                                                     .timeout = kToolTimeout});
    if (!set.ok()) {
      // Takes effect at the next boot; a failure of this write is not reported.
      (void)host::WriteFileAtomic(options_.host.hostname_file, name + "\n", 0644);
    }
  }
  if (!zone.empty()) {
    (void)host::Capture(Runner(), host::Command{.program = "timedatectl",
                                                .args = {"set-timezone", "--", zone},
                                                .timeout = kToolTimeout});
  }
  writeJSON(w, 200, SuccessBody({{"hostname", HostName()}, {"timezone", body->timezone}}));
}

}  // namespace quenzo::api
