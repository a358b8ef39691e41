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

core::Result<void> BindRoutes(api::Binder& binder, Endpoints& m) {
  static constexpr api::Binder::Row<Endpoints> kRows[] = {
      {"handleOverallVPNStatus", handleOverallVPNStatus},
      {"handleListWireGuardInterfaces", handleListWireGuardInterfaces},
      {"handleSaveWireGuardInterface", handleSaveWireGuardInterface},
      {"handleDeleteWireGuardInterface", handleDeleteWireGuardInterface},
      {"handleSetWireGuardInterfaceState", handleSetWireGuardInterfaceState},
      {"handleStartWireGuardInterface", handleStartWireGuardInterface},
      {"handleStopWireGuardInterface", handleStopWireGuardInterface},
      {"handleListWireGuardPeers", handleListWireGuardPeers},
      {"handleSaveWireGuardPeer", handleSaveWireGuardPeer},
      {"handleDeleteWireGuardPeer", handleDeleteWireGuardPeer},
      {"handleSetWireGuardPeerState", handleSetWireGuardPeerState},
      {"handleWireGuardGenKeys", handleWireGuardGenKeys},
      {"handleWireGuardCalcPubKey", handleWireGuardCalcPubKey},
      {"handleGenerateWGClientConfig", handleGenerateWGClientConfig},
      {"handleListIPSec", handleListIPSec},
      {"handleSaveIPSecTunnel", handleSaveIPSecTunnel},
      {"handleDeleteIPSecTunnel", handleDeleteIPSecTunnel},
      {"handleSetIPSecState", handleSetIPSecState},
      {"handleInitiateIPSecTunnel", handleInitiateIPSecTunnel},
      {"handleTerminateIPSecTunnel", handleTerminateIPSecTunnel},
      {"handleListPPPProfiles", handleListPPPProfiles},
      {"handleSavePPPProfile", handleSavePPPProfile},
      {"handleDeletePPPProfile", handleDeletePPPProfile},
      {"handleListPPPSecrets", handleListPPPSecrets},
      {"handleSavePPPSecret", handleSavePPPSecret},
      {"handleSetPPPSecretState", handleSetPPPSecretState},
      {"handleDeletePPPSecret", handleDeletePPPSecret},
      {"handleListPPPSessions", handleListPPPSessions},
      {"handleDisconnectPPPSession", handleDisconnectPPPSession},
      {"handleGetPPPoEServer", handleGetPPPoEServer},
      {"handleSetPPPoEServer", handleSetPPPoEServer},
      {"handleGetPPTPServer", handleGetPPTPServer},
      {"handleSetPPTPServer", handleSetPPTPServer},
      {"handleGetL2TPServer", handleGetL2TPServer},
      {"handleSetL2TPServer", handleSetL2TPServer},
      {"handleGetIPSecServer", handleGetIPSecServer},
      {"handleSetIPSecServer", handleSetIPSecServer},
      {"handleListPPPoE", handleListPPPoE},
      {"handleSavePPPoE", handleSavePPPoE},
      {"handleDeletePPPoE", handleDeletePPPoE},
      {"handleSetPPPoEState", handleSetPPPoEState},
      {"handleConnectPPPoE", handleConnectPPPoE},
      {"handleDisconnectPPPoE", handleDisconnectPPPoE},
      {"handleListPPTP", handleListPPTP},
      {"handleSavePPTP", handleSavePPTP},
      {"handleDeletePPTP", handleDeletePPTP},
      {"handleSetPPTPState", handleSetPPTPState},
      {"handleConnectPPTP", handleConnectPPTP},
      {"handleDisconnectPPTP", handleDisconnectPPTP},
      {"handleListL2TP", handleListL2TP},
      {"handleSaveL2TP", handleSaveL2TP},
      {"handleDeleteL2TP", handleDeleteL2TP},
      {"handleSetL2TPState", handleSetL2TPState},
      {"handleConnectL2TP", handleConnectL2TP},
      {"handleDisconnectL2TP", handleDisconnectL2TP},
  };
  return binder.BindAll<Endpoints>(m, kRows);
}

}  // namespace quenzo::vpn
