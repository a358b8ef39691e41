// The host files of the DHCP client manager as text: a client's dhclient
// configuration, the two hooks all managed clients share, and the reading of
// dhclient's lease file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "dhcp/client_records.h"

namespace quenzo::dhcp {

// /etc/dhcp/dhclient-IF.conf: the options the client asks for.
std::string DhclientConfig(const DHCPClient& c);

// The enter hook: keeps dhclient from installing a default route on the
// named interfaces (each written quoted in the case pattern). Names must be
// link names; they are written in the order given.
std::string EnterHook(const std::vector<std::string>& interfaces);

// The exit hook: keeps a host route to the DHCP server of a bound lease and
// removes it when the lease ends.
std::string ExitHook();

// The prefix length of a dotted mask: the one bits of its four parts, each
// read as a decimal number (a part that is not one, or is 0 or less, counts
// nothing); "24" unless the mask has exactly four parts.
std::string SubnetToCIDR(std::string_view mask);

// The time left until expiry: "Expired" when none is left, "%dd %dh" from 25
// whole hours, "%dh %dm" from 1 to 24 hours, "%dm %ds" below one hour.
std::string ClientExpiresIn(const core::Time& expiry, const core::Time& now);

// Fills the lease fields of c from the last lease block of a dhclient lease
// file; options the block lacks leave their fields as they are, and the
// address is only taken when c has none. Nothing changes without a block.
void ApplyDhclientLease(std::string_view lease_file, DHCPClient& c, const core::Time& now);

}  // namespace quenzo::dhcp
