// The dynamic routing records: the administrator's description of BGP, OSPF
// and routing filters as kept in dynamic.json (DynamicConfig and its lists),
// and the live records read back from the routing daemon.
//
// Every record travels unchanged to the API; the JSON keys and their order
// are the file's and the API's. Keys marked kOmitEmpty are left out when
// empty, zero or false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace quenzo::dynamicrouting {

// Global BGP settings. `running` is computed on reading.
struct BGPInstance {
  bool enabled = false;
  std::uint32_t as = 0;
  std::string router_id{};
  std::int64_t hold_time = 0;
  std::int64_t keepalive_time = 0;  // stored only
  bool redistribute_connected = false;
  bool redistribute_static = false;
  bool redistribute_ospf = false;
  bool running = false;

  friend bool operator==(const BGPInstance&, const BGPInstance&) = default;
};
QUENZO_JSON_FIELDS(BGPInstance, F("enabled", &BGPInstance::enabled), F("as", &BGPInstance::as),
                   F("router_id", &BGPInstance::router_id), F("hold_time", &BGPInstance::hold_time),
                   F("keepalive_time", &BGPInstance::keepalive_time),
                   F("redistribute_connected", &BGPInstance::redistribute_connected),
                   F("redistribute_static", &BGPInstance::redistribute_static),
                   F("redistribute_ospf", &BGPInstance::redistribute_ospf), F("running", &BGPInstance::running));

// One BGP neighbour. Most keys are options that clients may set and that are
// stored and returned as given; the generator reads the ones it names. The
// last four are live values that the peer listing fills from the routing
// daemon.
struct BGPPeer {
  std::string id{};
  std::string name{};
  bool enabled = false;
  std::string comment{};
  std::string instance{};
  std::string template_name{};  // "template"
  std::uint32_t local_as = 0;
  std::string router_id{};
  std::string afi{};
  std::string remote_address{};
  std::int64_t remote_port = 0;
  std::uint32_t remote_as = 0;
  std::string remote_allow_as{};
  std::string local_address{};
  std::int64_t local_port = 0;
  std::string local_role{};
  std::string password{};
  bool multihop = false;
  std::int64_t tx_ttl = 0;
  std::int64_t rx_min_ttl = 0;
  bool connect = false;
  bool listen = false;
  std::int64_t hold_time = 0;
  std::int64_t keepalive_time = 0;
  bool use_bfd = false;
  std::string routing_table{};
  std::string vrf{};
  bool no_client_reflect = false;
  bool redist_connected = false;
  bool redist_static = false;
  bool redist_ospf = false;
  bool redist_bgp = false;
  bool redist_rip = false;
  bool redist_vpn = false;
  bool redist_dhcp = false;
  bool redist_fantasy = false;
  bool redist_modem = false;
  bool redist_bgp_mpls_vpn = false;
  bool redist_slaac = false;
  bool default_originate = false;
  bool network_blackhole = false;
  bool no_early_cut = false;
  bool keep_sent_attrs = false;
  std::string input_affinity{};
  std::string output_affinity{};
  std::string nexthop_choice{};
  bool nexthop_self = false;
  std::int64_t default_prepend = 0;
  std::int64_t allow_as_in = 0;
  bool remove_private_as = false;
  bool as_override = false;
  bool ignore_as_path_len = false;
  std::string in_filter{};
  std::string in_accept_nlri{};
  std::string in_accept_communities{};
  std::string in_accept_ext_communities{};
  std::string in_accept_large_communities{};
  std::string in_filter_communities{};
  std::string in_filter_ext_communities{};
  std::string in_filter_large_communities{};
  bool in_filter_unknown = false;
  std::string out_filter{};
  std::string out_selection_policy{};
  std::string output_network{};
  std::vector<std::string> output_networks{};
  bool disabled = false;
  bool passive = false;
  std::string state{};
  std::string uptime{};
  std::int64_t prefix_received = 0;
  std::int64_t prefix_sent = 0;

