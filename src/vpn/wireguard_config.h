// The WireGuard pieces without state: endpoint normalisation, the checks of
// every value that reaches wg-quick's file or a "wg" argument, the files and
// texts the manager writes, and the reading of "wg show ... dump".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "vpn/records.h"

namespace quenzo::vpn {

inline constexpr std::int64_t kDefaultListenPort = 51820;
inline constexpr std::int64_t kDefaultWireGuardMTU = 1420;

// An endpoint as text and port, normalised: blanks trimmed; "" and "(none)"
// give "" and 0; every ":PORT" suffix is taken off the address (the first
// port of the text wins over the given one); an IPv6 address keeps, or gets,
// its square brackets, so that "%s:%d" of the pair is always an endpoint.
std::pair<std::string, std::int64_t> CleanEndpoint(std::string_view text, std::int64_t port);

// The items of a comma-separated list of address ranges, blanks trimmed.
std::vector<std::string> RangeListItems(std::string_view text);

// A WireGuard key: 32 bytes in standard base64 (44 characters, one '=').
bool IsWireGuardKey(std::string_view text);

// The checks of a save. Each error is kInvalid and names the field by its
// JSON key ("allowed_ips: \"10.0.0.0/33\" is not an address range"). Values
// that reach wg-quick's file can hold no line break, no control character
// and nothing of another form, so no line of the file can be added or
// changed through them.
core::Result<void> CheckInterface(const WireGuardInterface& iface);
core::Result<void> CheckPeer(const WireGuardPeer& peer);
// The values of a client configuration: address ranges, endpoint, DNS
// servers or search domains, and the client's private key (empty allowed).
core::Result<void> CheckClientConfigValues(std::string_view private_key, std::string_view address,
                                           std::string_view endpoint, std::string_view dns);

// The text of /etc/wireguard/NAME.conf for the interface and its enabled
// peers (peers of other interfaces are skipped).
std::string RenderInterfaceConfig(const WireGuardInterface& iface, const std::vector<WireGuardPeer>& peers);

// The client side's configuration for a remote device.
std::string RenderClientConfig(const WireGuardInterface& iface, std::string_view client_private_key,
                               std::string_view client_address, std::string_view server_endpoint, std::string_view dns);

// The arguments of "wg" that put the peer onto a running interface, without
// the preshared key; psk_file, when not empty, adds "preshared-key" and it.
std::vector<std::string> LivePeerArgs(const WireGuardPeer& peer, std::string_view psk_file);

// Byte counts for display: "1023 B", "1.5 KiB", "1.0 GiB".
std::string FormatTrafficBytes(std::uint64_t bytes);
// The age of a handshake: "Never" for 0 or less, else "45s ago", "3m7s ago",
// "2h0m5s ago" (now and the handshake in Unix seconds).
std::string FormatHandshake(std::int64_t handshake_unix, std::int64_t now_unix);

// One peer as the running interface reports it.
struct LivePeer {
  std::string endpoint_address;
  std::int64_t endpoint_port = 0;
  std::int64_t latest_handshake = 0;  // Unix seconds; 0 never
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};
// Live peers by interface name, then public key.
using LivePeers = std::map<std::string, std::map<std::string, LivePeer, std::less<>>, std::less<>>;

// Reads "wg show all dump": interface lines (5 fields) are skipped, peer
// lines (9 fields: interface, public key, preshared key, endpoint, allowed
// ips, handshake, rx, tx, keepalive) are kept; other lines are skipped.
// Fields that do not read as numbers count as 0. The preshared key is not
// kept.
LivePeers ParseShowAllDump(std::string_view output);

// The text with every occurrence of the secrets replaced by "(hidden)":
// what a host program printed may quote a key it was given.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace quenzo::vpn
