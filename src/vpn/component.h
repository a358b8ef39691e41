// The VPN area as a component of the daemon.
#pragma once

#include <filesystem>
#include <memory>

#include "app/component.h"
#include "ops/rename_rank.h"
#include "vpn/ipsec_manager.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/ppp_secrets.h"
#include "vpn/ppp_server_manager.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {

// Where the VPN area stands among the areas told of an interface rename.
inline constexpr ops::RenameRank kRenameRank{700};

// Where the VPN area's managers run their programs and keep their files;
// the defaults are the real host's.
struct ComponentOptions {
  host::CommandRunner* runner = nullptr;  // null: the system's
  host::Netlink* netlink = nullptr;       // null: the system's
  PPPSecretsPaths secrets{};
  std::filesystem::path xl2tpd_conf = kXl2tpdConf;
  // The remote-access server's default key: default_ipsec_psk, else the
  // daemon's environment NORVANE_IPSEC_PSK, else none.
  PPPServerOptions ppp_server{};
  PPPClientOptions ppp_clients{};
  WireGuardOptions wireguard{};
  IPSecOptions ipsec{};
};

// Builds the VPN facade and the tunnel kinds of this module in the order of
// its members' start-up: the PPP server, then the L2TP, PPTP and PPPoE
// clients (loaded only: nothing is dialled at start; their lines and
// sections are handed to the shared files' writers), then the PPP server's
// start-up (the secrets files written from every owner, its enabled servers
// applied), WireGuard (loaded; its enabled interfaces are brought up in the
// background once the daemon answers, from Start) and IPsec (loaded only).
// Offers the PPP clients' default routes to static routing
// (ops::OwnedDefaultRoutes), so its clean-up leaves them. Offers the
// facade to the later components (EoIP and ZoroROV join it from theirs),
// carries interface renames to the facade at the rank kVpn, binds the VPN
// endpoints and stops the kinds' tasks in reverse order at shutdown.
std::unique_ptr<app::Component> NewComponent(ComponentOptions options = {});

}  // namespace quenzo::vpn
