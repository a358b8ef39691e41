/*
 * Builds the console banner as one string and leaves printing to the caller; the three listening
 * addresses pass through ShownAddress first.
 */
#include "daemon/banner.h"

#include "core/format.h"

namespace quenzo::daemon {

// Only a leading colon marks a missing host, so "[::]:8080" is returned unchanged.
std::string ShownAddress(const std::string& addr) { return addr.starts_with(':') ? "0.0.0.0" + addr : addr; }

std::string BannerText(const BannerInfo& info) {
  const std::string rule(56, '=');
  std::string out;
  out += rule + "\n";
  out += "            \xE2\x9A\xA1 Quenzo Appliance Controller \xE2\x9A\xA1           \n";
  out += rule + "\n";
  out += core::Sprintf(" Web UI & API        : http://%s\n", ShownAddress(info.http_addr));
  out += core::Sprintf(" CLI Telnet Service  : %s (quenzo-cli / telnet)\n", ShownAddress(info.telnet_addr));
  out += core::Sprintf(" CLI SSH Service     : %s (ssh admin@<router-ip> -p 2222)\n", ShownAddress(info.ssh_addr));
  out += core::Sprintf(" Metadata Storage    : %s\n", info.meta_path);
  out += core::Sprintf(" Debian Config Path  : %s\n", "/etc/network/interfaces.d/vlans.cfg");
  if (info.links) {
    // An empty list still prints "0 interfaces"; only an absent one drops the section.
    out += core::Sprintf(" Discovered Links    : %d interfaces\n", info.links->size());
    for (const auto& link : *info.links) {
      // Names shorter than ten characters are padded so the types line up; longer ones are not
      // cut.
      out += core::Sprintf("   - %-10s (%s) [%s] MTU:%d\n", link.name, link.type, link.admin_state, link.mtu);
    }
  }
  out += rule + "\n";
  out += " Quenzo Appliance ready. Press Ctrl+C to terminate.\n";
  return out;
}

}  // namespace quenzo::daemon
