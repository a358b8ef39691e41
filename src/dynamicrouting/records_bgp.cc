// The JSON fields of the BGP records of dynamicrouting/records.h, compiled
// once.
#include "dynamicrouting/records.h"

#include "core/json.h"

namespace quenzo::dynamicrouting {

// No key here is marked kOmitEmpty, so even an untouched instance goes out with all nine keys:
// enabled false, router_id an empty string, hold_time 0. A client can therefore read each setting
// without testing whether it is there. The order of the entries is the order of the keys in
// dynamic.json and in the API, so a new member belongs where its key should appear. running sits
// in the same list as the stored settings although its value is worked out on reading.
QUENZO_JSON_DEFINE(BGPInstance, F("enabled", &BGPInstance::enabled), F("as", &BGPInstance::as),
                   F("router_id", &BGPInstance::router_id), F("hold_time", &BGPInstance::hold_time),
                   F("keepalive_time", &BGPInstance::keepalive_time),
                   F("redistribute_connected", &BGPInstance::redistribute_connected),
                   F("redistribute_static", &BGPInstance::redistribute_static),
                   F("redistribute_ospf", &BGPInstance::redistribute_ospf), F("running", &BGPInstance::running));

// Nineteen keys are written whatever their value, among them remote_address, multihop, the four
// redist flags for connected, static, ospf and bgp, disabled, and both prefix counters; the rest
// vanish when empty, zero or false. A peer with hold_time 0 and remote_as 0 thus shows remote_as
// but no hold_time, and one without a session lacks state and uptime yet still reports
// prefix_received 0. Leaving a key out agrees with records.h, where each such member also starts
// empty, zero or false; keep the two in step. template_name is stored as "template", a word C++
// reserves and a member cannot bear.
QUENZO_JSON_DEFINE(
    BGPPeer, F("id", &BGPPeer::id), F("name", &BGPPeer::name), F("enabled", &BGPPeer::enabled),
    F("comment", &BGPPeer::comment, kOmitEmpty), F("instance", &BGPPeer::instance, kOmitEmpty),
    F("template", &BGPPeer::template_name, kOmitEmpty), F("local_as", &BGPPeer::local_as, kOmitEmpty),
    F("router_id", &BGPPeer::router_id, kOmitEmpty), F("afi", &BGPPeer::afi, kOmitEmpty),
    F("remote_address", &BGPPeer::remote_address), F("remote_port", &BGPPeer::remote_port, kOmitEmpty),
    F("remote_as", &BGPPeer::remote_as), F("remote_allow_as", &BGPPeer::remote_allow_as, kOmitEmpty),
    F("local_address", &BGPPeer::local_address, kOmitEmpty), F("local_port", &BGPPeer::local_port, kOmitEmpty),
    F("local_role", &BGPPeer::local_role, kOmitEmpty), F("password", &BGPPeer::password, kOmitEmpty),
    F("multihop", &BGPPeer::multihop), F("tx_ttl", &BGPPeer::tx_ttl, kOmitEmpty),
    F("rx_min_ttl", &BGPPeer::rx_min_ttl, kOmitEmpty), F("connect", &BGPPeer::connect), F("listen", &BGPPeer::listen),
    F("hold_time", &BGPPeer::hold_time, kOmitEmpty), F("keepalive_time", &BGPPeer::keepalive_time, kOmitEmpty),
    F("use_bfd", &BGPPeer::use_bfd, kOmitEmpty), F("routing_table", &BGPPeer::routing_table, kOmitEmpty),
    F("vrf", &BGPPeer::vrf, kOmitEmpty), F("no_client_reflect", &BGPPeer::no_client_reflect, kOmitEmpty),
    F("redist_connected", &BGPPeer::redist_connected), F("redist_static", &BGPPeer::redist_static),
    F("redist_ospf", &BGPPeer::redist_ospf), F("redist_bgp", &BGPPeer::redist_bgp),
    F("redist_rip", &BGPPeer::redist_rip, kOmitEmpty), F("redist_vpn", &BGPPeer::redist_vpn, kOmitEmpty),
    F("redist_dhcp", &BGPPeer::redist_dhcp, kOmitEmpty), F("redist_fantasy", &BGPPeer::redist_fantasy, kOmitEmpty),
    F("redist_modem", &BGPPeer::redist_modem, kOmitEmpty),
    F("redist_bgp_mpls_vpn", &BGPPeer::redist_bgp_mpls_vpn, kOmitEmpty),
    F("redist_slaac", &BGPPeer::redist_slaac, kOmitEmpty), F("default_originate", &BGPPeer::default_originate),
    F("network_blackhole", &BGPPeer::network_blackhole, kOmitEmpty),
    F("no_early_cut", &BGPPeer::no_early_cut, kOmitEmpty), F("keep_sent_attrs", &BGPPeer::keep_sent_attrs, kOmitEmpty),
    F("input_affinity", &BGPPeer::input_affinity, kOmitEmpty),
    F("output_affinity", &BGPPeer::output_affinity, kOmitEmpty),
    F("nexthop_choice", &BGPPeer::nexthop_choice, kOmitEmpty), F("nexthop_self", &BGPPeer::nexthop_self),
    F("default_prepend", &BGPPeer::default_prepend, kOmitEmpty), F("allow_as_in", &BGPPeer::allow_as_in, kOmitEmpty),
    F("remove_private_as", &BGPPeer::remove_private_as), F("as_override", &BGPPeer::as_override, kOmitEmpty),
    F("ignore_as_path_len", &BGPPeer::ignore_as_path_len, kOmitEmpty), F("in_filter", &BGPPeer::in_filter, kOmitEmpty),
    F("in_accept_nlri", &BGPPeer::in_accept_nlri, kOmitEmpty),
    F("in_accept_communities", &BGPPeer::in_accept_communities, kOmitEmpty),
    F("in_accept_ext_communities", &BGPPeer::in_accept_ext_communities, kOmitEmpty),
    F("in_accept_large_communities", &BGPPeer::in_accept_large_communities, kOmitEmpty),
    F("in_filter_communities", &BGPPeer::in_filter_communities, kOmitEmpty),
    F("in_filter_ext_communities", &BGPPeer::in_filter_ext_communities, kOmitEmpty),
    F("in_filter_large_communities", &BGPPeer::in_filter_large_communities, kOmitEmpty),
    F("in_filter_unknown", &BGPPeer::in_filter_unknown, kOmitEmpty), F("out_filter", &BGPPeer::out_filter, kOmitEmpty),
    F("out_selection_policy", &BGPPeer::out_selection_policy, kOmitEmpty),
    F("output_network", &BGPPeer::output_network, kOmitEmpty),
    F("output_networks", &BGPPeer::output_networks, kOmitEmpty), F("disabled", &BGPPeer::disabled),
    F("passive", &BGPPeer::passive), F("state", &BGPPeer::state, kOmitEmpty), F("uptime", &BGPPeer::uptime, kOmitEmpty),
    F("prefix_received", &BGPPeer::prefix_received), F("prefix_sent", &BGPPeer::prefix_sent));

QUENZO_JSON_DEFINE(BGPNetwork, F("id", &BGPNetwork::id), F("network", &BGPNetwork::network),
                   F("disabled", &BGPNetwork::disabled), F("comment", &BGPNetwork::comment, kOmitEmpty));

}  // namespace quenzo::dynamicrouting