  friend bool operator==(const BGPPeer&, const BGPPeer&) = default;
};
QUENZO_JSON_FIELDS(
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

// A prefix announced to every peer.
struct BGPNetwork {
  std::string id{};
  std::string network{};
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const BGPNetwork&, const BGPNetwork&) = default;
};
QUENZO_JSON_FIELDS(BGPNetwork, F("id", &BGPNetwork::id), F("network", &BGPNetwork::network),
                   F("disabled", &BGPNetwork::disabled), F("comment", &BGPNetwork::comment, kOmitEmpty));

// An OSPF instance; also the type of the single-instance record.
struct OSPFInstance {
  std::string id{};
  std::string name{};
  std::int64_t version = 0;
  std::string vrf{};
  std::string router_id{};
  std::string routing_table{};
  bool enabled = false;
  bool disabled = false;
  std::string comment{};
  bool redistribute_connected = false;
  bool redistribute_static = false;
  bool redistribute_bgp = false;
  std::int64_t default_metric = 0;
  bool running = false;

  friend bool operator==(const OSPFInstance&, const OSPFInstance&) = default;
};
QUENZO_JSON_FIELDS(OSPFInstance, F("id", &OSPFInstance::id), F("name", &OSPFInstance::name),
                   F("version", &OSPFInstance::version), F("vrf", &OSPFInstance::vrf),
                   F("router_id", &OSPFInstance::router_id),
                   F("routing_table", &OSPFInstance::routing_table, kOmitEmpty), F("enabled", &OSPFInstance::enabled),
                   F("disabled", &OSPFInstance::disabled), F("comment", &OSPFInstance::comment, kOmitEmpty),
                   F("redistribute_connected", &OSPFInstance::redistribute_connected),
                   F("redistribute_static", &OSPFInstance::redistribute_static),
                   F("redistribute_bgp", &OSPFInstance::redistribute_bgp),
                   F("default_metric", &OSPFInstance::default_metric), F("running", &OSPFInstance::running));

struct OSPFArea {
  std::string id{};
  std::string name{};
  std::string instance{};
  std::string area_id{};
  std::string area_type{};  // "default", "stub" or "nssa"
  std::int64_t default_cost = 0;
  bool no_summaries = false;
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const OSPFArea&, const OSPFArea&) = default;
};
QUENZO_JSON_FIELDS(OSPFArea, F("id", &OSPFArea::id), F("name", &OSPFArea::name),
                   F("instance", &OSPFArea::instance, kOmitEmpty), F("area_id", &OSPFArea::area_id),
                   F("area_type", &OSPFArea::area_type), F("default_cost", &OSPFArea::default_cost, kOmitEmpty),
                   F("no_summaries", &OSPFArea::no_summaries, kOmitEmpty), F("disabled", &OSPFArea::disabled),
                   F("comment", &OSPFArea::comment, kOmitEmpty));

struct OSPFAreaRange {
  std::string id{};
  std::string area{};
  std::string prefix{};
  std::int64_t cost = 0;
  bool advertise = false;
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const OSPFAreaRange&, const OSPFAreaRange&) = default;
};
QUENZO_JSON_FIELDS(OSPFAreaRange, F("id", &OSPFAreaRange::id), F("area", &OSPFAreaRange::area),
                   F("prefix", &OSPFAreaRange::prefix), F("cost", &OSPFAreaRange::cost),
                   F("advertise", &OSPFAreaRange::advertise), F("disabled", &OSPFAreaRange::disabled),
                   F("comment", &OSPFAreaRange::comment, kOmitEmpty));

// An OSPF interface template. The last three keys are older single-value
// forms, used only when their counterpart above is empty.
struct OSPFInterface {
  std::string id{};
  std::string interfaces{};
  std::string area{};
  std::string networks{};
  std::string network_type{};
  std::int64_t cost = 0;
  std::int64_t priority = 0;
  std::int64_t hello_interval = 0;
  std::int64_t dead_interval = 0;
  bool passive = false;
  std::string auth{};
  std::string auth_key{};
  bool disabled = false;
  std::string comment{};
  std::string network{};
  std::string interface {};
  std::string auth_type{};

