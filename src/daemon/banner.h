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

}  // namespace quenzo::daemon
