#include "vpn/members.h"

#include <cstdint>

#include "vpn/ipsec_manager.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/ppp_server_manager.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {

namespace {

// Where the area's own kinds stand in the overall status: EoIP (600) and
// ZoroROV (700) join between the site-to-site tunnels and the PPP server.
constexpr StatusPlace kPPPoEPlace{100};
constexpr StatusPlace kWireGuardPlace{200};
constexpr StatusPlace kPPTPPlace{300};
constexpr StatusPlace kL2TPPlace{400};
constexpr StatusPlace kIPSecPlace{500};
constexpr StatusPlace kPPPServerPlace{800};

KindStatus WireGuardStatus(const WireGuardCounts& c) {
  KindStatus s;
  s.keys["total_wireguard"] = c.interfaces;
  s.keys["active_wireguard"] = c.running;
  s.keys["total_wg_peers"] = c.peers;
  s.active = c.running;
  return s;
}

// The PPP server's keys of the overall status; its sessions count in the
// total (the dial-out clients' links are not among them, so each link counts
// once).
KindStatus PPPServerStatus(const PPPServerCounts& c) {
  KindStatus s;
  s.keys["total_ppp_sessions"] = c.sessions;
  s.keys["pppoe_server_running"] = c.pppoe_running;
  s.keys["pptp_server_running"] = c.pptp_running;
  s.keys["l2tp_server_running"] = c.l2tp_running;
  s.keys["ipsec_server_running"] = c.ipsec_running;
  s.active = c.sessions;
  return s;
}

}  // namespace

Manager::Member PPPoEMember(PPPoEManager& m) {
  return {"PPPoE", kPPPoEPlace, [&m] { return Manager::TotalAndActive("pppoe", m.Counts()); },
          [&m](std::string_view old_name, std::string_view new_name) { m.RenameInterface(old_name, new_name); }};
}

Manager::Member WireGuardMember(WireGuardManager& m) {
  return {"WireGuard", kWireGuardPlace, [&m] { return WireGuardStatus(m.Counts()); }, {}};
}

Manager::Member PPTPMember(PPTPManager& m) {
  return {"PPTP", kPPTPPlace, [&m] { return Manager::TotalAndActive("pptp", m.Counts()); }, {}};
}

Manager::Member L2TPMember(L2TPManager& m) {
  return {"L2TP", kL2TPPlace, [&m] { return Manager::TotalAndActive("l2tp", m.Counts()); }, {}};
}

Manager::Member IPSecMember(IPSecManager& m) {
  return {"IPSec",
          kIPSecPlace,
          [&m] {
            const IPSecStatus st = m.GetStatus();
            return Manager::TotalAndActive("ipsec",
                                           KindCounts{static_cast<std::int64_t>(st.connections.size()), st.active_sas});
          },
          {}};
}

Manager::Member PPPServerMember(PPPServerManager& m) {
  return {"PPPServer", kPPPServerPlace, [&m] { return PPPServerStatus(m.Counts()); }, {}};
}

}  // namespace quenzo::vpn
