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

#include "core/json_decl.h"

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
QUENZO_JSON_DECLARE(BGPInstance);

// One BGP neighbour. Most keys are options that clients may set and that are
// stored and returned as given; the generator reads the ones it names. The
// last four are live values that the peer listing fills from the routing
// daemon.
struct BGPPeer {
  std::string id{};
  std::string name{};
  bool enabled = false;  // always !disabled, which decides (set at save and load)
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
QUENZO_JSON_DECLARE(BGPPeer);

// A prefix announced to every peer.
struct BGPNetwork {
  std::string id{};
  std::string network{};
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const BGPNetwork&, const BGPNetwork&) = default;
};
QUENZO_JSON_DECLARE(BGPNetwork);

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
QUENZO_JSON_DECLARE(OSPFInstance);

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
QUENZO_JSON_DECLARE(OSPFArea);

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
QUENZO_JSON_DECLARE(OSPFAreaRange);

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
QUENZO_JSON_DECLARE(OSPFInterface);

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
QUENZO_JSON_DECLARE(OSPFStaticNeighbor);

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
QUENZO_JSON_DECLARE(RoutingFilterRule);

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
QUENZO_JSON_DECLARE(RoutingFilterSelectRule);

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
QUENZO_JSON_DECLARE(RoutingFilterCommunityList);

// A named set of AS numbers and ranges ("64512-65534, 65001").
struct RoutingFilterASList {
  std::string id{};
  std::string name{};
  std::string range{};
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const RoutingFilterASList&, const RoutingFilterASList&) = default;
};
QUENZO_JSON_DECLARE(RoutingFilterASList);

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
QUENZO_JSON_DECLARE(DynamicConfig);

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
QUENZO_JSON_DECLARE(BGPRoute);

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
QUENZO_JSON_DECLARE(OSPFInterfaceLive);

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
QUENZO_JSON_DECLARE(OSPFNeighbor);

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
QUENZO_JSON_DECLARE(OSPFLSA);

struct OSPFRoute {
  std::string prefix{};
  std::string route_type{};
  std::int64_t cost = 0;
  std::string area{};
  std::string next_hop{};
  std::string interface {};

  friend bool operator==(const OSPFRoute&, const OSPFRoute&) = default;
};
QUENZO_JSON_DECLARE(OSPFRoute);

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
QUENZO_JSON_DECLARE(DynamicRoutingSummary);

}  // namespace quenzo::dynamicrouting
