// The records of the VPN area: the overall status of the facade
// (vpn/manager.h), counted from every tunnel kind that joined it, and the
// records of the tunnel kinds of this module as they are stored and answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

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

// The ZoroROV member's summary: tunnels, running tunnels, the bytes its
// compression saved and its average ratio as display text.
struct ZoroROVCounts {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::uint64_t saved_bytes = 0;
  std::string ratio{};
};

// The PPP server member: live PPP sessions and whether each access server runs.
struct PPPServerCounts {
  std::int64_t sessions = 0;
  bool pppoe_running = false;
  bool pptp_running = false;
  bool l2tp_running = false;
  bool ipsec_running = false;
};

struct OverallVPNStatus {
  std::int64_t total_pppoe = 0;
  std::int64_t active_pppoe = 0;
  std::int64_t total_wireguard = 0;
  std::int64_t active_wireguard = 0;
  std::int64_t total_wg_peers = 0;
  std::int64_t total_pptp = 0;
  std::int64_t active_pptp = 0;
  std::int64_t total_l2tp = 0;
  std::int64_t active_l2tp = 0;
  std::int64_t total_ipsec = 0;
  std::int64_t active_ipsec = 0;
  std::int64_t total_eoip = 0;
  std::int64_t active_eoip = 0;
  std::int64_t total_zororov = 0;
  std::int64_t active_zororov = 0;
  std::uint64_t zororov_saved_bytes = 0;
  std::string zororov_ratio{};
  std::int64_t total_ppp_sessions = 0;
  bool pppoe_server_running = false;
  bool pptp_server_running = false;
  bool l2tp_server_running = false;
  bool ipsec_server_running = false;
  // Every active tunnel of every kind plus the PPP sessions.
  std::int64_t total_active_tunnels = 0;

  friend bool operator==(const OverallVPNStatus&, const OverallVPNStatus&) = default;
};
QUENZO_JSON_FIELDS(OverallVPNStatus, F("total_pppoe", &OverallVPNStatus::total_pppoe),
                   F("active_pppoe", &OverallVPNStatus::active_pppoe),
                   F("total_wireguard", &OverallVPNStatus::total_wireguard),
                   F("active_wireguard", &OverallVPNStatus::active_wireguard),
                   F("total_wg_peers", &OverallVPNStatus::total_wg_peers),
                   F("total_pptp", &OverallVPNStatus::total_pptp), F("active_pptp", &OverallVPNStatus::active_pptp),
                   F("total_l2tp", &OverallVPNStatus::total_l2tp), F("active_l2tp", &OverallVPNStatus::active_l2tp),
                   F("total_ipsec", &OverallVPNStatus::total_ipsec), F("active_ipsec", &OverallVPNStatus::active_ipsec),
                   F("total_eoip", &OverallVPNStatus::total_eoip), F("active_eoip", &OverallVPNStatus::active_eoip),
                   F("total_zororov", &OverallVPNStatus::total_zororov),
                   F("active_zororov", &OverallVPNStatus::active_zororov),
                   F("zororov_saved_bytes", &OverallVPNStatus::zororov_saved_bytes),
                   F("zororov_ratio", &OverallVPNStatus::zororov_ratio),
                   F("total_ppp_sessions", &OverallVPNStatus::total_ppp_sessions),
                   F("pppoe_server_running", &OverallVPNStatus::pppoe_server_running),
                   F("pptp_server_running", &OverallVPNStatus::pptp_server_running),
                   F("l2tp_server_running", &OverallVPNStatus::l2tp_server_running),
                   F("ipsec_server_running", &OverallVPNStatus::ipsec_server_running),
                   F("total_active_tunnels", &OverallVPNStatus::total_active_tunnels));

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
QUENZO_JSON_FIELDS(WireGuardPeer, F("interface", &WireGuardPeer::interface), F("name", &WireGuardPeer::name),
                   F("comment", &WireGuardPeer::comment, kOmitEmpty), F("public_key", &WireGuardPeer::public_key),
                   F("allowed_ips", &WireGuardPeer::allowed_ips),
                   F("endpoint_address", &WireGuardPeer::endpoint_address, kOmitEmpty),
                   F("endpoint_port", &WireGuardPeer::endpoint_port, kOmitEmpty),
                   F("persistent_keepalive", &WireGuardPeer::persistent_keepalive, kOmitEmpty),
                   F("preshared_key", &WireGuardPeer::preshared_key, kOmitEmpty),
                   F("disabled", &WireGuardPeer::disabled),
                   F("latest_handshake", &WireGuardPeer::latest_handshake, kOmitEmpty),
                   F("transfer_rx_bytes", &WireGuardPeer::transfer_rx_bytes, kOmitEmpty),
                   F("transfer_tx_bytes", &WireGuardPeer::transfer_tx_bytes, kOmitEmpty),
                   F("transfer_rx_human", &WireGuardPeer::transfer_rx_human, kOmitEmpty),
                   F("transfer_tx_human", &WireGuardPeer::transfer_tx_human, kOmitEmpty));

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
QUENZO_JSON_FIELDS(WireGuardInterface, F("name", &WireGuardInterface::name),
                   F("listen_port", &WireGuardInterface::listen_port),
                   F("private_key", &WireGuardInterface::private_key), F("public_key", &WireGuardInterface::public_key),
                   F("address", &WireGuardInterface::address), F("mtu", &WireGuardInterface::mtu),
                   F("comment", &WireGuardInterface::comment, kOmitEmpty), F("disabled", &WireGuardInterface::disabled),
                   F("running", &WireGuardInterface::running), F("peers_count", &WireGuardInterface::peers_count),
                   F("peers", &WireGuardInterface::peers),
                   F("last_error", &WireGuardInterface::last_error, kOmitEmpty));

