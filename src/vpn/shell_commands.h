// The VPN area's menus of the command shell: /interface wireguard (with its
// peers) and, when the PPPoE clients are built, /interface pppoe-client.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::vpn {

class PPPoEManager;
class WireGuardManager;

// Adds the /interface wireguard row over the manager: print (the table of
// interfaces), add, remove, enable, disable, and the peers (or peer)
// sub-menu with print, add and remove; a read user may only print.
void AddWireGuardCommands(cli::Executor& executor, WireGuardManager& wireguard);

// Adds the /interface pppoe-client row over the PPPoE clients: print, add,
// remove, connect and disconnect; a read user may only print.
void AddPPPoECommands(cli::Executor& executor, PPPoEManager& pppoe);

}  // namespace quenzo::vpn
