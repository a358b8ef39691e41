// The JSON fields of the stored settings of dynamicrouting/records.h and
// their settings file (host::RecordStore), compiled once. The records it
// holds are defined in records_bgp.cc, records_ospf.cc and
// records_filters.cc.
#include "dynamicrouting/records.h"

#include "core/json.h"
#include "host/record_store_impl.h"

namespace quenzo::dynamicrouting {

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

}  // namespace quenzo::dynamicrouting

template class quenzo::host::RecordStore<quenzo::dynamicrouting::DynamicConfig>;