  friend bool operator==(const OSPFInterface&, const OSPFInterface&) = default;
};
QUENZO_JSON_FIELDS(OSPFInterface, F("id", &OSPFInterface::id), F("interfaces", &OSPFInterface::interfaces, kOmitEmpty),
                   F("area", &OSPFInterface::area), F("networks", &OSPFInterface::networks, kOmitEmpty),
                   F("network_type", &OSPFInterface::network_type), F("cost", &OSPFInterface::cost),
                   F("priority", &OSPFInterface::priority), F("hello_interval", &OSPFInterface::hello_interval),
                   F("dead_interval", &OSPFInterface::dead_interval), F("passive", &OSPFInterface::passive),
                   F("auth", &OSPFInterface::auth, kOmitEmpty), F("auth_key", &OSPFInterface::auth_key, kOmitEmpty),
                   F("disabled", &OSPFInterface::disabled), F("comment", &OSPFInterface::comment, kOmitEmpty),
                   F("network", &OSPFInterface::network, kOmitEmpty),
                   F("interface", &OSPFInterface::interface, kOmitEmpty),
                   F("auth_type", &OSPFInterface::auth_type, kOmitEmpty));

// Stored only: nothing writes it to the routing daemon.
struct OSPFStaticNeighbor {
  std::string id{};
  std::string address{};
  std::string area{};
  std::int64_t poll_interval = 0;
  std::int64_t cost = 0;
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const OSPFStaticNeighbor&, const OSPFStaticNeighbor&) = default;
};
QUENZO_JSON_FIELDS(OSPFStaticNeighbor, F("id", &OSPFStaticNeighbor::id), F("address", &OSPFStaticNeighbor::address),
                   F("area", &OSPFStaticNeighbor::area), F("poll_interval", &OSPFStaticNeighbor::poll_interval),
                   F("cost", &OSPFStaticNeighbor::cost), F("disabled", &OSPFStaticNeighbor::disabled),
                   F("comment", &OSPFStaticNeighbor::comment, kOmitEmpty));

// One rule of a named filter chain: rule text in the router's filter
// language, or, when that is blank, the structured fields.
struct RoutingFilterRule {
  std::string id{};
  std::string chain{};
  std::int64_t rule_order = 0;
  std::string rule{};
  std::string action{};
  std::string prefix{};
  std::string prefix_len{};
  std::string match_protocol{};
  std::string match_as_path{};
  std::string match_community{};
  std::int64_t set_local_pref = 0;
  std::int64_t set_metric = 0;
  std::int64_t set_as_prepend = 0;
  std::string set_community{};
  std::string set_next_hop{};
  std::int64_t set_distance = 0;
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const RoutingFilterRule&, const RoutingFilterRule&) = default;
};
QUENZO_JSON_FIELDS(RoutingFilterRule, F("id", &RoutingFilterRule::id), F("chain", &RoutingFilterRule::chain),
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

// Stored only.
struct RoutingFilterSelectRule {
  std::string id{};
  std::string chain{};
  std::int64_t rule_order = 0;
  std::string rule{};
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const RoutingFilterSelectRule&, const RoutingFilterSelectRule&) = default;
};
QUENZO_JSON_FIELDS(RoutingFilterSelectRule, F("id", &RoutingFilterSelectRule::id),
                   F("chain", &RoutingFilterSelectRule::chain), F("rule_order", &RoutingFilterSelectRule::rule_order),
                   F("rule", &RoutingFilterSelectRule::rule), F("disabled", &RoutingFilterSelectRule::disabled),
                   F("comment", &RoutingFilterSelectRule::comment, kOmitEmpty));

