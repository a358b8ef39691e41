// The records of the VPN area: the counts its own tunnel kinds give the
// facade's overall status (vpn/manager.h), and the records of the tunnel
// kinds of this module as they are stored and answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace quenzo::vpn {

// The folder of the area's settings files.
inline constexpr const char* kDefaultVPNStoreDir = "/etc/norvane-router/vpn";

// Counts of one tunnel kind: how many are configured and how many run.
struct KindCounts {
  std::int64_t total = 0;
  std::int64_t active = 0;
};

// The WireGuard member's counts: interfaces, running interfaces, and every
// stored peer (disabled ones included).
struct WireGuardCounts {
  std::int64_t interfaces = 0;
  std::int64_t running = 0;
  std::int64_t peers = 0;
};

// The PPP server member: live PPP sessions and whether each access server runs.
struct PPPServerCounts {
  std::int64_t sessions = 0;
  bool pppoe_running = false;
  bool pptp_running = false;
  bool l2tp_running = false;
  bool ipsec_running = false;
};

// One peer of one WireGuard interface, identified by (interface,
// public_key). The statistics members are filled by the peer listing from
// the running interface.
struct WireGuardPeer {
  std::string interface {};
  std::string name{};
  std::string comment{};
  std::string public_key{};
  // null when the save held no list.
  std::optional<std::vector<std::string>> allowed_ips{};
  std::string endpoint_address{};
  std::int64_t endpoint_port = 0;
  std::int64_t persistent_keepalive = 0;
  std::string preshared_key{};  // a secret: never shown to the read role
  bool disabled = false;
  std::string latest_handshake{};
  std::uint64_t transfer_rx_bytes = 0;
  std::uint64_t transfer_tx_bytes = 0;
  std::string transfer_rx_human{};
  std::string transfer_tx_human{};

  friend bool operator==(const WireGuardPeer&, const WireGuardPeer&) = default;
};
QUENZO_JSON_DECLARE(WireGuardPeer);

// One WireGuard interface, identified by its name, which is also the link's
// name, the configuration file's base name and the unit instance. running,
// peers_count and last_error are filled by the listing.
struct WireGuardInterface {
  std::string name{};
  std::int64_t listen_port = 0;
  std::string private_key{};  // a secret: never shown to the read role
  std::string public_key{};
  std::string address{};
  std::int64_t mtu = 0;
  std::string comment{};
  bool disabled = false;
  bool running = false;
  std::int64_t peers_count = 0;
  // Never filled by the daemon; kept as a save gave it.
  std::vector<WireGuardPeer> peers{};
  // Why the last start failed; empty once a start succeeded.
  std::string last_error{};

  friend bool operator==(const WireGuardInterface&, const WireGuardInterface&) = default;
};
QUENZO_JSON_DECLARE(WireGuardInterface);

// A save of an interface: the record, and the name it was stored under
// before (empty for a new interface; another name renames it).
struct SaveWireGuardInterfaceRequest {
  WireGuardInterface interface {};
  std::string orig_name{};
};
QUENZO_JSON_DECLARE(SaveWireGuardInterfaceRequest);

// A save of a peer: the record, and where it was before (both empty for a
// new peer; another key re-keys it, another interface with the old key
// moves it).
struct SaveWireGuardPeerRequest {
  WireGuardPeer peer{};
  std::string orig_interface{};
  std::string orig_public_key{};
};
QUENZO_JSON_DECLARE(SaveWireGuardPeerRequest);

// A PPP address profile: the link's own address, the clients' pool and the
// DNS servers handed to clients. Keyed by name.
struct PPPProfile {
  std::string id{};
  std::string name{};
  std::string local_address{};
  std::string remote_address{};  // one address, or two joined by '-'
  std::string dns_servers{};     // comma-separated
  std::string use_encryption{};  // "no", "yes" or "required"
  bool only_one = false;
  std::string comment{};

  friend bool operator==(const PPPProfile&, const PPPProfile&) = default;
};
QUENZO_JSON_DECLARE(PPPProfile);

// A PPP user account of the access servers. Keyed by id.
struct PPPSecret {
  std::string id{};
  std::string name{};
  std::string password{};  // a secret: never shown to the read role
  std::string service{};   // "any", "pppoe", "pptp" or "l2tp"
  std::string profile{};
  std::string local_address{};
  std::string remote_address{};
  std::string caller_id{};
  std::string comment{};
  bool disabled = false;

  friend bool operator==(const PPPSecret&, const PPPSecret&) = default;
};
QUENZO_JSON_DECLARE(PPPSecret);

struct PPPoEServerConfig {
  bool enabled = false;
  std::string service_name{};
  std::string interface {};
  std::string default_profile{};
  bool one_session_per_host = false;
  std::int64_t max_mtu = 0;
  std::int64_t max_mru = 0;
  bool running = false;
  std::int64_t active_sessions = 0;
  std::string last_error{};

  friend bool operator==(const PPPoEServerConfig&, const PPPoEServerConfig&) = default;
};
QUENZO_JSON_DECLARE(PPPoEServerConfig);

struct PPTPServerConfig {
  bool enabled = false;
  std::int64_t port = 0;
  std::string default_profile{};
  bool require_mppe = false;
  bool running = false;
  std::int64_t active_sessions = 0;
  std::string last_error{};

  friend bool operator==(const PPTPServerConfig&, const PPTPServerConfig&) = default;
};
QUENZO_JSON_DECLARE(PPTPServerConfig);

struct L2TPServerConfig {
  bool enabled = false;
  std::int64_t port = 0;
  std::string default_profile{};
  std::string use_ipsec{};
  std::string ipsec_secret{};  // a secret: never shown to the read role
  bool running = false;
  std::int64_t active_sessions = 0;
  std::string last_error{};