// A save of an interface: the record, and the name it was stored under
// before (empty for a new interface; another name renames it).
struct SaveWireGuardInterfaceRequest {
  WireGuardInterface interface {};
  std::string orig_name{};
};
QUENZO_JSON_FIELDS(SaveWireGuardInterfaceRequest, F("interface", &SaveWireGuardInterfaceRequest::interface, kInline),
                   F("orig_name", &SaveWireGuardInterfaceRequest::orig_name, kOmitEmpty));

// A save of a peer: the record, and where it was before (both empty for a
// new peer; another key re-keys it, another interface with the old key
// moves it).
struct SaveWireGuardPeerRequest {
  WireGuardPeer peer{};
  std::string orig_interface{};
  std::string orig_public_key{};
};
QUENZO_JSON_FIELDS(SaveWireGuardPeerRequest, F("peer", &SaveWireGuardPeerRequest::peer, kInline),
                   F("orig_interface", &SaveWireGuardPeerRequest::orig_interface, kOmitEmpty),
                   F("orig_public_key", &SaveWireGuardPeerRequest::orig_public_key, kOmitEmpty));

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
QUENZO_JSON_FIELDS(PPPProfile, F("id", &PPPProfile::id), F("name", &PPPProfile::name),
                   F("local_address", &PPPProfile::local_address), F("remote_address", &PPPProfile::remote_address),
                   F("dns_servers", &PPPProfile::dns_servers), F("use_encryption", &PPPProfile::use_encryption),
                   F("only_one", &PPPProfile::only_one), F("comment", &PPPProfile::comment, kOmitEmpty));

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
QUENZO_JSON_FIELDS(PPPSecret, F("id", &PPPSecret::id), F("name", &PPPSecret::name), F("password", &PPPSecret::password),
                   F("service", &PPPSecret::service), F("profile", &PPPSecret::profile),
                   F("local_address", &PPPSecret::local_address, kOmitEmpty),
                   F("remote_address", &PPPSecret::remote_address, kOmitEmpty),
                   F("caller_id", &PPPSecret::caller_id, kOmitEmpty), F("comment", &PPPSecret::comment, kOmitEmpty),
                   F("disabled", &PPPSecret::disabled));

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
QUENZO_JSON_FIELDS(PPPoEServerConfig, F("enabled", &PPPoEServerConfig::enabled),
                   F("service_name", &PPPoEServerConfig::service_name), F("interface", &PPPoEServerConfig::interface),
                   F("default_profile", &PPPoEServerConfig::default_profile),
                   F("one_session_per_host", &PPPoEServerConfig::one_session_per_host),
                   F("max_mtu", &PPPoEServerConfig::max_mtu), F("max_mru", &PPPoEServerConfig::max_mru),
                   F("running", &PPPoEServerConfig::running), F("active_sessions", &PPPoEServerConfig::active_sessions),
                   F("last_error", &PPPoEServerConfig::last_error, kOmitEmpty));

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
QUENZO_JSON_FIELDS(PPTPServerConfig, F("enabled", &PPTPServerConfig::enabled), F("port", &PPTPServerConfig::port),
                   F("default_profile", &PPTPServerConfig::default_profile),
                   F("require_mppe", &PPTPServerConfig::require_mppe), F("running", &PPTPServerConfig::running),
                   F("active_sessions", &PPTPServerConfig::active_sessions),
                   F("last_error", &PPTPServerConfig::last_error, kOmitEmpty));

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
QUENZO_JSON_FIELDS(L2TPServerConfig, F("enabled", &L2TPServerConfig::enabled), F("port", &L2TPServerConfig::port),
                   F("default_profile", &L2TPServerConfig::default_profile),
                   F("use_ipsec", &L2TPServerConfig::use_ipsec),
                   F("ipsec_secret", &L2TPServerConfig::ipsec_secret, kOmitEmpty),
                   F("running", &L2TPServerConfig::running), F("active_sessions", &L2TPServerConfig::active_sessions),
                   F("last_error", &L2TPServerConfig::last_error, kOmitEmpty));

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
QUENZO_JSON_FIELDS(IPSecServerConfig, F("enabled", &IPSecServerConfig::enabled),
                   F("pool_address", &IPSecServerConfig::pool_address),
                   F("preshared_key", &IPSecServerConfig::preshared_key),
                   F("local_subnet", &IPSecServerConfig::local_subnet),
                   F("dns_servers", &IPSecServerConfig::dns_servers), F("running", &IPSecServerConfig::running),
                   F("active_sessions", &IPSecServerConfig::active_sessions),
                   F("last_error", &IPSecServerConfig::last_error, kOmitEmpty));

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
QUENZO_JSON_FIELDS(ActivePPPSession, F("id", &ActivePPPSession::id), F("interface", &ActivePPPSession::interface),
                   F("username", &ActivePPPSession::username), F("service", &ActivePPPSession::service),
                   F("caller_id", &ActivePPPSession::caller_id, kOmitEmpty), F("address", &ActivePPPSession::address),
                   F("uptime", &ActivePPPSession::uptime), F("rx_bytes", &ActivePPPSession::rx_bytes),
                   F("tx_bytes", &ActivePPPSession::tx_bytes), F("rx_human", &ActivePPPSession::rx_human, kOmitEmpty),
                   F("tx_human", &ActivePPPSession::tx_human, kOmitEmpty));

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

  friend bool operator==(const IPSecConnection&, const IPSecConnection&) = default;
};
QUENZO_JSON_FIELDS(IPSecConnection, F("name", &IPSecConnection::name), F("comments", &IPSecConnection::comments),
                   F("interface", &IPSecConnection::interface), F("local_addrs", &IPSecConnection::local_addrs),
                   F("remote_addrs", &IPSecConnection::remote_addrs), F("ike_version", &IPSecConnection::ike_version),
                   F("auth_method", &IPSecConnection::auth_method), F("preshared_key", &IPSecConnection::preshared_key),
                   F("local_id", &IPSecConnection::local_id, kOmitEmpty),
                   F("remote_id", &IPSecConnection::remote_id, kOmitEmpty),
                   F("ike_proposals", &IPSecConnection::ike_proposals), F("ike_keylife", &IPSecConnection::ike_keylife),
                   F("dpd", &IPSecConnection::dpd), F("nat_traversal", &IPSecConnection::nat_traversal),
                   F("phase2_name", &IPSecConnection::phase2_name), F("esp_proposals", &IPSecConnection::esp_proposals),
                   F("pfs", &IPSecConnection::pfs), F("pfs_group", &IPSecConnection::pfs_group),
                   F("esp_keylife", &IPSecConnection::esp_keylife), F("auto_start", &IPSecConnection::auto_start),
                   F("local_subnets", &IPSecConnection::local_subnets),
                   F("remote_subnets", &IPSecConnection::remote_subnets),
                   F("local_subnet", &IPSecConnection::local_subnet),
                   F("remote_subnet", &IPSecConnection::remote_subnet), F("disabled", &IPSecConnection::disabled),
                   F("running", &IPSecConnection::running), F("status", &IPSecConnection::status));

