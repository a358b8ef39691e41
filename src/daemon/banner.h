// The console banner printed once the daemon is ready.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenzo::daemon {

struct BannerLink {
  std::string name;
  std::string type;
  std::string admin_state;
  int mtu = 0;
};

struct BannerInfo {
  std::string http_addr;
  std::string telnet_addr;
  std::string ssh_addr;
  std::string meta_path;
  // Absent when the interfaces could not be listed: the links part is left out.
  std::optional<std::vector<BannerLink>> links;
};

std::string BannerText(const BannerInfo& info);

// A listening address as shown: ":8080" listens on every address and is
// shown as 0.0.0.0:8080; an address with a host is shown as given.
std::string ShownAddress(const std::string& addr);

}  // namespace quenzo::daemon
