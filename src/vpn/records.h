// The records of the VPN area: the overall status of the facade
// (vpn/manager.h), counted from every tunnel kind that joined it.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace quenzo::vpn {

// Counts of one tunnel kind: how many are configured and how many run.
struct KindCounts {
  std::int64_t total = 0;
  std::int64_t active = 0;
};

// The WireGuard member's counts: interfaces, running interfaces, and every
// stored peer (disabled ones included).
struct WireGuardCounts {
  std::int64_t interfaces = 0;
  std::int64_t running = 0;
  std::int64_t peers = 0;
};

// The ZoroROV member's summary: tunnels, running tunnels, the bytes its
// compression saved and its average ratio as display text.
struct ZoroROVCounts {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::uint64_t saved_bytes = 0;
  std::string ratio{};
};

// The PPP server member: live PPP sessions and whether each access server runs.
struct PPPServerCounts {
  std::int64_t sessions = 0;
  bool pppoe_running = false;
  bool pptp_running = false;
  bool l2tp_running = false;
  bool ipsec_running = false;
};

struct OverallVPNStatus {
  std::int64_t total_pppoe = 0;
  std::int64_t active_pppoe = 0;
  std::int64_t total_wireguard = 0;
  std::int64_t active_wireguard = 0;
  std::int64_t total_wg_peers = 0;
  std::int64_t total_pptp = 0;
  std::int64_t active_pptp = 0;
  std::int64_t total_l2tp = 0;
  std::int64_t active_l2tp = 0;
  std::int64_t total_ipsec = 0;
  std::int64_t active_ipsec = 0;
  std::int64_t total_eoip = 0;
  std::int64_t active_eoip = 0;
  std::int64_t total_zororov = 0;
  std::int64_t active_zororov = 0;
  std::uint64_t zororov_saved_bytes = 0;
  std::string zororov_ratio{};
  std::int64_t total_ppp_sessions = 0;
  bool pppoe_server_running = false;
  bool pptp_server_running = false;
  bool l2tp_server_running = false;
  bool ipsec_server_running = false;
  // Every active tunnel of every kind plus the PPP sessions.
  std::int64_t total_active_tunnels = 0;

  friend bool operator==(const OverallVPNStatus&, const OverallVPNStatus&) = default;
};
QUENZO_JSON_FIELDS(OverallVPNStatus, F("total_pppoe", &OverallVPNStatus::total_pppoe),
                   F("active_pppoe", &OverallVPNStatus::active_pppoe),
                   F("total_wireguard", &OverallVPNStatus::total_wireguard),
                   F("active_wireguard", &OverallVPNStatus::active_wireguard),
                   F("total_wg_peers", &OverallVPNStatus::total_wg_peers),
                   F("total_pptp", &OverallVPNStatus::total_pptp), F("active_pptp", &OverallVPNStatus::active_pptp),
                   F("total_l2tp", &OverallVPNStatus::total_l2tp), F("active_l2tp", &OverallVPNStatus::active_l2tp),
                   F("total_ipsec", &OverallVPNStatus::total_ipsec), F("active_ipsec", &OverallVPNStatus::active_ipsec),
                   F("total_eoip", &OverallVPNStatus::total_eoip), F("active_eoip", &OverallVPNStatus::active_eoip),
                   F("total_zororov", &OverallVPNStatus::total_zororov),
                   F("active_zororov", &OverallVPNStatus::active_zororov),
                   F("zororov_saved_bytes", &OverallVPNStatus::zororov_saved_bytes),
                   F("zororov_ratio", &OverallVPNStatus::zororov_ratio),
                   F("total_ppp_sessions", &OverallVPNStatus::total_ppp_sessions),
                   F("pppoe_server_running", &OverallVPNStatus::pppoe_server_running),
                   F("pptp_server_running", &OverallVPNStatus::pptp_server_running),
                   F("l2tp_server_running", &OverallVPNStatus::l2tp_server_running),
                   F("ipsec_server_running", &OverallVPNStatus::ipsec_server_running),
                   F("total_active_tunnels", &OverallVPNStatus::total_active_tunnels));

}  // namespace quenzo::vpn
