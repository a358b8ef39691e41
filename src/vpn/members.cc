#include "vpn/members.h"

#include <cstdint>

#include "vpn/ipsec_manager.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/ppp_server_manager.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {

namespace {

void WriteWireGuard(const WireGuardCounts& c, OverallVPNStatus& st) {
  st.total_wireguard = c.interfaces;
  st.active_wireguard = c.running;
  st.total_wg_peers = c.peers;
  st.total_active_tunnels += c.running;
}

// The PPP server's keys of the overall status; its sessions count in the
// total (the dial-out clients' links are not among them, so each link counts
// once).
void WritePPPServer(const PPPServerCounts& c, OverallVPNStatus& st) {
  st.total_ppp_sessions = c.sessions;
  st.pppoe_server_running = c.pppoe_running;
  st.pptp_server_running = c.pptp_running;
  st.l2tp_server_running = c.l2tp_running;
  st.ipsec_server_running = c.ipsec_running;
  st.total_active_tunnels += c.sessions;
}

using S = OverallVPNStatus;

}  // namespace

Manager::Member PPPoEMember(PPPoEManager& m) {
  return Manager::Counting<KindCounts>(
      "PPPoE", [&m] { return m.Counts(); }, Manager::WriteKind<&S::total_pppoe, &S::active_pppoe>,
      [&m](std::string_view old_name, std::string_view new_name) { m.RenameInterface(old_name, new_name); });
}

Manager::Member WireGuardMember(WireGuardManager& m) {
  return Manager::Counting<WireGuardCounts>(
      "WireGuard", [&m] { return m.Counts(); }, WriteWireGuard);
}

Manager::Member PPTPMember(PPTPManager& m) {
  return Manager::Counting<KindCounts>(
      "PPTP", [&m] { return m.Counts(); }, Manager::WriteKind<&S::total_pptp, &S::active_pptp>);
}

Manager::Member L2TPMember(L2TPManager& m) {
  return Manager::Counting<KindCounts>(
      "L2TP", [&m] { return m.Counts(); }, Manager::WriteKind<&S::total_l2tp, &S::active_l2tp>);
}

Manager::Member IPSecMember(IPSecManager& m) {
  return Manager::Counting<KindCounts>(
      "IPSec",
      [&m] {
        const IPSecStatus st = m.GetStatus();
        return KindCounts{static_cast<std::int64_t>(st.connections.size()), st.active_sas};
      },
      Manager::WriteKind<&S::total_ipsec, &S::active_ipsec>);
}

Manager::Member PPPServerMember(PPPServerManager& m) {
  return Manager::Counting<PPPServerCounts>(
      "PPPServer", [&m] { return m.Counts(); }, WritePPPServer);
}

}  // namespace quenzo::vpn
