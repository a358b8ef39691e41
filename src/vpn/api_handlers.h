// The VPN endpoints as free functions over the facade and the managers of
// this module; the VPN component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::vpn {

// Declarations are enough here because Endpoints holds only pointers. A source file that calls
// into a manager includes that manager's own header, as api_handlers.cc does for the facade, and
// files that only bind the routes are spared them.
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
  // These are plain pointers that own nothing, so destroying the bundle leaves the managers alone,
  // and a copy of it refers to the same ones. Each starts null and has to be filled in by whoever
  // builds the bundle.
  Manager* facade = nullptr;
  WireGuardManager* wireguard = nullptr;
  PPPServerManager* ppp_server = nullptr;
  IPSecManager* ipsec = nullptr;
  PPPoEManager* pppoe = nullptr;
  PPTPManager* pptp = nullptr;
  L2TPManager* l2tp = nullptr;
};

// The handlers share this signature because the route table stores them in rows of one type; one
// with other parameters would not fit. They return nothing, so a failure has to reach the client
// through w just as a success does.
void HandleOverallVPNStatus(Endpoints& m, api::Request& r, api::Response& w);

// List and save share one path and differ by method, GET and POST. Delete, state, start and stop
// take the interface's name from the path pattern.
void HandleListWireGuardInterfaces(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetWireGuardInterfaceState(Endpoints& m, api::Request& r, api::Response& w);
void HandleStartWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void HandleStopWireGuardInterface(Endpoints& m, api::Request& r, api::Response& w);
void HandleListWireGuardPeers(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveWireGuardPeer(Endpoints& m, api::Request& r, api::Response& w);
// Serves three routes, and only one of them has the interface and the public key in its path, so a
// change here must keep working for requests without those path values.
void HandleDeleteWireGuardPeer(Endpoints& m, api::Request& r, api::Response& w);
// Its route has no placeholder, unlike the state route of an interface, so the path does not tell
// which peer is meant.
void HandleSetWireGuardPeerState(Endpoints& m, api::Request& r, api::Response& w);
void HandleWireGuardGenKeys(Endpoints& m, api::Request& r, api::Response& w);
void HandleWireGuardCalcPubKey(Endpoints& m, api::Request& r, api::Response& w);
void HandleGenerateWGClientConfig(Endpoints& m, api::Request& r, api::Response& w);

void HandleListIPSec(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetIPSecState(Endpoints& m, api::Request& r, api::Response& w);
// Bound to the tunnel's /start path, and the terminate handler below to /stop: the paths use other
// words than the function names.
void HandleInitiateIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void HandleTerminateIPSecTunnel(Endpoints& m, api::Request& r, api::Response& w);
void HandleListPPPProfiles(Endpoints& m, api::Request& r, api::Response& w);
void HandleSavePPPProfile(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeletePPPProfile(Endpoints& m, api::Request& r, api::Response& w);
// Secrets are addressed by {id} in the state and delete routes, where profiles are addressed by
// {name}.
void HandleListPPPSecrets(Endpoints& m, api::Request& r, api::Response& w);
void HandleSavePPPSecret(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetPPPSecretState(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeletePPPSecret(Endpoints& m, api::Request& r, api::Response& w);
void HandleListPPPSessions(Endpoints& m, api::Request& r, api::Response& w);
// Ending a session is a DELETE on active/{iface}, not a POST to a disconnect path as for the
// client tunnels below.
void HandleDisconnectPPPSession(Endpoints& m, api::Request& r, api::Response& w);
// The server routes carry no name or id: each kind has one fixed path, read with GET and set with
// POST.
void HandleGetPPPoEServer(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetPPPoEServer(Endpoints& m, api::Request& r, api::Response& w);
void HandleGetPPTPServer(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetPPTPServer(Endpoints& m, api::Request& r, api::Response& w);
void HandleGetL2TPServer(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetL2TPServer(Endpoints& m, api::Request& r, api::Response& w);
// Bound under servers/ipsec, apart from the ipsec/tunnels routes of the IPSec handlers above.
void HandleGetIPSecServer(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetIPSecServer(Endpoints& m, api::Request& r, api::Response& w);

// PPPoE, PPTP and L2TP clients have the same six routes, differing only in the kind within the
// path, so a change to one kind's routes usually concerns the other two. State has a route of its
// own beside connect and disconnect.
void HandleListPPPoE(Endpoints& m, api::Request& r, api::Response& w);
void HandleSavePPPoE(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeletePPPoE(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetPPPoEState(Endpoints& m, api::Request& r, api::Response& w);
void HandleConnectPPPoE(Endpoints& m, api::Request& r, api::Response& w);
void HandleDisconnectPPPoE(Endpoints& m, api::Request& r, api::Response& w);
void HandleListPPTP(Endpoints& m, api::Request& r, api::Response& w);
void HandleSavePPTP(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeletePPTP(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetPPTPState(Endpoints& m, api::Request& r, api::Response& w);
void HandleConnectPPTP(Endpoints& m, api::Request& r, api::Response& w);
void HandleDisconnectPPTP(Endpoints& m, api::Request& r, api::Response& w);
void HandleListL2TP(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveL2TP(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteL2TP(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetL2TPState(Endpoints& m, api::Request& r, api::Response& w);
void HandleConnectL2TP(Endpoints& m, api::Request& r, api::Response& w);
void HandleDisconnectL2TP(Endpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::vpn
