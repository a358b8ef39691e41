// The JSON fields of the records of vpn/records.h, compiled once.
#include "vpn/records.h"

#include "core/json.h"

namespace quenzo::vpn {

// Binds the members of each record that vpn/records.h declares for JSON to their keys, one table
// per record, each entry giving a key, a member and sometimes a flag. The keys are the format that
// stored files and callers rely on: a member can be renamed freely, but a changed key no longer
// matches data already written. kOmitEmpty marks values that may be absent, and kInline marks a
// record embedded in a save request. Settings and live values such as running share a table, so
// the code that fills a record decides which of them mean anything.
QUENZO_JSON_DEFINE(WireGuardPeer, F("interface", &WireGuardPeer::interface), F("name", &WireGuardPeer::name),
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

// private_key is an ordinary entry here: the table knows nothing of roles, so whoever answers the
// read role has to blank it first. The peers entry has no flag, while peers_count carries the
// number the listing found.
QUENZO_JSON_DEFINE(WireGuardInterface, F("name", &WireGuardInterface::name),
                   F("listen_port", &WireGuardInterface::listen_port),
                   F("private_key", &WireGuardInterface::private_key), F("public_key", &WireGuardInterface::public_key),
                   F("address", &WireGuardInterface::address), F("mtu", &WireGuardInterface::mtu),
                   F("comment", &WireGuardInterface::comment, kOmitEmpty), F("disabled", &WireGuardInterface::disabled),
                   F("running", &WireGuardInterface::running), F("peers_count", &WireGuardInterface::peers_count),
                   F("peers", &WireGuardInterface::peers),
                   F("last_error", &WireGuardInterface::last_error, kOmitEmpty));

// The record is inline and orig_name stands beside it, so the two must not share a key.
// WireGuardInterface has no orig_name, and a field added there must not take that key.
QUENZO_JSON_DEFINE(SaveWireGuardInterfaceRequest, F("interface", &SaveWireGuardInterfaceRequest::interface, kInline),
                   F("orig_name", &SaveWireGuardInterfaceRequest::orig_name, kOmitEmpty));

// A peer is identified by interface and public key, so the request carries the old value of both.
// The orig_ prefix keeps them apart from the inline peer's own keys: orig_interface "wg0" with
// interface "wg1" and the same key moves the peer.
QUENZO_JSON_DEFINE(SaveWireGuardPeerRequest, F("peer", &SaveWireGuardPeerRequest::peer, kInline),
                   F("orig_interface", &SaveWireGuardPeerRequest::orig_interface, kOmitEmpty),
                   F("orig_public_key", &SaveWireGuardPeerRequest::orig_public_key, kOmitEmpty));

// remote_address and dns_servers are single strings, not arrays: a pool is two addresses joined by
// '-', and several DNS servers are separated by commas. Code that reads them has to split them.
QUENZO_JSON_DEFINE(PPPProfile, F("id", &PPPProfile::id), F("name", &PPPProfile::name),
                   F("local_address", &PPPProfile::local_address), F("remote_address", &PPPProfile::remote_address),
                   F("dns_servers", &PPPProfile::dns_servers), F("use_encryption", &PPPProfile::use_encryption),
                   F("only_one", &PPPProfile::only_one), F("comment", &PPPProfile::comment, kOmitEmpty));

// The two addresses are flagged here but not in PPPProfile, since an account may go without its
// own. Accounts are keyed by id, which lets the name change while the record stays the same.
QUENZO_JSON_DEFINE(PPPSecret, F("id", &PPPSecret::id), F("name", &PPPSecret::name), F("password", &PPPSecret::password),
                   F("service", &PPPSecret::service), F("profile", &PPPSecret::profile),
                   F("local_address", &PPPSecret::local_address, kOmitEmpty),
                   F("remote_address", &PPPSecret::remote_address, kOmitEmpty),
                   F("caller_id", &PPPSecret::caller_id, kOmitEmpty), F("comment", &PPPSecret::comment, kOmitEmpty),
                   F("disabled", &PPPSecret::disabled));

// GetPPPoEServer sets running and active_sessions anew on each read and SetPPPoEServer ignores
// them in a request, so values found for them in a stored file carry no meaning.
QUENZO_JSON_DEFINE(PPPoEServerConfig, F("enabled", &PPPoEServerConfig::enabled),
                   F("service_name", &PPPoEServerConfig::service_name), F("interface", &PPPoEServerConfig::interface),
                   F("default_profile", &PPPoEServerConfig::default_profile),
                   F("one_session_per_host", &PPPoEServerConfig::one_session_per_host),
                   F("max_mtu", &PPPoEServerConfig::max_mtu), F("max_mru", &PPPoEServerConfig::max_mru),
                   F("running", &PPPoEServerConfig::running), F("active_sessions", &PPPoEServerConfig::active_sessions),
                   F("last_error", &PPPoEServerConfig::last_error, kOmitEmpty));

// require_mppe has no flag, so false is a value of its own and not an absence. That fits
// SetPPTPServer, which takes the flag from each request as it is.
QUENZO_JSON_DEFINE(PPTPServerConfig, F("enabled", &PPTPServerConfig::enabled), F("port", &PPTPServerConfig::port),
                   F("default_profile", &PPTPServerConfig::default_profile),
                   F("require_mppe", &PPTPServerConfig::require_mppe), F("running", &PPTPServerConfig::running),
                   F("active_sessions", &PPTPServerConfig::active_sessions),
                   F("last_error", &PPTPServerConfig::last_error, kOmitEmpty));

// use_ipsec is text, not a boolean, and empty means "keep" in SetL2TPServer. An empty ipsec_secret
// does not: it clears the stored secret, so a caller that wants to keep it must send it back.
QUENZO_JSON_DEFINE(L2TPServerConfig, F("enabled", &L2TPServerConfig::enabled), F("port", &L2TPServerConfig::port),
                   F("default_profile", &L2TPServerConfig::default_profile),
                   F("use_ipsec", &L2TPServerConfig::use_ipsec),
                   F("ipsec_secret", &L2TPServerConfig::ipsec_secret, kOmitEmpty),
                   F("running", &L2TPServerConfig::running), F("active_sessions", &L2TPServerConfig::active_sessions),
                   F("last_error", &L2TPServerConfig::last_error, kOmitEmpty));

// preshared_key follows the opposite rule to the L2TP secret: SetIPSecServer keeps the stored key
// when an empty one arrives. The two servers' requests cannot be built alike.
QUENZO_JSON_DEFINE(IPSecServerConfig, F("enabled", &IPSecServerConfig::enabled),
                   F("pool_address", &IPSecServerConfig::pool_address),
                   F("preshared_key", &IPSecServerConfig::preshared_key),
                   F("local_subnet", &IPSecServerConfig::local_subnet),
                   F("dns_servers", &IPSecServerConfig::dns_servers), F("running", &IPSecServerConfig::running),
                   F("active_sessions", &IPSecServerConfig::active_sessions),
                   F("last_error", &IPSecServerConfig::last_error, kOmitEmpty));

// ListActiveSessions leaves caller_id empty, and the two _human texts too when a link has no
// statistics, hence their flags. The byte counters have no flag, so such a link shows 0 for them.
QUENZO_JSON_DEFINE(ActivePPPSession, F("id", &ActivePPPSession::id), F("interface", &ActivePPPSession::interface),
                   F("username", &ActivePPPSession::username), F("service", &ActivePPPSession::service),
                   F("caller_id", &ActivePPPSession::caller_id, kOmitEmpty), F("address", &ActivePPPSession::address),
                   F("uptime", &ActivePPPSession::uptime), F("rx_bytes", &ActivePPPSession::rx_bytes),
                   F("tx_bytes", &ActivePPPSession::tx_bytes), F("rx_human", &ActivePPPSession::rx_human, kOmitEmpty),
                   F("tx_human", &ActivePPPSession::tx_human, kOmitEmpty));

// local_subnets and remote_subnets are lists, while local_subnet and remote_subnet are single
// strings under keys one letter shorter; mixing them up changes the JSON type. The note is called
// "comments" here, not "comment" as in the other records. last_error is a live value that does not
// belong in the stored file.
QUENZO_JSON_DEFINE(IPSecConnection, F("name", &IPSecConnection::name), F("comments", &IPSecConnection::comments),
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
                   F("running", &IPSecConnection::running), F("status", &IPSecConnection::status),
                   F("last_error", &IPSecConnection::last_error, kOmitEmpty));

// The list is optional, so null (no tunnels) and an empty list are different values, and code that
// reads it must test for null before it walks the tunnels.
QUENZO_JSON_DEFINE(IPSecConfig, F("connections", &IPSecConfig::connections));

// These two keys together identify one stored peer; a public key alone does not, as the same key
// may appear on another interface.
QUENZO_JSON_DEFINE(WireGuardPeerKeyBody, F("interface", &WireGuardPeerKeyBody::interface),
                   F("public_key", &WireGuardPeerKeyBody::public_key));

QUENZO_JSON_DEFINE(WireGuardPrivateKeyBody, F("private_key", &WireGuardPrivateKeyBody::private_key));

// public_key selects what the request means: set, it names a stored peer; empty, the request
// describes a new client, and name becomes that peer's name. Both are flagged because each serves
// only one of the two cases.
QUENZO_JSON_DEFINE(WireGuardClientConfigBody, F("interface", &WireGuardClientConfigBody::interface),
                   F("address", &WireGuardClientConfigBody::address),
                   F("private_key", &WireGuardClientConfigBody::private_key),
                   F("endpoint", &WireGuardClientConfigBody::endpoint), F("dns", &WireGuardClientConfigBody::dns),
                   F("public_key", &WireGuardClientConfigBody::public_key, kOmitEmpty),
                   F("name", &WireGuardClientConfigBody::name, kOmitEmpty));

// Of the three dial-out records only this one has mtu and uptime. The values a listing fills in as
// text (assigned_ip, ppp_device, uptime) are flagged, since a client that is down has none, while
// running has no flag and shows false.
QUENZO_JSON_DEFINE(PPPoEInstance, F("name", &PPPoEInstance::name), F("interface", &PPPoEInstance::interface),
                   F("username", &PPPoEInstance::username), F("password", &PPPoEInstance::password),
                   F("profile", &PPPoEInstance::profile, kOmitEmpty),
                   F("service_name", &PPPoEInstance::service_name, kOmitEmpty), F("mtu", &PPPoEInstance::mtu),
                   F("default_route", &PPPoEInstance::default_route),
                   F("auto_reconnect", &PPPoEInstance::auto_reconnect), F("disabled", &PPPoEInstance::disabled),
                   F("comment", &PPPoEInstance::comment, kOmitEmpty), F("running", &PPPoEInstance::running),
                   F("assigned_ip", &PPPoEInstance::assigned_ip, kOmitEmpty),
                   F("ppp_device", &PPPoEInstance::ppp_device, kOmitEmpty),
                   F("uptime", &PPPoEInstance::uptime, kOmitEmpty),
                   F("last_error", &PPPoEInstance::last_error, kOmitEmpty));

// A PPTP client dials a host, so connect_to stands where the PPPoE record has interface.
// require_mppe has the same key as in the PPTP server's settings but applies to this one tunnel.
QUENZO_JSON_DEFINE(PPTPInstance, F("name", &PPTPInstance::name), F("connect_to", &PPTPInstance::connect_to),
                   F("username", &PPTPInstance::username), F("password", &PPTPInstance::password),
                   F("profile", &PPTPInstance::profile, kOmitEmpty), F("require_mppe", &PPTPInstance::require_mppe),
                   F("default_route", &PPTPInstance::default_route), F("auto_reconnect", &PPTPInstance::auto_reconnect),
                   F("disabled", &PPTPInstance::disabled), F("comment", &PPTPInstance::comment, kOmitEmpty),
                   F("running", &PPTPInstance::running), F("assigned_ip", &PPTPInstance::assigned_ip, kOmitEmpty),
                   F("ppp_device", &PPTPInstance::ppp_device, kOmitEmpty),
                   F("last_error", &PPTPInstance::last_error, kOmitEmpty));

// There is no auto_reconnect key, unlike the PPPoE and PPTP clients. ipsec_secret belongs to this
// tunnel alone and is separate from the L2TP server's secret of the same key; it is flagged
// because a tunnel may have none.
QUENZO_JSON_DEFINE(L2TPInstance, F("name", &L2TPInstance::name), F("connect_to", &L2TPInstance::connect_to),
                   F("username", &L2TPInstance::username), F("password", &L2TPInstance::password),
                   F("profile", &L2TPInstance::profile, kOmitEmpty),
                   F("ipsec_secret", &L2TPInstance::ipsec_secret, kOmitEmpty),
                   F("default_route", &L2TPInstance::default_route), F("disabled", &L2TPInstance::disabled),
                   F("comment", &L2TPInstance::comment, kOmitEmpty), F("running", &L2TPInstance::running),
                   F("assigned_ip", &L2TPInstance::assigned_ip, kOmitEmpty),
                   F("ppp_device", &L2TPInstance::ppp_device, kOmitEmpty),
                   F("last_error", &L2TPInstance::last_error, kOmitEmpty));

}  // namespace quenzo::vpn
