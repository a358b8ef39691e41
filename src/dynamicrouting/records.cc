// The JSON fields of the records of dynamicrouting/records.h, compiled once.
#include "dynamicrouting/records.h"

#include "core/json.h"

namespace quenzo::dynamicrouting {

QUENZO_JSON_DEFINE(BGPInstance, F("enabled", &BGPInstance::enabled), F("as", &BGPInstance::as),
                   F("router_id", &BGPInstance::router_id), F("hold_time", &BGPInstance::hold_time),
                   F("keepalive_time", &BGPInstance::keepalive_time),
                   F("redistribute_connected", &BGPInstance::redistribute_connected),
                   F("redistribute_static", &BGPInstance::redistribute_static),
                   F("redistribute_ospf", &BGPInstance::redistribute_ospf), F("running", &BGPInstance::running));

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

QUENZO_JSON_DEFINE(OSPFInstance, F("id", &OSPFInstance::id), F("name", &OSPFInstance::name),
                   F("version", &OSPFInstance::version), F("vrf", &OSPFInstance::vrf),
                   F("router_id", &OSPFInstance::router_id),
                   F("routing_table", &OSPFInstance::routing_table, kOmitEmpty), F("enabled", &OSPFInstance::enabled),
                   F("disabled", &OSPFInstance::disabled), F("comment", &OSPFInstance::comment, kOmitEmpty),
                   F("redistribute_connected", &OSPFInstance::redistribute_connected),
                   F("redistribute_static", &OSPFInstance::redistribute_static),
                   F("redistribute_bgp", &OSPFInstance::redistribute_bgp),
                   F("default_metric", &OSPFInstance::default_metric), F("running", &OSPFInstance::running));

QUENZO_JSON_DEFINE(OSPFArea, F("id", &OSPFArea::id), F("name", &OSPFArea::name),
                   F("instance", &OSPFArea::instance, kOmitEmpty), F("area_id", &OSPFArea::area_id),
                   F("area_type", &OSPFArea::area_type), F("default_cost", &OSPFArea::default_cost, kOmitEmpty),
                   F("no_summaries", &OSPFArea::no_summaries, kOmitEmpty), F("disabled", &OSPFArea::disabled),
                   F("comment", &OSPFArea::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(OSPFAreaRange, F("id", &OSPFAreaRange::id), F("area", &OSPFAreaRange::area),
                   F("prefix", &OSPFAreaRange::prefix), F("cost", &OSPFAreaRange::cost),
                   F("advertise", &OSPFAreaRange::advertise), F("disabled", &OSPFAreaRange::disabled),
                   F("comment", &OSPFAreaRange::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(OSPFInterface, F("id", &OSPFInterface::id), F("interfaces", &OSPFInterface::interfaces, kOmitEmpty),
                   F("area", &OSPFInterface::area), F("networks", &OSPFInterface::networks, kOmitEmpty),
                   F("network_type", &OSPFInterface::network_type), F("cost", &OSPFInterface::cost),
                   F("priority", &OSPFInterface::priority), F("hello_interval", &OSPFInterface::hello_interval),
                   F("dead_interval", &OSPFInterface::dead_interval), F("passive", &OSPFInterface::passive),
                   F("auth", &OSPFInterface::auth, kOmitEmpty), F("auth_key", &OSPFInterface::auth_key, kOmitEmpty),
                   F("disabled", &OSPFInterface::disabled), F("comment", &OSPFInterface::comment, kOmitEmpty),
                   F("network", &OSPFInterface::network, kOmitEmpty),
                   F("interface", &OSPFInterface::interface, kOmitEmpty),
                   F("auth_type", &OSPFInterface::auth_type, kOmitEmpty));

QUENZO_JSON_DEFINE(OSPFStaticNeighbor, F("id", &OSPFStaticNeighbor::id), F("address", &OSPFStaticNeighbor::address),
                   F("area", &OSPFStaticNeighbor::area), F("poll_interval", &OSPFStaticNeighbor::poll_interval),
                   F("cost", &OSPFStaticNeighbor::cost), F("disabled", &OSPFStaticNeighbor::disabled),
                   F("comment", &OSPFStaticNeighbor::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(RoutingFilterRule, F("id", &RoutingFilterRule::id), F("chain", &RoutingFilterRule::chain),
                   F("rule_order", &RoutingFilterRule::rule_order), F("rule", &RoutingFilterRule::rule),
                   F("action", &RoutingFilterRule::action), F("prefix", &RoutingFilterRule::prefix, kOmitEmpty),
                   F("prefix_len", &RoutingFilterRule::prefix_len, kOmitEmpty),
                   F("match_protocol", &RoutingFilterRule::match_protocol, kOmitEmpty),
                   F("match_as_path", &RoutingFilterRule::match_as_path, kOmitEmpty),
                   F("match_community", &RoutingFilterRule::match_community, kOmitEmpty),
                   F("set_local_pref", &RoutingFilterRule::set_local_pref, kOmitEmpty),
                   F("set_metric", &RoutingFilterRule::set_metric, kOmitEmpty),
                   F("set_as_prepend", &RoutingFilterRule::set_as_prepend, kOmitEmpty),
                   F("set_community", &RoutingFilterRule::set_community, kOmitEmpty),
                   F("set_next_hop", &RoutingFilterRule::set_next_hop, kOmitEmpty),
                   F("set_distance", &RoutingFilterRule::set_distance, kOmitEmpty),
                   F("disabled", &RoutingFilterRule::disabled), F("comment", &RoutingFilterRule::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(RoutingFilterSelectRule, F("id", &RoutingFilterSelectRule::id),
                   F("chain", &RoutingFilterSelectRule::chain), F("rule_order", &RoutingFilterSelectRule::rule_order),
                   F("rule", &RoutingFilterSelectRule::rule), F("disabled", &RoutingFilterSelectRule::disabled),
                   F("comment", &RoutingFilterSelectRule::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(RoutingFilterCommunityList, F("id", &RoutingFilterCommunityList::id),
                   F("name", &RoutingFilterCommunityList::name),
                   F("communities", &RoutingFilterCommunityList::communities),
                   F("regexp", &RoutingFilterCommunityList::regexp, kOmitEmpty),
                   F("disabled", &RoutingFilterCommunityList::disabled),
                   F("comment", &RoutingFilterCommunityList::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(RoutingFilterASList, F("id", &RoutingFilterASList::id), F("name", &RoutingFilterASList::name),
                   F("range", &RoutingFilterASList::range), F("disabled", &RoutingFilterASList::disabled),
                   F("comment", &RoutingFilterASList::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(DynamicConfig, F("bgp_instance", &DynamicConfig::bgp_instance),
                   F("bgp_peers", &DynamicConfig::bgp_peers), F("bgp_networks", &DynamicConfig::bgp_networks),
                   F("ospf_instances", &DynamicConfig::ospf_instances),
                   F("ospf_instance", &DynamicConfig::ospf_instance), F("ospf_areas", &DynamicConfig::ospf_areas),
                   F("ospf_area_ranges", &DynamicConfig::ospf_area_ranges),
                   F("ospf_interfaces", &DynamicConfig::ospf_interfaces),
                   F("ospf_static_nbrs", &DynamicConfig::ospf_static_nbrs),
                   F("routing_filters", &DynamicConfig::routing_filters),
                   F("routing_select_rules", &DynamicConfig::routing_select_rules),
                   F("routing_community_lists", &DynamicConfig::routing_community_lists),
                   F("routing_as_lists", &DynamicConfig::routing_as_lists));

QUENZO_JSON_DEFINE(BGPRoute, F("prefix", &BGPRoute::prefix), F("next_hop", &BGPRoute::next_hop),
                   F("metric", &BGPRoute::metric), F("weight", &BGPRoute::weight), F("path", &BGPRoute::path),
                   F("origin", &BGPRoute::origin), F("best", &BGPRoute::best));

QUENZO_JSON_DEFINE(OSPFInterfaceLive, F("flags", &OSPFInterfaceLive::flags),
                   F("interface", &OSPFInterfaceLive::interface), F("address", &OSPFInterfaceLive::address),
                   F("area", &OSPFInterfaceLive::area), F("instance_id", &OSPFInterfaceLive::instance_id),
                   F("state", &OSPFInterfaceLive::state), F("cost", &OSPFInterfaceLive::cost),
                   F("priority", &OSPFInterfaceLive::priority));

QUENZO_JSON_DEFINE(OSPFNeighbor, F("flags", &OSPFNeighbor::flags), F("comment", &OSPFNeighbor::comment, kOmitEmpty),
                   F("instance", &OSPFNeighbor::instance), F("area", &OSPFNeighbor::area),
                   F("address", &OSPFNeighbor::address), F("state", &OSPFNeighbor::state),
                   F("state_changes", &OSPFNeighbor::state_changes),
                   F("neighbor_id", &OSPFNeighbor::neighbor_id, kOmitEmpty),
                   F("interface", &OSPFNeighbor::interface, kOmitEmpty),
                   F("dead_timer", &OSPFNeighbor::dead_timer, kOmitEmpty),
                   F("priority", &OSPFNeighbor::priority, kOmitEmpty));

QUENZO_JSON_DEFINE(OSPFLSA, F("flags", &OSPFLSA::flags), F("instance", &OSPFLSA::instance), F("area", &OSPFLSA::area),
                   F("type", &OSPFLSA::type), F("originator", &OSPFLSA::originator), F("id", &OSPFLSA::id),
                   F("link", &OSPFLSA::link), F("link_index", &OSPFLSA::link_index), F("sequence", &OSPFLSA::sequence),
                   F("age", &OSPFLSA::age));

QUENZO_JSON_DEFINE(OSPFRoute, F("prefix", &OSPFRoute::prefix), F("route_type", &OSPFRoute::route_type),
                   F("cost", &OSPFRoute::cost), F("area", &OSPFRoute::area), F("next_hop", &OSPFRoute::next_hop),
                   F("interface", &OSPFRoute::interface));

QUENZO_JSON_DEFINE(DynamicRoutingSummary, F("bgp_enabled", &DynamicRoutingSummary::bgp_enabled),
                   F("bgp_running", &DynamicRoutingSummary::bgp_running),
                   F("bgp_peer_count", &DynamicRoutingSummary::bgp_peer_count),
                   F("bgp_established_count", &DynamicRoutingSummary::bgp_established_count),
                   F("ospf_enabled", &DynamicRoutingSummary::ospf_enabled),
                   F("ospf_running", &DynamicRoutingSummary::ospf_running),
                   F("ospf_neighbor_count", &DynamicRoutingSummary::ospf_neighbor_count),
                   F("ospf_adjacent_count", &DynamicRoutingSummary::ospf_adjacent_count),
                   F("routing_filter_count", &DynamicRoutingSummary::routing_filter_count));

}  // namespace quenzo::dynamicrouting