// A named set of BGP communities, each "ASN:VALUE".
struct RoutingFilterCommunityList {
  std::string id{};
  std::string name{};
  std::vector<std::string> communities{};
  std::string regexp{};  // stored only
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const RoutingFilterCommunityList&, const RoutingFilterCommunityList&) = default;
};
QUENZO_JSON_FIELDS(RoutingFilterCommunityList, F("id", &RoutingFilterCommunityList::id),
                   F("name", &RoutingFilterCommunityList::name),
                   F("communities", &RoutingFilterCommunityList::communities),
                   F("regexp", &RoutingFilterCommunityList::regexp, kOmitEmpty),
                   F("disabled", &RoutingFilterCommunityList::disabled),
                   F("comment", &RoutingFilterCommunityList::comment, kOmitEmpty));

// A named set of AS numbers and ranges ("64512-65534, 65001").
struct RoutingFilterASList {
  std::string id{};
  std::string name{};
  std::string range{};
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const RoutingFilterASList&, const RoutingFilterASList&) = default;
};
QUENZO_JSON_FIELDS(RoutingFilterASList, F("id", &RoutingFilterASList::id), F("name", &RoutingFilterASList::name),
                   F("range", &RoutingFilterASList::range), F("disabled", &RoutingFilterASList::disabled),
                   F("comment", &RoutingFilterASList::comment, kOmitEmpty));

// The whole description: the root object of dynamic.json.
struct DynamicConfig {
  BGPInstance bgp_instance{};
  std::vector<BGPPeer> bgp_peers{};
  std::vector<BGPNetwork> bgp_networks{};
  std::vector<OSPFInstance> ospf_instances{};
  // The single-instance record: a copy of the last saved OSPF instance. The
  // generator still reads its router id and redistribution flags.
  OSPFInstance ospf_instance{};
  std::vector<OSPFArea> ospf_areas{};
  std::vector<OSPFAreaRange> ospf_area_ranges{};
  std::vector<OSPFInterface> ospf_interfaces{};
  std::vector<OSPFStaticNeighbor> ospf_static_nbrs{};
  std::vector<RoutingFilterRule> routing_filters{};
  std::vector<RoutingFilterSelectRule> routing_select_rules{};
  std::vector<RoutingFilterCommunityList> routing_community_lists{};
  std::vector<RoutingFilterASList> routing_as_lists{};

