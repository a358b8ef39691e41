// The VPN endpoints as free functions over the facade and the managers of
// this module; the VPN component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::vpn {

class Manager;
class WireGuardManager;

// What the VPN handlers reach: the facade and the tunnel kinds of this
// module. The component that owns them keeps this bundle for as long as the
// handlers serve.
struct Endpoints {
  Manager* facade = nullptr;
  WireGuardManager* wireguard = nullptr;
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

// Binds every handler above to its route.
core::Result<void> BindRoutes(api::Binder& binder, Endpoints& m);

}  // namespace quenzo::vpn
