// The JSON fields of the live state and summary records of
// dynamicrouting/records.h (answers only, never stored), compiled once.
#include "dynamicrouting/records.h"

#include "core/json.h"

namespace quenzo::dynamicrouting {

// All seven keys are written for each route, weight included although it stays 0, and best false
// is explicit. A prefix with two alternatives gives two objects with the same prefix, so a client
// must not use prefix alone as a key.
QUENZO_JSON_DEFINE(BGPRoute, F("prefix", &BGPRoute::prefix), F("next_hop", &BGPRoute::next_hop),
                   F("metric", &BGPRoute::metric), F("weight", &BGPRoute::weight), F("path", &BGPRoute::path),
                   F("origin", &BGPRoute::origin), F("best", &BGPRoute::best));

// Unlike the stored template OSPFInterface, where interface is an older key left out when empty,
// the live record writes interface at all times, and a cost or instance_id of 0 too.
QUENZO_JSON_DEFINE(OSPFInterfaceLive, F("flags", &OSPFInterfaceLive::flags),
                   F("interface", &OSPFInterfaceLive::interface), F("address", &OSPFInterfaceLive::address),
                   F("area", &OSPFInterfaceLive::area), F("instance_id", &OSPFInterfaceLive::instance_id),
                   F("state", &OSPFInterfaceLive::state), F("cost", &OSPFInterfaceLive::cost),
                   F("priority", &OSPFInterfaceLive::priority));

// priority is dropped at 0, which in OSPF is a real value: such a router never becomes the
// designated router. A client should take a missing priority as 0. state_changes, by contrast, is
// written at 0.
QUENZO_JSON_DEFINE(OSPFNeighbor, F("flags", &OSPFNeighbor::flags), F("comment", &OSPFNeighbor::comment, kOmitEmpty),
                   F("instance", &OSPFNeighbor::instance), F("area", &OSPFNeighbor::area),
                   F("address", &OSPFNeighbor::address), F("state", &OSPFNeighbor::state),
                   F("state_changes", &OSPFNeighbor::state_changes),
                   F("neighbor_id", &OSPFNeighbor::neighbor_id, kOmitEmpty),
                   F("interface", &OSPFNeighbor::interface, kOmitEmpty),
                   F("dead_timer", &OSPFNeighbor::dead_timer, kOmitEmpty),
                   F("priority", &OSPFNeighbor::priority, kOmitEmpty));

// sequence goes out as text while age and link_index are numbers. Nothing is left out, so an entry
// without a link still has an empty link and its link_index.
QUENZO_JSON_DEFINE(OSPFLSA, F("flags", &OSPFLSA::flags), F("instance", &OSPFLSA::instance), F("area", &OSPFLSA::area),
                   F("type", &OSPFLSA::type), F("originator", &OSPFLSA::originator), F("id", &OSPFLSA::id),
                   F("link", &OSPFLSA::link), F("link_index", &OSPFLSA::link_index), F("sequence", &OSPFLSA::sequence),
                   F("age", &OSPFLSA::age));

// A route with no next hop keeps an empty next_hop key, so all rows have the same six keys.
QUENZO_JSON_DEFINE(OSPFRoute, F("prefix", &OSPFRoute::prefix), F("route_type", &OSPFRoute::route_type),
                   F("cost", &OSPFRoute::cost), F("area", &OSPFRoute::area), F("next_hop", &OSPFRoute::next_hop),
                   F("interface", &OSPFRoute::interface));

// Zero counts and false flags are written, so the dashboard can tell "no neighbours" from an
// answer that lacks the figure. Enabled and running are separate keys, as a protocol can be
// enabled while it is not running.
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
