// The VPN endpoints. Errors are {"error": true, "message": text}; successes
// the record, the list or {"success": true, ...}. The handlers of each kind
// live in their own file (wireguard_api.cc, ppp_server_api.cc); this one
// holds the overall status and binds them all.
#include "vpn/api_handlers.h"

#include "api/answer.h"
#include "vpn/manager.h"

namespace quenzo::vpn {

void handleOverallVPNStatus(Endpoints& m, api::Request&, api::Response& w) {
  api::writeJSON(w, 200, m.facade->GetOverallStatus());
}

std::span<const api::RouteRow<Endpoints>> Routes() {
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"GET /api/vpn/status", handleOverallVPNStatus},
      {"GET /api/vpn/wireguard/interfaces", handleListWireGuardInterfaces},
      {"POST /api/vpn/wireguard/interfaces", handleSaveWireGuardInterface},
      {"DELETE /api/vpn/wireguard/interfaces/{name}", handleDeleteWireGuardInterface},
      {"POST /api/vpn/wireguard/interfaces/{name}/state", handleSetWireGuardInterfaceState},
      {"POST /api/vpn/wireguard/interfaces/{name}/start", handleStartWireGuardInterface},
      {"POST /api/vpn/wireguard/interfaces/{name}/stop", handleStopWireGuardInterface},
      {"GET /api/vpn/wireguard/peers", handleListWireGuardPeers},
      {"POST /api/vpn/wireguard/peers", handleSaveWireGuardPeer},
      {"POST /api/vpn/wireguard/peers/delete", handleDeleteWireGuardPeer},
      {"DELETE /api/vpn/wireguard/peers", handleDeleteWireGuardPeer},
      {"DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}", handleDeleteWireGuardPeer},
      {"POST /api/vpn/wireguard/peers/state", handleSetWireGuardPeerState},
      {"POST /api/vpn/wireguard/genkeys", handleWireGuardGenKeys},
      {"POST /api/vpn/wireguard/calc-pubkey", handleWireGuardCalcPubKey},
      {"POST /api/vpn/wireguard/client-config", handleGenerateWGClientConfig},
      {"GET /api/vpn/ipsec/tunnels", handleListIPSec},
      {"POST /api/vpn/ipsec/tunnels", handleSaveIPSecTunnel},
      {"DELETE /api/vpn/ipsec/tunnels/{name}", handleDeleteIPSecTunnel},
      {"POST /api/vpn/ipsec/tunnels/{name}/state", handleSetIPSecState},
      {"POST /api/vpn/ipsec/tunnels/{name}/start", handleInitiateIPSecTunnel},
      {"POST /api/vpn/ipsec/tunnels/{name}/stop", handleTerminateIPSecTunnel},
      {"GET /api/vpn/ppp/profiles", handleListPPPProfiles},
      {"POST /api/vpn/ppp/profiles", handleSavePPPProfile},
      {"DELETE /api/vpn/ppp/profiles/{name}", handleDeletePPPProfile},
      {"GET /api/vpn/ppp/secrets", handleListPPPSecrets},
      {"POST /api/vpn/ppp/secrets", handleSavePPPSecret},
      {"POST /api/vpn/ppp/secrets/{id}/state", handleSetPPPSecretState},
      {"DELETE /api/vpn/ppp/secrets/{id}", handleDeletePPPSecret},
      {"GET /api/vpn/ppp/active", handleListPPPSessions},
      {"DELETE /api/vpn/ppp/active/{iface}", handleDisconnectPPPSession},
      {"GET /api/vpn/servers/pppoe", handleGetPPPoEServer},
      {"POST /api/vpn/servers/pppoe", handleSetPPPoEServer},
      {"GET /api/vpn/servers/pptp", handleGetPPTPServer},
      {"POST /api/vpn/servers/pptp", handleSetPPTPServer},
      {"GET /api/vpn/servers/l2tp", handleGetL2TPServer},
      {"POST /api/vpn/servers/l2tp", handleSetL2TPServer},
      {"GET /api/vpn/servers/ipsec", handleGetIPSecServer},
      {"POST /api/vpn/servers/ipsec", handleSetIPSecServer},
      {"GET /api/vpn/pppoe/clients", handleListPPPoE},
      {"POST /api/vpn/pppoe/clients", handleSavePPPoE},
      {"DELETE /api/vpn/pppoe/clients/{name}", handleDeletePPPoE},
      {"POST /api/vpn/pppoe/clients/{name}/state", handleSetPPPoEState},
      {"POST /api/vpn/pppoe/clients/{name}/connect", handleConnectPPPoE},
      {"POST /api/vpn/pppoe/clients/{name}/disconnect", handleDisconnectPPPoE},
      {"GET /api/vpn/pptp/clients", handleListPPTP},
      {"POST /api/vpn/pptp/clients", handleSavePPTP},
      {"DELETE /api/vpn/pptp/clients/{name}", handleDeletePPTP},
      {"POST /api/vpn/pptp/clients/{name}/state", handleSetPPTPState},
      {"POST /api/vpn/pptp/clients/{name}/connect", handleConnectPPTP},
      {"POST /api/vpn/pptp/clients/{name}/disconnect", handleDisconnectPPTP},
      {"GET /api/vpn/l2tp/clients", handleListL2TP},
      {"POST /api/vpn/l2tp/clients", handleSaveL2TP},
      {"DELETE /api/vpn/l2tp/clients/{name}", handleDeleteL2TP},
      {"POST /api/vpn/l2tp/clients/{name}/state", handleSetL2TPState},
      {"POST /api/vpn/l2tp/clients/{name}/connect", handleConnectL2TP},
      {"POST /api/vpn/l2tp/clients/{name}/disconnect", handleDisconnectL2TP},
  };
  return kRoutes;
}

}  // namespace quenzo::vpn
