// The VPN endpoints as free functions over the facade and the managers of
// this module; the VPN component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::vpn {

class IPSecManager;
class L2TPManager;
class Manager;
class PPPServerManager;
class PPPoEManager;
class PPTPManager;
class WireGuardManager;

// What the VPN handlers reach: the facade and the tunnel kinds of this
// module. The component that owns them keeps this bundle for as long as the
// handlers serve.
struct Endpoints {
  Manager* facade = nullptr;
  WireGuardManager* wireguard = nullptr;
  PPPServerManager* ppp_server = nullptr;
  IPSecManager* ipsec = nullptr;
  PPPoEManager* pppoe = nullptr;
  PPTPManager* pptp = nullptr;
  L2TPManager* l2tp = nullptr;
};

void handleOverallVPNStatus(Endpoints& m, api::Request& r, api::Response& w);

void handleListWireGuardInterfaces(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void handleSetWireGuardInterfaceState(Endpoints& m, api::Request& r, api::Response& w);
void handleStartWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void handleStopWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void handleListWireGuardPeers(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveWireGuardPeer(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteWireGuardPeer(Endpoints& m, api::Request& r, api::Response& w);
void handleSetWireGuardPeerState(Endpoints& m, api::Request& r, api::Response& w);
void handleWireGuardGenKeys(Endpoints& m, api::Request& r, api::Response& w);
void handleWireGuardCalcPubKey(Endpoints& m, api::Request& r, api::Response& w);
void handleGenerateWGClientConfig(Endpoints& m, api::Request& r, api::Response& w);

void handleListIPSec(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void handleSetIPSecState(Endpoints& m, api::Request& r, api::Response& w);
void handleInitiateIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void handleTerminateIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void handleListPPPProfiles(Endpoints& m, api::Request& r, api::Response& w);
void handleSavePPPProfile(Endpoints& m, api::Request& r, api::Response& w);
void handleDeletePPPProfile(Endpoints& m, api::Request& r, api::Response& w);
void handleListPPPSecrets(Endpoints& m, api::Request& r, api::Response& w);
void handleSavePPPSecret(Endpoints& m, api::Request& r, api::Response& w);
void handleSetPPPSecretState(Endpoints& m, api::Request& r, api::Response& w);
void handleDeletePPPSecret(Endpoints& m, api::Request& r, api::Response& w);
void handleListPPPSessions(Endpoints& m, api::Request& r, api::Response& w);
void handleDisconnectPPPSession(Endpoints& m, api::Request& r, api::Response& w);
void handleGetPPPoEServer(Endpoints& m, api::Request& r, api::Response& w);
void handleSetPPPoEServer(Endpoints& m, api::Request& r, api::Response& w);
void handleGetPPTPServer(Endpoints& m, api::Request& r, api::Response& w);
void handleSetPPTPServer(Endpoints& m, api::Request& r, api::Response& w);
void handleGetL2TPServer(Endpoints& m, api::Request& r, api::Response& w);
void handleSetL2TPServer(Endpoints& m, api::Request& r, api::Response& w);
void handleGetIPSecServer(Endpoints& m, api::Request& r, api::Response& w);
void handleSetIPSecServer(Endpoints& m, api::Request& r, api::Response& w);

void handleListPPPoE(Endpoints& m, api::Request& r, api::Response& w);
void handleSavePPPoE(Endpoints& m, api::Request& r, api::Response& w);
void handleDeletePPPoE(Endpoints& m, api::Request& r, api::Response& w);
void handleSetPPPoEState(Endpoints& m, api::Request& r, api::Response& w);
void handleConnectPPPoE(Endpoints& m, api::Request& r, api::Response& w);
void handleDisconnectPPPoE(Endpoints& m, api::Request& r, api::Response& w);
void handleListPPTP(Endpoints& m, api::Request& r, api::Response& w);
void handleSavePPTP(Endpoints& m, api::Request& r, api::Response& w);
void handleDeletePPTP(Endpoints& m, api::Request& r, api::Response& w);
void handleSetPPTPState(Endpoints& m, api::Request& r, api::Response& w);
void handleConnectPPTP(Endpoints& m, api::Request& r, api::Response& w);
void handleDisconnectPPTP(Endpoints& m, api::Request& r, api::Response& w);
void handleListL2TP(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveL2TP(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteL2TP(Endpoints& m, api::Request& r, api::Response& w);
void handleSetL2TPState(Endpoints& m, api::Request& r, api::Response& w);
void handleConnectL2TP(Endpoints& m, api::Request& r, api::Response& w);
void handleDisconnectL2TP(Endpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::vpn
