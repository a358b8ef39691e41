// The /interface menu of the command shell (links, their MTU and state, and
// 802.1Q VLANs), the /ip menu of menus and its /ip address menu, with the
// interface names Tab offers. The /interface sub-menus of areas this daemon
// may lack (wireguard, eoip, pppoe-client, vrrp) answer their unavailable
// lines until their areas add rows.
#pragma once

namespace quenzo::cli {
class Executor;
}
namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::network {

class Manager;

// Address changes go through the operations layer, as the API's do.
void AddShellCommands(cli::Executor& executor, Manager& interfaces, ops::InterfaceOps& ops);

}  // namespace quenzo::network
