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

void handleListDHCPClients(Manager& m, api::Request& r, api::Response& w);
void handleGetDHCPSummary(Manager& m, api::Request& r, api::Response& w);
void handleCreateDHCPClient(Manager& m, api::Request& r, api::Response& w);
void handleUpdateDHCPClient(Manager& m, api::Request& r, api::Response& w);
void handleDeleteDHCPClient(Manager& m, api::Request& r, api::Response& w);
void handleToggleDHCPClientState(Manager& m, api::Request& r, api::Response& w);
void handleRenewDHCPClient(Manager& m, api::Request& r, api::Response& w);
void handleReleaseDHCPClient(Manager& m, api::Request& r, api::Response& w);

// The DHCP client routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> ClientRoutes();

// --- DHCP servers --------------------------------------------------------------

void handleGetDHCPServerSummary(ServerManager& m, api::Request& r, api::Response& w);
void handleListDHCPServers(ServerManager& m, api::Request& r, api::Response& w);
void handleSaveDHCPServer(ServerManager& m, api::Request& r, api::Response& w);
void handleDeleteDHCPServer(ServerManager& m, api::Request& r, api::Response& w);
void handleSetDHCPServerState(ServerManager& m, api::Request& r, api::Response& w);
void handleListDHCPNetworks(ServerManager& m, api::Request& r, api::Response& w);
void handleSaveDHCPNetwork(ServerManager& m, api::Request& r, api::Response& w);
void handleDeleteDHCPNetwork(ServerManager& m, api::Request& r, api::Response& w);
void handleListDHCPLeases(ServerManager& m, api::Request& r, api::Response& w);
void handleSaveDHCPStaticLease(ServerManager& m, api::Request& r, api::Response& w);
void handleDeleteDHCPStaticLease(ServerManager& m, api::Request& r, api::Response& w);
void handleMakeDHCPStaticLease(ServerManager& m, api::Request& r, api::Response& w);
void handleListDHCPOptions(ServerManager& m, api::Request& r, api::Response& w);
void handleSaveDHCPOption(ServerManager& m, api::Request& r, api::Response& w);
void handleDeleteDHCPOption(ServerManager& m, api::Request& r, api::Response& w);
void handleRunDHCPSetup(ServerManager& m, api::Request& r, api::Response& w);

// The DHCP server routes, each with the handler above that serves it.
std::span<const api::RouteRow<ServerManager>> ServerRoutes();

}  // namespace quenzo::dhcp
