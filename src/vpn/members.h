// The VPN area's own tunnel kinds as members of the facade: each with its
// reader and the keys of the overall status it writes.
#pragma once

#include "vpn/manager.h"

namespace quenzo::vpn {

class IPSecManager;
class L2TPManager;
class PPPoEManager;
class PPPServerManager;
class PPTPManager;
class WireGuardManager;

// Each member reads the manager given, which must outlive the facade.
Manager::Member PPPoEMember(PPPoEManager& m);  // also carries interface renames
Manager::Member WireGuardMember(WireGuardManager& m);
Manager::Member PPTPMember(PPTPManager& m);
Manager::Member L2TPMember(L2TPManager& m);
Manager::Member IPSecMember(IPSecManager& m);
Manager::Member PPPServerMember(PPPServerManager& m);

}  // namespace quenzo::vpn
