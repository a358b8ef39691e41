#include "vrrp/config.h"

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"

namespace quenzo::vrrp {
namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  }
  if (i + n > s.size()) {
    return 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (!Continuation(static_cast<unsigned char>(s[i + k]))) {
      return 1;
    }
  }
  return n;
}

bool KeepChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A VIP: an IPv4 address, optionally "/" and a prefix length 0-32.
core::Result<void> CheckVIP(const std::string& vip) {
  const std::string_view v = core::TrimSpace(vip);
  const std::size_t slash = v.find('/');
  auto ip = core::ParseIP(core::TrimSpace(v.substr(0, slash)));
  if (!ip) {
    return core::Fail(core::Invalid("virtual_ips: invalid virtual IP address: %s", vip));
  }
  if (!ip->Is4()) {
    return core::Fail(
        core::Invalid("virtual_ips: invalid virtual IP address: %s: only IPv4 addresses are supported", vip));
  }
  if (slash != std::string_view::npos) {
    const std::string_view bits = v.substr(slash + 1);
    bool ok = !bits.empty() && bits.size() <= 2;
    int n = 0;
    for (std::size_t i = 0; ok && i < bits.size(); ++i) {
      ok = bits[i] >= '0' && bits[i] <= '9';
      n = n * 10 + (bits[i] - '0');
    }
    if (!ok || n > 32 || v.substr(0, slash) != core::TrimSpace(v.substr(0, slash))) {
      return core::Fail(core::Invalid("virtual_ips: invalid virtual IP address: %s", vip));
    }
  }
  return {};
}

// The password becomes one word of keepalived.conf: no white space or
// control characters, no braces or quotes (which would end or open a block),
// and no leading comment character.
core::Result<void> CheckPassword(std::string_view password) {
  for (char c : password) {
    if (core::IsSpaceASCII(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '{' || c == '}' ||
        c == '"') {
      return core::Fail(
          core::Invalid("invalid auth_password: white space, control characters, braces and quotes are not allowed"));
    }
  }
  if (!password.empty() && (password.front() == '#' || password.front() == '!')) {
    return core::Fail(core::Invalid("invalid auth_password: it must not begin with '#' or '!'"));
  }
  return {};
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = SequenceLength(name, i);
    out.push_back(n == 1 && KeepChar(name[i]) ? name[i] : '_');
    i += n;
  }
  return out.empty() ? "vrrp1" : out;
}

std::string VirtualMAC(int vrid) { return core::Sprintf("00:00:5E:00:01:%02X", vrid & 0xff); }

core::Result<void> Normalize(VRRPInstance& inst) {
  if (inst.name.empty() || inst.interface.empty()) {
    return core::Fail(core::Invalid("name and interface are required"));
  }
  if (inst.vrid < 1 || inst.vrid > 255) {
    return core::Fail(core::Invalid("VRID must be between 1 and 255"));
  }
  if (inst.priority < 1 || inst.priority > 255) {
    inst.priority = 100;
  }
  if (inst.interval <= 0) {
    inst.interval = 1;
  }
  if (inst.version != 2 && inst.version != 3) {
    inst.version = 3;
  }
  // The advertisement carries the interval in 8 bits of seconds (version 2)
  // or 12 bits of centiseconds (version 3): keepalived ignores a longer one,
  // and the instance would run on another interval than the one stored.
  if (const int most = inst.version == 2 ? 255 : 40; inst.interval > most) {
    return core::Fail(core::Invalid("invalid interval %d: at most %d seconds for VRRP version %d", inst.interval, most,
                                    inst.version));
  }
  if (inst.virtual_ips.empty()) {
    return core::Fail(core::Invalid("at least one Virtual IP (VIP) is required"));
  }
  for (const std::string& vip : inst.virtual_ips) {
    if (auto c = CheckVIP(vip); !c) {
      return c;
    }
  }
  // Every value stays one word, or one comment line, of keepalived.conf.
  if (auto c = core::CheckNoControlChars("name", inst.name); !c) {
    return c;
  }
  if (auto c = core::CheckInterfaceName(inst.interface); !c) {
    return c;
  }
  if (auto c = CheckPassword(inst.auth_password); !c) {
    return c;
  }
  if (inst.id.empty()) {
    inst.id = "vrrp-" + SanitizeName(inst.name);
  }
  return {};
}

std::string RenderKeepalivedConf(const std::vector<VRRPInstance>& instances, std::string_view notify_script) {
  std::string out =
      "# ==================================================================\n"
      "# Enterprise VRRP (Virtual Router Redundancy Protocol) Configuration\n"
      "# Managed by Quenzo Network Appliance Controller. DO NOT EDIT DIRECTLY.\n"
      "# ==================================================================\n"
      "\n"
      "global_defs {\n"
      "    router_id norvane-router\n"
      "    vrrp_version 3\n"
      "    script_user root\n"
      "    enable_script_security\n"
      "}\n"
      "\n";
  for (const VRRPInstance& inst : instances) {
    if (inst.disabled) {
      continue;
    }
    const std::string name = SanitizeName(inst.name);
    out += core::Sprintf("# --- VRRP Instance: %s on %s (VRID: %d) ---\n", inst.name, inst.interface, inst.vrid);
    out += core::Sprintf("vrrp_instance %s {\n", name);
    out += "    state BACKUP\n";
    out += core::Sprintf("    interface %s\n", inst.interface);
    out += core::Sprintf("    virtual_router_id %d\n", inst.vrid);
    out += core::Sprintf("    priority %d\n", inst.priority);
    out += core::Sprintf("    advert_int %d\n", inst.interval);
    out += inst.preempt ? "    preempt\n" : "    nopreempt\n";
    if (inst.version == 2) {
      out += "    version 2\n";
    }
    if (inst.auth_type == "pass" && !inst.auth_password.empty()) {
      out += "    authentication {\n";
      out += "        auth_type PASS\n";
      out += core::Sprintf("        auth_pass %s\n", inst.auth_password);
      out += "    }\n";
    }
    out += "    virtual_ipaddress {\n";
    for (const std::string& raw : inst.virtual_ips) {
      const std::string_view vip = core::TrimSpace(raw);
      if (vip.empty()) {
        continue;
      }
      if (vip.find('/') == std::string_view::npos) {
        out += core::Sprintf("        %s/32 dev %s\n", vip, inst.interface);
      } else {
        out += core::Sprintf("        %s dev %s\n", vip, inst.interface);
      }
    }
    out += "    }\n";
    out += core::Sprintf("    notify_master \"%s MASTER %s\"\n", notify_script, name);
    out += core::Sprintf("    notify_backup \"%s BACKUP %s\"\n", notify_script, name);
    out += core::Sprintf("    notify_fault  \"%s FAULT %s\"\n", notify_script, name);
    out += core::Sprintf("    notify_stop   \"%s STOP %s\"\n", notify_script, name);
    out += "}\n\n";
  }
  return out;
}

StateFile ParseStateFile(std::string_view content) {
  StateFile out;
  const std::vector<std::string_view> words = core::SplitFields(content);
  if (!words.empty()) {
    out.state = std::string(words[0]);
  }
  if (words.size() > 1) {
    if (auto t = core::Time::ParseRFC3339(words[1])) {
      out.time = *t;
    }
  }
  return out;
}

}  // namespace quenzo::vrrp
