// What the PPP clients' sources share: the helpers of
// vpn/ppp_client_manager_impl.h. PPPClientManager<R> is compiled for each
// client kind in its own source (ppp_client_pppoe.cc, ppp_client_pptp.cc,
// ppp_client_l2tp.cc), the settings files' code in ppp_client_stores.cc.
#include "vpn/ppp_client_manager_impl.h"

namespace quenzo::vpn::ppp_client {

fs::path Or(const fs::path& p, const char* fallback) { return p.empty() ? fs::path(fallback) : p; }

// The link name pppd added to its pid file, once its link is up.
std::string LinkOfPidFile(const fs::path& pid_file) {
  auto text = host::ReadFile(pid_file);
  if (!text || !text->has_value()) {
    return {};
  }
  std::string_view t = **text;
  const std::size_t nl = t.find('\n');
  if (nl == std::string_view::npos) {
    return {};
  }
  t = t.substr(nl + 1);
  return std::string(core::TrimSpace(t.substr(0, t.find('\n'))));
}

}  // namespace quenzo::vpn::ppp_client
