// The JSON fields of the firewall's records other than the rule kinds,
// compiled once (the rule kinds': rules_filter.cc, rules_nat.cc,
// rules_mangle.cc).
#include "firewall/rules.h"

#include "core/json.h"

namespace quenzo::firewall {

// Only the comment is left out when empty; disabled is written even when false. The keys are texts
// of their own, so renaming a member leaves the JSON as it is, while changing a key changes what
// readers get.
QUENZO_JSON_DEFINE(AddressListEntry, F("id", &AddressListEntry::id), F("name", &AddressListEntry::name),
                   F("address", &AddressListEntry::address), F("comment", &AddressListEntry::comment, kOmitEmpty),
                   F("disabled", &AddressListEntry::disabled));

// No count carries kOmitEmpty, so a firewall without NAT rules still shows its count as 0. Unlike
// the rule kinds, these records have no field table: a member added to the struct needs its own
// row here to reach the JSON.
QUENZO_JSON_DEFINE(FirewallSummary, F("filter_rules_count", &FirewallSummary::filter_rules_count),
                   F("nat_rules_count", &FirewallSummary::nat_rules_count),
                   F("mangle_rules_count", &FirewallSummary::mangle_rules_count),
                   F("address_lists_count", &FirewallSummary::address_lists_count),
                   F("geo_countries_count", &FirewallSummary::geo_countries_count),
                   F("geo_subnets_count", &FirewallSummary::geo_subnets_count),
                   F("active_connections", &FirewallSummary::active_connections));

// Ports, timeout and assured are written even when 0 or false. The listing leaves bytes and
// packets at 0, so kOmitEmpty keeps both keys out of its answers.
QUENZO_JSON_DEFINE(ActiveConnection, F("id", &ActiveConnection::id), F("protocol", &ActiveConnection::protocol),
                   F("src_address", &ActiveConnection::src_address), F("src_port", &ActiveConnection::src_port),
                   F("dst_address", &ActiveConnection::dst_address), F("dst_port", &ActiveConnection::dst_port),
                   F("reply_src_address", &ActiveConnection::reply_src_address),
                   F("reply_src_port", &ActiveConnection::reply_src_port),
                   F("reply_dst_address", &ActiveConnection::reply_dst_address),
                   F("reply_dst_port", &ActiveConnection::reply_dst_port), F("tcp_state", &ActiveConnection::tcp_state),
                   F("timeout", &ActiveConnection::timeout),
                   F("connection_mark", &ActiveConnection::connection_mark, kOmitEmpty),
                   F("assured", &ActiveConnection::assured), F("bytes", &ActiveConnection::bytes, kOmitEmpty),
                   F("packets", &ActiveConnection::packets, kOmitEmpty));

}  // namespace quenzo::firewall
