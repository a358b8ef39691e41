// The host files of the DHCP client manager as text: a client's dhclient
// configuration, the two hooks all managed clients share, and the reading of
// dhclient's lease file.
#pragma once

#include <optional>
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

// The resolver hook, an enter hook that runs after the packages' own (which
// also define make_resolv_conf): dhclient never replaces /etc/resolv.conf
// for a managed client (the router's resolver owns it), and the servers a
// client with peer DNS learns become upstream servers of the resolver: one
// file of "server=" lines per link in peer_dir, joined into peer_file, then
// the resolver unit is reloaded. When any client's lease ends, its servers
// go again. Names must be link names; the paths are written quoted and must
// hold no single quote.
struct ResolverLinks {
  std::vector<std::string> managed;   // every client dhclient runs for
  std::vector<std::string> peer_dns;  // those whose learnt servers are used
};
std::string ResolverHook(const ResolverLinks& links, std::string_view peer_dir, std::string_view peer_file);

// The exit hook: keeps a host route to the DHCP server of a bound lease and
// removes it when the lease ends.
std::string ExitHook();

// The time left until expiry: "Expired" when none is left, "%dd %dh" from 25
// whole hours, "%dh %dm" from 1 to 24 hours, "%dm %ds" below one hour.
std::string ClientExpiresIn(const core::Time& expiry, const core::Time& now);

// The fixed-address of the last lease block of a dhclient lease file.
std::optional<std::string> LeaseAddress(std::string_view lease_file);

// Fills the lease fields of c (gateway, server, DNS servers, domain, lease
// time, expiry) from the last lease block of a dhclient lease file when that
// lease is in effect: its fixed-address is the address of c.ip_address,
// which the caller takes from the link. Options the block lacks leave their
// fields as they are. Nothing changes without such a block.
void ApplyDhclientLease(std::string_view lease_file, DHCPClient& c, const core::Time& now);

}  // namespace quenzo::dhcp
