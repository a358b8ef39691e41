// The JSON fields of the routing records and their stores, compiled once.
#include "routing/records.h"

#include "core/json.h"
#include "host/record_store.h"
#include "host/record_store_impl.h"

namespace quenzo::routing {

// Ties each routing record type to its JSON keys and gives each list of records its compiled
// store. Every entry pairs a key with a member pointer, so these strings are the format of stored
// and exchanged records: renaming a key makes existing data lose that field, and a member left out
// of its list is not carried by the JSON at all. The key "static" belongs to is_static, since the
// plain word is reserved in C++.
QUENZO_JSON_DEFINE(RouteItem, F("id", &RouteItem::id), F("dst_address", &RouteItem::dst_address),
                   F("gateway", &RouteItem::gateway), F("interface", &RouteItem::interface),
                   F("distance", &RouteItem::distance), F("protocol", &RouteItem::protocol, kOmitEmpty),
                   F("routing_table", &RouteItem::routing_table), F("table_id", &RouteItem::table_id),
                   F("active", &RouteItem::active), F("dynamic", &RouteItem::dynamic),
                   F("connect", &RouteItem::connect), F("static", &RouteItem::is_static), F("ecmp", &RouteItem::ecmp),
                   F("multicast", &RouteItem::multicast), F("is_multipath", &RouteItem::is_multipath),
                   F("disabled", &RouteItem::disabled), F("comment", &RouteItem::comment, kOmitEmpty),
                   F("check_gateway", &RouteItem::check_gateway, kOmitEmpty),
                   F("check_target", &RouteItem::check_target, kOmitEmpty),
                   F("check_interval", &RouteItem::check_interval, kOmitEmpty),
                   F("check_threshold", &RouteItem::check_threshold, kOmitEmpty),
                   F("health_status", &RouteItem::health_status, kOmitEmpty),
                   F("health_rtt_ms", &RouteItem::health_rtt_ms, kOmitEmpty),
                   F("health_loss_pct", &RouteItem::health_loss_pct, kOmitEmpty),
                   F("health_fail_count", &RouteItem::health_fail_count, kOmitEmpty),
                   F("health_last_check", &RouteItem::health_last_check, kOmitEmpty),
                   F("old_dst_address", &RouteItem::old_dst_address, kOmitEmpty),
                   F("old_gateway", &RouteItem::old_gateway, kOmitEmpty),
                   F("old_routing_table", &RouteItem::old_routing_table, kOmitEmpty),
                   F("old_distance", &RouteItem::old_distance, kOmitEmpty),
                   F("old_interface", &RouteItem::old_interface, kOmitEmpty));

// An empty source, destination or mark means that the rule does not select by it, and RuleSelector
// leaves that word out of the command. Priority, table, table_id and action carry no kOmitEmpty.
QUENZO_JSON_DEFINE(PolicyRuleItem, F("id", &PolicyRuleItem::id), F("priority", &PolicyRuleItem::priority),
                   F("src_address", &PolicyRuleItem::src_address, kOmitEmpty),
                   F("dst_address", &PolicyRuleItem::dst_address, kOmitEmpty),
                   F("routing_mark", &PolicyRuleItem::routing_mark, kOmitEmpty), F("table", &PolicyRuleItem::table),
                   F("table_id", &PolicyRuleItem::table_id), F("action", &PolicyRuleItem::action),
                   F("comment", &PolicyRuleItem::comment, kOmitEmpty),
                   F("is_default", &PolicyRuleItem::is_default, kOmitEmpty),
                   F("is_system", &PolicyRuleItem::is_system, kOmitEmpty));

// Name and number each identify a table on their own, and SaveTable refuses a second record that
// repeats either of them.
QUENZO_JSON_DEFINE(RoutingTableItem, F("name", &RoutingTableItem::name), F("table_id", &RoutingTableItem::table_id),
                   F("comment", &RoutingTableItem::comment, kOmitEmpty));

}  // namespace quenzo::routing

// The explicit instantiation emits the store's members for this list type here, where
// record_store_impl.h is included. A further record list needs its own line, or code that uses its
// store may fail to link.
template class quenzo::host::RecordStore<std::vector<quenzo::routing::RouteItem>>;
template class quenzo::host::RecordStore<std::vector<quenzo::routing::PolicyRuleItem>>;
template class quenzo::host::RecordStore<std::vector<quenzo::routing::RoutingTableItem>>;
