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

}  // namespace quenzo::vpn
