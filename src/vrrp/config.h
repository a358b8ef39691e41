// VRRP without state: instance names, the checks and defaults of a saved
// instance, the keepalived configuration text, the notify script and the
// state files it writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "vrrp/records.h"

namespace quenzo::vrrp {

inline constexpr const char* kNotifyScriptPath = "/usr/local/bin/vrrp-notify.sh";
inline constexpr const char* kStateDir = "/run/norvane-router/vrrp";

// The script keepalived runs on every state change, with the state word and
// the sanitized instance name: it records "STATE TIME" in the state folder.
inline constexpr std::string_view kNotifyScript =
    "#!/bin/bash\n"
    "STATE=\"$1\"\n"
    "NAME=\"$2\"\n"
    "mkdir -p /run/norvane-router/vrrp\n"
    "echo \"$STATE $(date -Iseconds)\" > \"/run/norvane-router/vrrp/${NAME}.state\"\n";

// Every character (code point) that is not an ASCII letter, digit or '_'
// becomes one '_'; "" becomes "vrrp1".
std::string SanitizeName(std::string_view name);

// "00:00:5E:00:01:" and the VRID as two upper-case hexadecimal digits.
std::string VirtualMAC(int vrid);

// Checks an instance to be saved and fills the defaults (priority 100,
// interval 1, version 3, id "vrrp-" + the sanitized name). Errors: "name and
// interface are required", "invalid interface name %q", "VRID must be
// between 1 and 255", "at least one Virtual IP (VIP) is required", "invalid
// virtual IP address: %s", and refusals of texts that would not stay one
// word or one line of keepalived.conf.
core::Result<void> Normalize(VRRPInstance& inst);

// The whole keepalived.conf for the enabled instances, in the order given.
std::string RenderKeepalivedConf(const std::vector<VRRPInstance>& instances, std::string_view notify_script);

// A state file: the state word and, when it parses, the RFC 3339 time.
struct StateFile {
  std::string state;
  core::Time time;
};
StateFile ParseStateFile(std::string_view content);

}  // namespace quenzo::vrrp
