// The VPN endpoints. Errors are {"error": true, "message": text}; successes
// the record, the list or {"success": true, ...}. The handlers of each kind
// live in their own file (wireguard_api.cc, ppp_server_api.cc); this one
// holds the overall status and binds them all.
#include "vpn/api_handlers.h"

#include "api/answer.h"
#include "vpn/manager.h"

namespace quenzo::vpn {

// The request has no name because nothing in it is used: the answer depends on the facade alone.
// The facade is followed without a null check, and Endpoints starts with it null, so it must be
// set before this route is served.
void HandleOverallVPNStatus(Endpoints& m, api::Request&, api::Response& w) {
  // There is no error branch here: whatever the facade reports is written with status 200.
  api::WriteJSON(w, 200, m.facade->GetOverallStatus());
}

// The table holds no managers: each handler is given its Endpoints when it is called, so the same
// rows serve whichever bundle the caller binds. A new endpoint needs its handler declared in the
// header and a row here; a declaration alone adds no route to this table.
std::span<const api::RouteRow<Endpoints>> Routes() {
  // The array is static because the span returned below only points at it; an automatic array
  // would be gone once the function returned. Each row's text holds the method and the path
  // pattern, so one path can appear with several methods, as GET and POST do for the WireGuard
  // interfaces. HandleDeleteWireGuardPeer is the one handler with several rows: a POST to
  // peers/delete, a DELETE on peers, and a DELETE with the interface and key in the path. In that
  // last pattern the key comes at the end, and a WireGuard key in base64 may itself contain a
  // slash.
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"GET /api/vpn/status", HandleOverallVPNStatus},
      {"GET /api/vpn/wireguard/interfaces", HandleListWireGuardInterfaces},
      {"POST /api/vpn/wireguard/interfaces", HandleSaveWireGuardInterface},
      {"DELETE /api/vpn/wireguard/interfaces/{name}", HandleDeleteWireGuardInterface},
      {"POST /api/vpn/wireguard/interfaces/{name}/state", HandleSetWireGuardInterfaceState},
      {"POST /api/vpn/wireguard/interfaces/{name}/start", HandleStartWireGuardInterface},
      {"POST /api/vpn/wireguard/interfaces/{name}/stop", HandleStopWireGuardInterface},
      {"GET /api/vpn/wireguard/peers", HandleListWireGuardPeers},
      {"POST /api/vpn/wireguard/peers", HandleSaveWireGuardPeer},
      {"POST /api/vpn/wireguard/peers/delete", HandleDeleteWireGuardPeer},
      {"DELETE /api/vpn/wireguard/peers", HandleDeleteWireGuardPeer},
      {"DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}", HandleDeleteWireGuardPeer},
      {"POST /api/vpn/wireguard/peers/state", HandleSetWireGuardPeerState},
      {"POST /api/vpn/wireguard/genkeys", HandleWireGuardGenKeys},
      {"POST /api/vpn/wireguard/calc-pubkey", HandleWireGuardCalcPubKey},
      {"POST /api/vpn/wireguard/client-config", HandleGenerateWGClientConfig},
      {"GET /api/vpn/ipsec/tunnels", HandleListIPSec},
      {"POST /api/vpn/ipsec/tunnels", HandleSaveIPSecTunnel},
      {"DELETE /api/vpn/ipsec/tunnels/{name}", HandleDeleteIPSecTunnel},
      {"POST /api/vpn/ipsec/tunnels/{name}/state", HandleSetIPSecState},
      {"POST /api/vpn/ipsec/tunnels/{name}/start", HandleInitiateIPSecTunnel},
      {"POST /api/vpn/ipsec/tunnels/{name}/stop", HandleTerminateIPSecTunnel},
      {"GET /api/vpn/ppp/profiles", HandleListPPPProfiles},
      {"POST /api/vpn/ppp/profiles", HandleSavePPPProfile},
      {"DELETE /api/vpn/ppp/profiles/{name}", HandleDeletePPPProfile},
      {"GET /api/vpn/ppp/secrets", HandleListPPPSecrets},
      {"POST /api/vpn/ppp/secrets", HandleSavePPPSecret},
      {"POST /api/vpn/ppp/secrets/{id}/state", HandleSetPPPSecretState},
      {"DELETE /api/vpn/ppp/secrets/{id}", HandleDeletePPPSecret},
      {"GET /api/vpn/ppp/active", HandleListPPPSessions},
      {"DELETE /api/vpn/ppp/active/{iface}", HandleDisconnectPPPSession},
      {"GET /api/vpn/servers/pppoe", HandleGetPPPoEServer},
      {"POST /api/vpn/servers/pppoe", HandleSetPPPoEServer},
      {"GET /api/vpn/servers/pptp", HandleGetPPTPServer},
      {"POST /api/vpn/servers/pptp", HandleSetPPTPServer},
      {"GET /api/vpn/servers/l2tp", HandleGetL2TPServer},
      {"POST /api/vpn/servers/l2tp", HandleSetL2TPServer},
      {"GET /api/vpn/servers/ipsec", HandleGetIPSecServer},
      {"POST /api/vpn/servers/ipsec", HandleSetIPSecServer},
      {"GET /api/vpn/pppoe/clients", HandleListPPPoE},
      {"POST /api/vpn/pppoe/clients", HandleSavePPPoE},
      {"DELETE /api/vpn/pppoe/clients/{name}", HandleDeletePPPoE},
      {"POST /api/vpn/pppoe/clients/{name}/state", HandleSetPPPoEState},
      {"POST /api/vpn/pppoe/clients/{name}/connect", HandleConnectPPPoE},
      {"POST /api/vpn/pppoe/clients/{name}/disconnect", HandleDisconnectPPPoE},
      {"GET /api/vpn/pptp/clients", HandleListPPTP},
      {"POST /api/vpn/pptp/clients", HandleSavePPTP},
      {"DELETE /api/vpn/pptp/clients/{name}", HandleDeletePPTP},
      {"POST /api/vpn/pptp/clients/{name}/state", HandleSetPPTPState},
      {"POST /api/vpn/pptp/clients/{name}/connect", HandleConnectPPTP},
      {"POST /api/vpn/pptp/clients/{name}/disconnect", HandleDisconnectPPTP},
      {"GET /api/vpn/l2tp/clients", HandleListL2TP},
      {"POST /api/vpn/l2tp/clients", HandleSaveL2TP},
      {"DELETE /api/vpn/l2tp/clients/{name}", HandleDeleteL2TP},
      {"POST /api/vpn/l2tp/clients/{name}/state", HandleSetL2TPState},
      {"POST /api/vpn/l2tp/clients/{name}/connect", HandleConnectL2TP},
      {"POST /api/vpn/l2tp/clients/{name}/disconnect", HandleDisconnectL2TP},
  };
  // The span takes its length from the array's type, so a row added or removed needs no count
  // changed. It stays valid for the life of the program, and callers may keep it without copying
  // the rows.
  return kRoutes;
}

}  // namespace quenzo::vpn
