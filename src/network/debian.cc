#include "network/debian.h"

#include <filesystem>
#include <system_error>

#include "core/strings.h"
#include "core/validate.h"
#include "host/settings_file.h"

namespace quenzo::network {
namespace {

constexpr std::string_view kRule = "# ====================================================";

// A name that may stand in a stanza: what the rename rules allow.
bool SafeName(std::string_view name) { return name.size() <= 15 && MatchesInterfaceNamePattern(name); }

// Comment text on one line: control characters become blanks.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

}  // namespace

std::string MainInterfacesText() {
  return "# The loopback network interface\n"
         "auto lo\n"
         "iface lo inet loopback\n"
         "\n"
         "# Include extra interface configurations managed by Quenzo / Norvane Router\n"
         "source /etc/network/interfaces.d/*\n";
}

bool IsDynamicOrVirtualInterface(std::string_view name) {
  const std::string n = core::ToLowerASCII(name);
  for (std::string_view p : {"eoip-", "wgx-", "wg", "zororov-", "ppp", "gre"}) {
    if (n.starts_with(p)) {
      return true;
    }
  }
  return false;
}

std::string FormatRFC1123(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

PersistenceManager::PersistenceManager(Manager& net) : PersistenceManager(net, Paths{}) {}

PersistenceManager::PersistenceManager(Manager& net, Paths paths, Clock clock)
    : net_(net), paths_(std::move(paths)), clock_(std::move(clock)) {}

std::string PersistenceManager::Header(std::string_view title) const {
  std::string h;
  h += kRule;
  h += "\n# ";
  h += title;
  h += "\n# Generated: ";
  h += clock_ ? clock_() : FormatRFC1123(std::time(nullptr));
  h += "\n# DO NOT EDIT MANUALLY - Managed via Router Web UI\n";
  h += kRule;
  h += "\n\n";
  return h;
}

core::Result<std::string> PersistenceManager::GenerateDebianConfig() {
  auto vlans = net_.ListVLANs();
  if (!vlans) {
    return core::Fail(vlans.error());
  }
  std::string out = Header("Norvane Router Appliance - VLANs Configuration");
  if (vlans->empty()) {
    out += "# No VLAN sub-interfaces configured.\n";
    return out;
  }
  for (const InterfaceInfo& v : *vlans) {
    // Only names that cannot change what ifupdown does reach the file.
    if (!SafeName(v.name)) {
      continue;
    }
    const bool parent_known = !v.parent_name.empty() && SafeName(v.parent_name);
    out += core::Sprintf("# --- VLAN ID %d (%s) ---\n", v.vlan_id, v.name);
    if (!v.description.empty()) {
      out += core::Sprintf("# Description: %s\n", OneLine(v.description));
    }
    if (!v.role.empty()) {
      out += core::Sprintf("# Role: %s\n", OneLine(v.role));
    }
    out += core::Sprintf("auto %s\n", v.name);
    std::vector<std::string> ipv4;
    for (const std::string& a : v.ipv4) {
      if (core::ParseCIDR(a)) {
        ipv4.push_back(a);
      }
    }
    if (!ipv4.empty()) {
      out += core::Sprintf("iface %s inet static\n", v.name);
      out += core::Sprintf("    address %s\n", ipv4[0]);
      if (parent_known) {
        out += core::Sprintf("    vlan-raw-device %s\n", v.parent_name);
      }
      if (v.mtu > 0 && v.mtu != 1500) {
        out += core::Sprintf("    mtu %d\n", v.mtu);
      }
      for (std::size_t i = 1; i < ipv4.size(); ++i) {
        out += core::Sprintf("    up ip addr add %s dev %s\n", ipv4[i], v.name);
        out += core::Sprintf("    down ip addr del %s dev %s\n", ipv4[i], v.name);
      }
    } else {
      out += core::Sprintf("iface %s inet manual\n", v.name);
      if (parent_known) {
        out += core::Sprintf("    vlan-raw-device %s\n", v.parent_name);
      }
    }
    out += "\n";
  }
  return out;
}

core::Result<std::string> PersistenceManager::GenerateInterfacesConfig() {
  const auto all = net_.Metadata().GetAllWithIPs();
  std::string out = Header("Norvane Router Appliance - Interface IP Configuration");
  if (all.empty()) {
    out += "# No persistent physical interface IPs configured.\n";
    return out;
  }
  for (const auto& [name, recorded] : all) {
    if (recorded.empty() || name.starts_with("vlan") || name.find('.') != std::string::npos ||
        IsDynamicOrVirtualInterface(name) || !SafeName(name)) {
      continue;
    }
    std::vector<std::string_view> addrs;
    for (const std::string& a : recorded) {
      if (core::ParseCIDR(a)) {
        addrs.push_back(a);
      }
    }
    if (addrs.empty()) {
      continue;
    }
    out += core::Sprintf("# --- Interface %s ---\n", name);
    out += core::Sprintf("auto %s\n", name);
    out += core::Sprintf("iface %s inet static\n", name);
    out += core::Sprintf("    address %s\n", addrs[0]);
    for (std::size_t i = 1; i < addrs.size(); ++i) {
      out += core::Sprintf("    up ip addr add %s dev %s || true\n", addrs[i], name);
      out += core::Sprintf("    down ip addr del %s dev %s || true\n", addrs[i], name);
    }
    out += "\n";
  }
  return out;
}

core::Result<void> PersistenceManager::EnsureSourceInclude() {
  return host::WriteFileAtomic(paths_.main_file, MainInterfacesText(), 0644);
}

core::Result<std::string> PersistenceManager::SaveDebianConfig() {
  auto vlans = GenerateDebianConfig();
  if (!vlans) {
    return vlans;
  }
  if (auto made = host::MakeFolder(paths_.dir, 0755); !made) {
    return core::Fail(core::Errorf("failed to create directory %s: %w", paths_.dir, made.error()));
  }
  const std::string vlan_path = VLANFilePath();
  if (auto r = host::WriteFileAtomic(vlan_path, *vlans, 0644); !r) {
    return core::Fail(core::Errorf("failed to write %s: %w", vlan_path, r.error()));
  }
  // The three files together make the boot configuration: a part that
  // cannot be written is the operation's error, naming the file.
  auto text = GenerateInterfacesConfig();
  if (!text) {
    return core::Fail(text.error());
  }
  const std::string interfaces_path = InterfacesFilePath();
  if (auto r = host::WriteFileAtomic(interfaces_path, *text, 0644); !r) {
    return core::Fail(core::Errorf("failed to write %s: %w", interfaces_path, r.error()));
  }
  if (auto r = EnsureSourceInclude(); !r) {
    return core::Fail(core::Errorf("failed to write %s: %w", paths_.main_file, r.error()));
  }
  return vlans;
}

}  // namespace quenzo::network
