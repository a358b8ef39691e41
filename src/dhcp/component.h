// The DHCP client and DHCP server areas as components of the daemon.
#pragma once

#include <memory>

#include "app/component.h"
#include "ops/rename_rank.h"

namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::dhcp {

// Where the DHCP clients and the DHCP servers stand among the areas told of
// an interface rename.
inline constexpr ops::RenameRank kClientRenameRank{200};
inline constexpr ops::RenameRank kServerRenameRank{300};

class Manager;
class ServerManager;

// Makes the DHCP clients a participant of the interface rename: the client
// of the renamed link follows it (under the id "dhcp-" and its new name, its
// dhclient restarted on the new name when enabled).
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, Manager& clients);
// Makes the DHCP servers a participant of the interface rename: every server
// bound to the renamed link follows it, and dnsmasq is given the new name.
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, ServerManager& servers);

// Builds the DHCP client manager, which loads its clients and, when its file
// was read, starts the sync task (stopped at shutdown); joins the rename;
// binds the DHCP client endpoints.
std::unique_ptr<app::Component> NewClientComponent();

// Builds the DHCP server manager over the daemon's one dnsmasq controller
// (offered here when no earlier component did); it loads, writes its drop-in
// and restarts dnsmasq. Joins the rename; binds the DHCP server endpoints.
std::unique_ptr<app::Component> NewServerComponent();

}  // namespace quenzo::dhcp
