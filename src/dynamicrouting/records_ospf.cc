// The JSON fields of the OSPF records of dynamicrouting/records.h, compiled
// once.
#include "dynamicrouting/records.h"

#include "core/json.h"

namespace quenzo::dynamicrouting {

// DynamicConfig uses this type twice, for the ospf_instances list and for the single
// ospf_instance, so any change to these keys alters both places in dynamic.json. Both enabled and
// disabled are written even when false, and vrf is kept when empty, unlike the vrf of a BGP peer;
// only routing_table and comment can be missing.
QUENZO_JSON_DEFINE(OSPFInstance, F("id", &OSPFInstance::id), F("name", &OSPFInstance::name),
                   F("version", &OSPFInstance::version), F("vrf", &OSPFInstance::vrf),
                   F("router_id", &OSPFInstance::router_id),
                   F("routing_table", &OSPFInstance::routing_table, kOmitEmpty), F("enabled", &OSPFInstance::enabled),
                   F("disabled", &OSPFInstance::disabled), F("comment", &OSPFInstance::comment, kOmitEmpty),
                   F("redistribute_connected", &OSPFInstance::redistribute_connected),
                   F("redistribute_static", &OSPFInstance::redistribute_static),
                   F("redistribute_bgp", &OSPFInstance::redistribute_bgp),
                   F("default_metric", &OSPFInstance::default_metric), F("running", &OSPFInstance::running));

// default_cost and no_summaries appear only when set: an area with default_cost 10 carries the
// key, one with 0 does not. area_type is written even when empty.
QUENZO_JSON_DEFINE(OSPFArea, F("id", &OSPFArea::id), F("name", &OSPFArea::name),
                   F("instance", &OSPFArea::instance, kOmitEmpty), F("area_id", &OSPFArea::area_id),
                   F("area_type", &OSPFArea::area_type), F("default_cost", &OSPFArea::default_cost, kOmitEmpty),
                   F("no_summaries", &OSPFArea::no_summaries, kOmitEmpty), F("disabled", &OSPFArea::disabled),
                   F("comment", &OSPFArea::comment, kOmitEmpty));

// advertise is written in both states, so false is an explicit choice in the file, and a cost of 0
// is kept too.
QUENZO_JSON_DEFINE(OSPFAreaRange, F("id", &OSPFAreaRange::id), F("area", &OSPFAreaRange::area),
                   F("prefix", &OSPFAreaRange::prefix), F("cost", &OSPFAreaRange::cost),
                   F("advertise", &OSPFAreaRange::advertise), F("disabled", &OSPFAreaRange::disabled),
                   F("comment", &OSPFAreaRange::comment, kOmitEmpty));

// The plural keys and auth, as well as their older forms network, interface and auth_type, are all
// left out when empty, so a template shows just the form it was saved in. One with interface
// "eth0" and empty interfaces writes only interface; one with interfaces "eth0" writes only
// interfaces. The timers, cost and priority are written even at 0.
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

// poll_interval and cost are written even at 0; comment is the one key that can be missing.
QUENZO_JSON_DEFINE(OSPFStaticNeighbor, F("id", &OSPFStaticNeighbor::id), F("address", &OSPFStaticNeighbor::address),
                   F("area", &OSPFStaticNeighbor::area), F("poll_interval", &OSPFStaticNeighbor::poll_interval),
                   F("cost", &OSPFStaticNeighbor::cost), F("disabled", &OSPFStaticNeighbor::disabled),
                   F("comment", &OSPFStaticNeighbor::comment, kOmitEmpty));

}  // namespace quenzo::dynamicrouting