// The content of ipsec.json: the tunnels in creation order; null when none.
struct IPSecConfig {
  std::optional<std::vector<IPSecConnection>> connections{};
};
QUENZO_JSON_FIELDS(IPSecConfig, F("connections", &IPSecConfig::connections));

// {"enabled": ...}: the body of the VPN state routes.
struct EnabledStateBody {
  bool enabled = false;
};
QUENZO_JSON_FIELDS(EnabledStateBody, F("enabled", &EnabledStateBody::enabled));

// The bodies of the WireGuard peer, key and client-configuration routes.
struct WireGuardPeerKeyBody {
  std::string interface {};
  std::string public_key{};
};
QUENZO_JSON_FIELDS(WireGuardPeerKeyBody, F("interface", &WireGuardPeerKeyBody::interface),
                   F("public_key", &WireGuardPeerKeyBody::public_key));

struct WireGuardPeerStateBody {
  std::string interface {};
  std::string public_key{};
  bool enabled = false;
};
QUENZO_JSON_FIELDS(WireGuardPeerStateBody, F("interface", &WireGuardPeerStateBody::interface),
                   F("public_key", &WireGuardPeerStateBody::public_key),
                   F("enabled", &WireGuardPeerStateBody::enabled));

struct WireGuardPrivateKeyBody {
  std::string private_key{};
};
QUENZO_JSON_FIELDS(WireGuardPrivateKeyBody, F("private_key", &WireGuardPrivateKeyBody::private_key));