  friend bool operator==(const L2TPServerConfig&, const L2TPServerConfig&) = default;
};
QUENZO_JSON_DECLARE(L2TPServerConfig);

// The IPsec remote-access server: road-warrior clients with one shared key.
struct IPSecServerConfig {
  bool enabled = false;
  std::string pool_address{};
  std::string preshared_key{};  // a secret: never shown to the read role
  std::string local_subnet{};
  std::string dns_servers{};
  bool running = false;
  std::int64_t active_sessions = 0;
  std::string last_error{};

  friend bool operator==(const IPSecServerConfig&, const IPSecServerConfig&) = default;
};
QUENZO_JSON_DECLARE(IPSecServerConfig);

// One live PPP link as a session; built for each listing.
struct ActivePPPSession {
  std::string id{};
  std::string interface {};
  std::string username{};
  std::string service{};
  std::string caller_id{};
  std::string address{};
  std::string uptime{};
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::string rx_human{};
  std::string tx_human{};

  friend bool operator==(const ActivePPPSession&, const ActivePPPSession&) = default;
};
QUENZO_JSON_DECLARE(ActivePPPSession);

// One IPsec site-to-site tunnel: phase 1 (IKE), one child SA and its
// traffic selectors, authenticated by a pre-shared key. Keyed by name.
struct IPSecConnection {
  std::string name{};
  std::string comments{};
  std::string interface {};
  std::string local_addrs{};
  std::string remote_addrs{};
  std::string ike_version{};
  std::string auth_method{};
  std::string preshared_key{};  // a secret: never shown to the read role
  std::string local_id{};
  std::string remote_id{};
  std::string ike_proposals{};
  std::int64_t ike_keylife = 0;
  std::string dpd{};
  bool nat_traversal = false;
  std::string phase2_name{};
  std::string esp_proposals{};
  bool pfs = false;
  std::string pfs_group{};
  std::int64_t esp_keylife = 0;
  bool auto_start = false;
  std::vector<std::string> local_subnets{};
  std::vector<std::string> remote_subnets{};
  std::string local_subnet{};
  std::string remote_subnet{};
  bool disabled = false;
  bool running = false;
  std::string status{};
  // Live: why the last start failed; never stored.
  std::string last_error{};

  friend bool operator==(const IPSecConnection&, const IPSecConnection&) = default;
};
QUENZO_JSON_DECLARE(IPSecConnection);

// The content of ipsec.json: the tunnels in creation order; null when none.
struct IPSecConfig {
  std::optional<std::vector<IPSecConnection>> connections{};
};
QUENZO_JSON_DECLARE(IPSecConfig);

// The bodies of the WireGuard peer, key and client-configuration routes.
struct WireGuardPeerKeyBody {
  std::string interface {};
  std::string public_key{};
};
QUENZO_JSON_DECLARE(WireGuardPeerKeyBody);

struct WireGuardPrivateKeyBody {
  std::string private_key{};
};
QUENZO_JSON_DECLARE(WireGuardPrivateKeyBody);

struct WireGuardClientConfigBody {
  std::string interface {};
  std::string address{};
  std::string private_key{};
  std::string endpoint{};
  std::string dns{};
  // A stored peer's key: its configuration, without a private key the
  // router never had. Empty: a new client, stored as a peer.
  std::string public_key{};
  std::string name{};  // the new client's peer name
};
QUENZO_JSON_DECLARE(WireGuardClientConfigBody);

// A PPPoE dial-out client, keyed by name (also its pppd peers file's name).
// running, assigned_ip and ppp_device are the listing's.
struct PPPoEInstance {
  std::string name{};
  std::string interface {};
  std::string username{};
  std::string password{};  // a secret: never shown to the read role
  std::string profile{};
  std::string service_name{};
  std::int64_t mtu = 0;
  bool default_route = false;
  bool auto_reconnect = false;
  bool disabled = false;
  std::string comment{};  // the administrator's note: in no host file
  bool running = false;
  std::string assigned_ip{};
  std::string ppp_device{};
  std::string uptime{};
  std::string last_error{};

  friend bool operator==(const PPPoEInstance&, const PPPoEInstance&) = default;
};
QUENZO_JSON_DECLARE(PPPoEInstance);

// A PPTP dial-out client, keyed by name (also its pppd peers file's name).
struct PPTPInstance {
  std::string name{};
  std::string connect_to{};
  std::string username{};
  std::string password{};  // a secret: never shown to the read role
  std::string profile{};
  bool require_mppe = false;
  bool default_route = false;
  bool auto_reconnect = false;
  bool disabled = false;
  std::string comment{};  // the administrator's note: in no host file
  bool running = false;
  std::string assigned_ip{};
  std::string ppp_device{};
  std::string last_error{};

  friend bool operator==(const PPTPInstance&, const PPTPInstance&) = default;
};
QUENZO_JSON_DECLARE(PPTPInstance);

// An L2TP dial-out client, keyed by name (also its xl2tpd section's).
struct L2TPInstance {
  std::string name{};
  std::string connect_to{};
  std::string username{};
  std::string password{};  // a secret: never shown to the read role
  std::string profile{};
  std::string ipsec_secret{};  // a secret: never shown to the read role
  bool default_route = false;
  bool disabled = false;
  std::string comment{};  // the administrator's note: in no host file
  bool running = false;
  std::string assigned_ip{};
  std::string ppp_device{};
  std::string last_error{};

  friend bool operator==(const L2TPInstance&, const L2TPInstance&) = default;
};
QUENZO_JSON_DECLARE(L2TPInstance);

}  // namespace quenzo::vpn