  friend bool operator==(const DynamicConfig&, const DynamicConfig&) = default;
};
QUENZO_JSON_FIELDS(DynamicConfig, F("bgp_instance", &DynamicConfig::bgp_instance),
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

// --- Live records, read back from the routing daemon -------------------------

// One route learnt by BGP; every alternative the daemon lists for a prefix is
// an entry of its own.
struct BGPRoute {
  std::string prefix{};
  std::string next_hop{};
  std::int64_t metric = 0;  // the MED
  std::int64_t weight = 0;  // always 0
  std::string path{};
  std::string origin{};
  bool best = false;

  friend bool operator==(const BGPRoute&, const BGPRoute&) = default;
};
QUENZO_JSON_FIELDS(BGPRoute, F("prefix", &BGPRoute::prefix), F("next_hop", &BGPRoute::next_hop),
                   F("metric", &BGPRoute::metric), F("weight", &BGPRoute::weight), F("path", &BGPRoute::path),
                   F("origin", &BGPRoute::origin), F("best", &BGPRoute::best));

struct OSPFInterfaceLive {
  std::string flags{};
  std::string interface {};
  std::string address{};
  std::string area{};
  std::int64_t instance_id = 0;
  std::string state{};
  std::int64_t cost = 0;
  std::int64_t priority = 0;

  friend bool operator==(const OSPFInterfaceLive&, const OSPFInterfaceLive&) = default;
};
QUENZO_JSON_FIELDS(OSPFInterfaceLive, F("flags", &OSPFInterfaceLive::flags),
                   F("interface", &OSPFInterfaceLive::interface), F("address", &OSPFInterfaceLive::address),
                   F("area", &OSPFInterfaceLive::area), F("instance_id", &OSPFInterfaceLive::instance_id),
                   F("state", &OSPFInterfaceLive::state), F("cost", &OSPFInterfaceLive::cost),
                   F("priority", &OSPFInterfaceLive::priority));

struct OSPFNeighbor {
  std::string flags{};
  std::string comment{};
  std::string instance{};
  std::string area{};
  std::string address{};
  std::string state{};
  std::int64_t state_changes = 0;
  std::string neighbor_id{};
  std::string interface {};
  std::string dead_timer{};
  std::int64_t priority = 0;

  friend bool operator==(const OSPFNeighbor&, const OSPFNeighbor&) = default;
};
QUENZO_JSON_FIELDS(OSPFNeighbor, F("flags", &OSPFNeighbor::flags), F("comment", &OSPFNeighbor::comment, kOmitEmpty),
                   F("instance", &OSPFNeighbor::instance), F("area", &OSPFNeighbor::area),
                   F("address", &OSPFNeighbor::address), F("state", &OSPFNeighbor::state),
                   F("state_changes", &OSPFNeighbor::state_changes),
                   F("neighbor_id", &OSPFNeighbor::neighbor_id, kOmitEmpty),
                   F("interface", &OSPFNeighbor::interface, kOmitEmpty),
                   F("dead_timer", &OSPFNeighbor::dead_timer, kOmitEmpty),
                   F("priority", &OSPFNeighbor::priority, kOmitEmpty));

struct OSPFLSA {
  std::string flags{};
  std::string instance{};
  std::string area{};
  std::string type{};
  std::string originator{};
  std::string id{};
  std::string link{};
  std::int64_t link_index = 0;
  std::string sequence{};
  std::int64_t age = 0;

  friend bool operator==(const OSPFLSA&, const OSPFLSA&) = default;
};
QUENZO_JSON_FIELDS(OSPFLSA, F("flags", &OSPFLSA::flags), F("instance", &OSPFLSA::instance), F("area", &OSPFLSA::area),
                   F("type", &OSPFLSA::type), F("originator", &OSPFLSA::originator), F("id", &OSPFLSA::id),
                   F("link", &OSPFLSA::link), F("link_index", &OSPFLSA::link_index), F("sequence", &OSPFLSA::sequence),
                   F("age", &OSPFLSA::age));

struct OSPFRoute {
  std::string prefix{};
  std::string route_type{};
  std::int64_t cost = 0;
  std::string area{};
  std::string next_hop{};
  std::string interface {};

  friend bool operator==(const OSPFRoute&, const OSPFRoute&) = default;
};
QUENZO_JSON_FIELDS(OSPFRoute, F("prefix", &OSPFRoute::prefix), F("route_type", &OSPFRoute::route_type),
                   F("cost", &OSPFRoute::cost), F("area", &OSPFRoute::area), F("next_hop", &OSPFRoute::next_hop),
                   F("interface", &OSPFRoute::interface));

// The dashboard summary.
struct DynamicRoutingSummary {
  bool bgp_enabled = false;
  bool bgp_running = false;
  std::int64_t bgp_peer_count = 0;
  std::int64_t bgp_established_count = 0;
  bool ospf_enabled = false;
  bool ospf_running = false;
  std::int64_t ospf_neighbor_count = 0;
  std::int64_t ospf_adjacent_count = 0;
  std::int64_t routing_filter_count = 0;

  friend bool operator==(const DynamicRoutingSummary&, const DynamicRoutingSummary&) = default;
};
QUENZO_JSON_FIELDS(DynamicRoutingSummary, F("bgp_enabled", &DynamicRoutingSummary::bgp_enabled),
                   F("bgp_running", &DynamicRoutingSummary::bgp_running),
                   F("bgp_peer_count", &DynamicRoutingSummary::bgp_peer_count),
                   F("bgp_established_count", &DynamicRoutingSummary::bgp_established_count),
                   F("ospf_enabled", &DynamicRoutingSummary::ospf_enabled),
                   F("ospf_running", &DynamicRoutingSummary::ospf_running),
                   F("ospf_neighbor_count", &DynamicRoutingSummary::ospf_neighbor_count),
                   F("ospf_adjacent_count", &DynamicRoutingSummary::ospf_adjacent_count),
                   F("routing_filter_count", &DynamicRoutingSummary::routing_filter_count));

}  // namespace quenzo::dynamicrouting
