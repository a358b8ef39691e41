// The DHCP endpoints as free functions: the DHCP clients over the client
// manager, the DHCP servers over the server manager. The DHCP client and
// DHCP server components bind them.
//
// The two files answer in different styles, as their clients know them:
// client routes answer {"error": text} (400 for every manager error) and
// {"status": word}; server routes answer errors as plain text (500 for every
// manager error, 400 for a body that does not decode) and successes as JSON.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::dhcp {

class Manager;
class ServerManager;

// --- DHCP clients --------------------------------------------------------------

void HandleListDHCPClients(Manager& m, api::Request& r, api::Response& w);
void HandleGetDHCPSummary(Manager& m, api::Request& r, api::Response& w);
void HandleCreateDHCPClient(Manager& m, api::Request& r, api::Response& w);
void HandleUpdateDHCPClient(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteDHCPClient(Manager& m, api::Request& r, api::Response& w);
void HandleToggleDHCPClientState(Manager& m, api::Request& r, api::Response& w);
void HandleRenewDHCPClient(Manager& m, api::Request& r, api::Response& w);
void HandleReleaseDHCPClient(Manager& m, api::Request& r, api::Response& w);

// The DHCP client routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> ClientRoutes();

// --- DHCP servers --------------------------------------------------------------

void HandleGetDHCPServerSummary(ServerManager& m, api::Request& r, api::Response& w);
void HandleListDHCPServers(ServerManager& m, api::Request& r, api::Response& w);
void HandleSaveDHCPServer(ServerManager& m, api::Request& r, api::Response& w);
void HandleDeleteDHCPServer(ServerManager& m, api::Request& r, api::Response& w);
void HandleSetDHCPServerState(ServerManager& m, api::Request& r, api::Response& w);
void HandleListDHCPNetworks(ServerManager& m, api::Request& r, api::Response& w);
void HandleSaveDHCPNetwork(ServerManager& m, api::Request& r, api::Response& w);
void HandleDeleteDHCPNetwork(ServerManager& m, api::Request& r, api::Response& w);
void HandleListDHCPLeases(ServerManager& m, api::Request& r, api::Response& w);
void HandleSaveDHCPStaticLease(ServerManager& m, api::Request& r, api::Response& w);
void HandleDeleteDHCPStaticLease(ServerManager& m, api::Request& r, api::Response& w);
void HandleMakeDHCPStaticLease(ServerManager& m, api::Request& r, api::Response& w);
void HandleListDHCPOptions(ServerManager& m, api::Request& r, api::Response& w);
void HandleSaveDHCPOption(ServerManager& m, api::Request& r, api::Response& w);
void HandleDeleteDHCPOption(ServerManager& m, api::Request& r, api::Response& w);
void HandleRunDHCPSetup(ServerManager& m, api::Request& r, api::Response& w);

// The DHCP server routes, each with the handler above that serves it.
std::span<const api::RouteRow<ServerManager>> ServerRoutes();

}  // namespace quenzo::dhcp
