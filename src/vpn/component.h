// The VPN area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {

// Where the VPN area's managers run their programs and keep their files;
// the defaults are the real host's.
struct ComponentOptions {
  host::CommandRunner* runner = nullptr;  // null: the system's
  host::Netlink* netlink = nullptr;       // null: the system's
  WireGuardOptions wireguard{};
};

// Builds the VPN facade and the tunnel kinds of this module in the order of
// its members' start-up (PPP server, L2TP, PPTP and PPPoE clients, WireGuard,
// IPsec), brings up the enabled WireGuard interfaces in the background once
// the daemon answers (Start), offers the facade to the later components (EoIP and ZoroROV join
// it from theirs), carries interface renames to the facade at the rank
// kVpn, binds the VPN endpoints and stops the kinds in reverse order at
// shutdown.
std::unique_ptr<app::Component> NewComponent(ComponentOptions options = {});

}  // namespace quenzo::vpn