struct WireGuardClientConfigBody {
  std::string interface {};
  std::string address{};
  std::string private_key{};
  std::string endpoint{};
  std::string dns{};
};
QUENZO_JSON_FIELDS(WireGuardClientConfigBody, F("interface", &WireGuardClientConfigBody::interface),
                   F("address", &WireGuardClientConfigBody::address),
                   F("private_key", &WireGuardClientConfigBody::private_key),
                   F("endpoint", &WireGuardClientConfigBody::endpoint), F("dns", &WireGuardClientConfigBody::dns));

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
  bool running = false;
  std::string assigned_ip{};
  std::string ppp_device{};
  std::string uptime{};
  std::string last_error{};

  friend bool operator==(const PPPoEInstance&, const PPPoEInstance&) = default;
};
QUENZO_JSON_FIELDS(PPPoEInstance, F("name", &PPPoEInstance::name), F("interface", &PPPoEInstance::interface),
                   F("username", &PPPoEInstance::username), F("password", &PPPoEInstance::password),
                   F("profile", &PPPoEInstance::profile, kOmitEmpty),
                   F("service_name", &PPPoEInstance::service_name, kOmitEmpty), F("mtu", &PPPoEInstance::mtu),
                   F("default_route", &PPPoEInstance::default_route),
                   F("auto_reconnect", &PPPoEInstance::auto_reconnect), F("disabled", &PPPoEInstance::disabled),
                   F("running", &PPPoEInstance::running), F("assigned_ip", &PPPoEInstance::assigned_ip, kOmitEmpty),
                   F("ppp_device", &PPPoEInstance::ppp_device, kOmitEmpty),
                   F("uptime", &PPPoEInstance::uptime, kOmitEmpty),
                   F("last_error", &PPPoEInstance::last_error, kOmitEmpty));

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
  bool running = false;
  std::string assigned_ip{};
  std::string ppp_device{};
  std::string last_error{};

  friend bool operator==(const PPTPInstance&, const PPTPInstance&) = default;
};
QUENZO_JSON_FIELDS(PPTPInstance, F("name", &PPTPInstance::name), F("connect_to", &PPTPInstance::connect_to),
                   F("username", &PPTPInstance::username), F("password", &PPTPInstance::password),
                   F("profile", &PPTPInstance::profile, kOmitEmpty), F("require_mppe", &PPTPInstance::require_mppe),
                   F("default_route", &PPTPInstance::default_route), F("auto_reconnect", &PPTPInstance::auto_reconnect),
                   F("disabled", &PPTPInstance::disabled), F("running", &PPTPInstance::running),
                   F("assigned_ip", &PPTPInstance::assigned_ip, kOmitEmpty),
                   F("ppp_device", &PPTPInstance::ppp_device, kOmitEmpty),
                   F("last_error", &PPTPInstance::last_error, kOmitEmpty));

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
  bool running = false;
  std::string assigned_ip{};
  std::string ppp_device{};
  std::string last_error{};

  friend bool operator==(const L2TPInstance&, const L2TPInstance&) = default;
};
QUENZO_JSON_FIELDS(L2TPInstance, F("name", &L2TPInstance::name), F("connect_to", &L2TPInstance::connect_to),
                   F("username", &L2TPInstance::username), F("password", &L2TPInstance::password),
                   F("profile", &L2TPInstance::profile, kOmitEmpty),
                   F("ipsec_secret", &L2TPInstance::ipsec_secret, kOmitEmpty),
                   F("default_route", &L2TPInstance::default_route), F("disabled", &L2TPInstance::disabled),
                   F("running", &L2TPInstance::running), F("assigned_ip", &L2TPInstance::assigned_ip, kOmitEmpty),
                   F("ppp_device", &L2TPInstance::ppp_device, kOmitEmpty),
                   F("last_error", &L2TPInstance::last_error, kOmitEmpty));

}  // namespace quenzo::vpn
