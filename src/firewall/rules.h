// The firewall's records: filter, NAT and mangle rules, address-list entries,
// the summary and the tracked connections.
//
// Each rule kind is declared once, by a field table: one row per JSON key,
// in the order of the JSON members, giving the member's type, whether the key
// is always written or left out when empty, and the form its value must have
// when it reaches the ruleset ("stored" for keys without a form of their
// own: those only kept and given back, and the conditions, which
// conditions.h checks and compiles as a whole). The struct, its JSON codec and its value checks (forms.h) are all
// generated from that one table, so they cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace quenzo::firewall {

using Text = std::string;
using TextList = std::vector<std::string>;
using Int = std::int64_t;
using Counter = std::uint64_t;

// Column 3 of the field tables: kAlwaysWritten or kOmitIfEmpty (the JSON
// codec's flags, named in rules_json.h, which generates the codec).

// Column 4 of the field tables: the form a value must have (forms.h).
enum class Form {
  kStored,         // no form of its own (see above)
  kRuleID,         // written inside the comment's quotes
  kChain,          // a chain name; whether it may be empty is the table's rule
  kJumpTarget,     // a chain name
  kAction,         // the table's closed set of actions
  kAddress,        // IPv4 address or network, optionally after "!"
  kProtocol,       // a protocol name or number 0-255
  kPorts,          // ports and ranges, a comma list of at most 15 ports
  kInterface,      // an interface name, optionally after "!"
  kInterfaceList,  // an interface role, optionally after "!"
  kMark,           // a mark name or number to match, optionally after "!"
  kNewMark,        // a mark name or number to set
  kStates,         // connection-tracking states
  kListRef,        // an address-list reference
  kGeoRef,         // a country or preset reference
  kLogPrefix,      // written inside the log prefix's quotes
  kRejectWith,     // the reject replies
  kNATAddress,     // IPv4 address or range a-b
  kNATPorts,       // a port or range a-b
  kMSS,            // clamp-to-pmtu or an MSS
  kDSCP,           // 0-63
  kTTL,            // +n, -n or n
  kPriority,       // 0-7
  kListTimeout,    // how long an added address stays: none, seconds, 1d 00:00:00, 1h30m
};

// X(key, type, flags, form)
//
// The fields the tables share are listed once, in runs; each table strings
// its own fields and the runs together in the order of its JSON members,
// which the stored files keep (a file written before is read back and
// written again byte for byte).

// The addresses, protocol, ports and interfaces, right after the fields of
// the action.
#define QUENZO_FIREWALL_ADDRESS_FIELDS(X)         \
  X(src_address, Text, kOmitIfEmpty, kAddress)    \
  X(dst_address, Text, kOmitIfEmpty, kAddress)    \
  X(protocol, Text, kOmitIfEmpty, kProtocol)      \
  X(src_port, Text, kOmitIfEmpty, kPorts)         \
  X(dst_port, Text, kOmitIfEmpty, kPorts)         \
  X(in_interface, Text, kOmitIfEmpty, kInterface) \
  X(out_interface, Text, kOmitIfEmpty, kInterface)

// Connection states and marks (filter and mangle; nat keeps its marks
// further on).
#define QUENZO_FIREWALL_STATE_FIELDS(X)                \
  X(connection_state, TextList, kOmitIfEmpty, kStates) \
  X(connection_mark, Text, kOmitIfEmpty, kMark)        \
  X(routing_mark, Text, kOmitIfEmpty, kMark)

#define QUENZO_FIREWALL_MARK_FIELDS(X)          \
  X(connection_mark, Text, kOmitIfEmpty, kMark) \
  X(routing_mark, Text, kOmitIfEmpty, kMark)

// Address lists and countries.
#define QUENZO_FIREWALL_LIST_FIELDS(X)              \
  X(src_address_list, Text, kOmitIfEmpty, kListRef) \
  X(dst_address_list, Text, kOmitIfEmpty, kListRef) \
  X(src_geoip, Text, kOmitIfEmpty, kGeoRef)         \
  X(dst_geoip, Text, kOmitIfEmpty, kGeoRef)

#define QUENZO_FIREWALL_LOG_FIELDS(X)   \
  X(log, bool, kAlwaysWritten, kStored) \
  X(log_prefix, Text, kOmitIfEmpty, kLogPrefix)

// The comment, the state and the counters.
#define QUENZO_FIREWALL_RECORD_FIELDS(X)       \
  X(comment, Text, kOmitIfEmpty, kStored)      \
  X(disabled, bool, kAlwaysWritten, kStored)   \
  X(packets, Counter, kAlwaysWritten, kStored) \
  X(bytes, Counter, kAlwaysWritten, kStored)

// The conditions after them, run by run.
#define QUENZO_FIREWALL_INTERFACE_LIST_FIELDS(X)            \
  X(any_port, Text, kOmitIfEmpty, kStored)                  \
  X(in_interface_list, Text, kOmitIfEmpty, kInterfaceList)  \
  X(out_interface_list, Text, kOmitIfEmpty, kInterfaceList) \
  X(packet_mark, Text, kOmitIfEmpty, kMark)

#define QUENZO_FIREWALL_CONNECTION_TYPE_FIELDS(X) X(connection_type, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_NAT_STATE_FIELDS(X) X(connection_nat_state, TextList, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_CONTENT_FIELDS(X)          \
  X(layer7_protocol, Text, kOmitIfEmpty, kStored)  \
  X(content, Text, kOmitIfEmpty, kStored)          \
  X(connection_bytes, Text, kOmitIfEmpty, kStored) \
  X(connection_rate, Text, kOmitIfEmpty, kStored)  \
  X(pcc, Text, kOmitIfEmpty, kStored)              \
  X(src_mac_address, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_IN_BRIDGE_PORT_FIELDS(X) X(in_bridge_port, Text, kOmitIfEmpty, kStored)
#define QUENZO_FIREWALL_OUT_BRIDGE_PORT_FIELDS(X) X(out_bridge_port, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_PORT_LIST_FIELDS(X)                   \
  X(in_bridge_port_list, Text, kOmitIfEmpty, kInterfaceList)  \
  X(out_bridge_port_list, Text, kOmitIfEmpty, kInterfaceList) \
  X(ipsec_policy, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_TLS_FIELDS(X) X(tls_host, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_PACKET_FIELDS(X)           \
  X(ingress_priority, Text, kOmitIfEmpty, kStored) \
  X(priority, Text, kOmitIfEmpty, kStored)         \
  X(dscp, Text, kOmitIfEmpty, kStored)             \
  X(tcp_mss, Text, kOmitIfEmpty, kStored)          \
  X(tos, Text, kOmitIfEmpty, kStored)              \
  X(packet_size, Text, kOmitIfEmpty, kStored)      \
  X(random, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_TCP_FLAG_FIELDS(X) X(tcp_flags, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_OPTION_FIELDS(X)       \
  X(icmp_options, Text, kOmitIfEmpty, kStored) \
  X(ipv4_options, Text, kOmitIfEmpty, kStored) \
  X(ttl, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_TIME_FIELDS(X) \
  X(time, Text, kOmitIfEmpty, kStored) \
  X(days, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_LIMIT_FIELDS(X) \
  X(limit, Text, kOmitIfEmpty, kStored) \
  X(dst_limit, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_PSD_FIELDS(X) X(psd, Text, kOmitIfEmpty, kStored)

#define QUENZO_FIREWALL_JUMP_FIELDS(X) X(jump_target, Text, kOmitIfEmpty, kJumpTarget)

// The list that add-src- and add-dst-to-address-list add to, last.
#define QUENZO_FIREWALL_ADD_LIST_FIELDS(X)      \
  X(address_list, Text, kOmitIfEmpty, kListRef) \
  X(address_list_timeout, Text, kOmitIfEmpty, kListTimeout)

#define QUENZO_FIREWALL_HEAD_FIELDS(X)   \
  X(id, Text, kAlwaysWritten, kRuleID)   \
  X(order, Int, kAlwaysWritten, kStored) \
  X(chain, Text, kAlwaysWritten, kChain) \
  X(action, Text, kAlwaysWritten, kAction)

#define QUENZO_FIREWALL_FILTER_RULE_FIELDS(X)     \
  QUENZO_FIREWALL_HEAD_FIELDS(X)                  \
  X(reject_with, Text, kOmitIfEmpty, kRejectWith) \
  QUENZO_FIREWALL_JUMP_FIELDS(X)                  \
  QUENZO_FIREWALL_ADDRESS_FIELDS(X)               \
  QUENZO_FIREWALL_STATE_FIELDS(X)                 \
  QUENZO_FIREWALL_LIST_FIELDS(X)                  \
  QUENZO_FIREWALL_LOG_FIELDS(X)                   \
  QUENZO_FIREWALL_RECORD_FIELDS(X)                \
  QUENZO_FIREWALL_INTERFACE_LIST_FIELDS(X)        \
  QUENZO_FIREWALL_CONNECTION_TYPE_FIELDS(X)       \
  QUENZO_FIREWALL_NAT_STATE_FIELDS(X)             \
  QUENZO_FIREWALL_CONTENT_FIELDS(X)               \
  QUENZO_FIREWALL_IN_BRIDGE_PORT_FIELDS(X)        \
  QUENZO_FIREWALL_OUT_BRIDGE_PORT_FIELDS(X)       \
  QUENZO_FIREWALL_PORT_LIST_FIELDS(X)             \
  QUENZO_FIREWALL_TLS_FIELDS(X)                   \
  QUENZO_FIREWALL_PACKET_FIELDS(X)                \
  QUENZO_FIREWALL_TCP_FLAG_FIELDS(X)              \
  QUENZO_FIREWALL_OPTION_FIELDS(X)                \
  QUENZO_FIREWALL_TIME_FIELDS(X)                  \
  QUENZO_FIREWALL_LIMIT_FIELDS(X)                 \
  QUENZO_FIREWALL_PSD_FIELDS(X)                   \
  QUENZO_FIREWALL_ADD_LIST_FIELDS(X)

#define QUENZO_FIREWALL_NAT_RULE_FIELDS(X)         \
  QUENZO_FIREWALL_HEAD_FIELDS(X)                   \
  X(to_addresses, Text, kOmitIfEmpty, kNATAddress) \
  X(to_ports, Text, kOmitIfEmpty, kNATPorts)       \
  QUENZO_FIREWALL_ADDRESS_FIELDS(X)                \
  QUENZO_FIREWALL_LIST_FIELDS(X)                   \
  QUENZO_FIREWALL_RECORD_FIELDS(X)                 \
  QUENZO_FIREWALL_INTERFACE_LIST_FIELDS(X)         \
  QUENZO_FIREWALL_MARK_FIELDS(X)                   \
  QUENZO_FIREWALL_CONNECTION_TYPE_FIELDS(X)        \
  QUENZO_FIREWALL_CONTENT_FIELDS(X)                \
  QUENZO_FIREWALL_OUT_BRIDGE_PORT_FIELDS(X)        \
  QUENZO_FIREWALL_IN_BRIDGE_PORT_FIELDS(X)         \
  QUENZO_FIREWALL_PORT_LIST_FIELDS(X)              \
  QUENZO_FIREWALL_PACKET_FIELDS(X)                 \
  QUENZO_FIREWALL_OPTION_FIELDS(X)                 \
  QUENZO_FIREWALL_TIME_FIELDS(X)                   \
  QUENZO_FIREWALL_LIMIT_FIELDS(X)                  \
  QUENZO_FIREWALL_PSD_FIELDS(X)                    \
  QUENZO_FIREWALL_LOG_FIELDS(X)                    \
  QUENZO_FIREWALL_JUMP_FIELDS(X)                   \
  QUENZO_FIREWALL_ADD_LIST_FIELDS(X)

#define QUENZO_FIREWALL_MANGLE_RULE_FIELDS(X)          \
  QUENZO_FIREWALL_HEAD_FIELDS(X)                       \
  X(new_connection_mark, Text, kOmitIfEmpty, kNewMark) \
  X(new_routing_mark, Text, kOmitIfEmpty, kNewMark)    \
  X(new_packet_mark, Text, kOmitIfEmpty, kNewMark)     \
  X(new_mss, Text, kOmitIfEmpty, kMSS)                 \
  X(new_dscp, Int, kOmitIfEmpty, kDSCP)                \
  X(new_ttl, Text, kOmitIfEmpty, kTTL)                 \
  X(new_priority, Text, kOmitIfEmpty, kPriority)       \
  X(route, Text, kOmitIfEmpty, kStored)                \
  X(sniff_target, Text, kOmitIfEmpty, kStored)         \
  X(passthrough, bool, kAlwaysWritten, kStored)        \
  QUENZO_FIREWALL_ADDRESS_FIELDS(X)                    \
  QUENZO_FIREWALL_STATE_FIELDS(X)                      \
  QUENZO_FIREWALL_LIST_FIELDS(X)                       \
  QUENZO_FIREWALL_RECORD_FIELDS(X)                     \
  QUENZO_FIREWALL_INTERFACE_LIST_FIELDS(X)             \
  QUENZO_FIREWALL_CONNECTION_TYPE_FIELDS(X)            \
  QUENZO_FIREWALL_NAT_STATE_FIELDS(X)                  \
  QUENZO_FIREWALL_CONTENT_FIELDS(X)                    \
  QUENZO_FIREWALL_OUT_BRIDGE_PORT_FIELDS(X)            \
  QUENZO_FIREWALL_IN_BRIDGE_PORT_FIELDS(X)             \
  QUENZO_FIREWALL_PORT_LIST_FIELDS(X)                  \
  QUENZO_FIREWALL_TLS_FIELDS(X)                        \
  QUENZO_FIREWALL_PACKET_FIELDS(X)                     \
  QUENZO_FIREWALL_TCP_FLAG_FIELDS(X)                   \
  QUENZO_FIREWALL_OPTION_FIELDS(X)                     \
  X(nth, Text, kOmitIfEmpty, kStored)                  \
  X(connection_limit, Text, kOmitIfEmpty, kStored)     \
  X(src_address_type, Text, kOmitIfEmpty, kStored)     \
  X(dst_address_type, Text, kOmitIfEmpty, kStored)     \
  X(hotspot, Text, kOmitIfEmpty, kStored)              \
  X(ip_fragment, Text, kOmitIfEmpty, kStored)          \
  QUENZO_FIREWALL_LIMIT_FIELDS(X)                      \
  X(time, Text, kOmitIfEmpty, kStored)                 \
  QUENZO_FIREWALL_PSD_FIELDS(X)                        \
  QUENZO_FIREWALL_LOG_FIELDS(X)                        \
  QUENZO_FIREWALL_JUMP_FIELDS(X)                       \
  QUENZO_FIREWALL_ADD_LIST_FIELDS(X)

#define QUENZO_FIREWALL_MEMBER(key, type, flags, form) type key{};
#define QUENZO_FIREWALL_COUNT_FIELD(key, type, flags, form) +1

// The struct of a rule kind from its table; rules_json.h lists its JSON
// fields from the same table.
#define QUENZO_FIREWALL_RECORD(Type, FIELDS)                    \
  struct Type {                                                 \
    FIELDS(QUENZO_FIREWALL_MEMBER)                              \
    friend bool operator==(const Type&, const Type&) = default; \
  };                                                            \
  QUENZO_JSON_DECLARE(Type);                                    \
  inline constexpr int k##Type##Keys = 0 FIELDS(QUENZO_FIREWALL_COUNT_FIELD)

QUENZO_FIREWALL_RECORD(FilterRule, QUENZO_FIREWALL_FILTER_RULE_FIELDS);
QUENZO_FIREWALL_RECORD(NATRule, QUENZO_FIREWALL_NAT_RULE_FIELDS);
QUENZO_FIREWALL_RECORD(MangleRule, QUENZO_FIREWALL_MANGLE_RULE_FIELDS);

static_assert(kFilterRuleKeys == 62);
static_assert(kNATRuleKeys == 59);
static_assert(kMangleRuleKeys == 76);

// The mangle settings file: its format and the rules. Files of the first
// format are a bare list of rules, written while a request that left
// passthrough out stored false, which no apply then carried out: their
// rules are read with passthrough on, and the file is written again in
// this format once.
inline constexpr Int kMangleFileFormat = 2;
struct MangleFile {
  Int format_version = 0;
  std::vector<MangleRule> rules{};
  friend bool operator==(const MangleFile&, const MangleFile&) = default;
};
QUENZO_JSON_DECLARE(MangleFile);

// One address of one address list. A list is the group of entries that
// share a name.
struct AddressListEntry {
  std::string id{};
  std::string name{};
  std::string address{};
  std::string comment{};
  bool disabled = false;
  friend bool operator==(const AddressListEntry&, const AddressListEntry&) = default;
};
QUENZO_JSON_DECLARE(AddressListEntry);

struct FirewallSummary {
  Int filter_rules_count = 0;
  Int nat_rules_count = 0;
  Int mangle_rules_count = 0;
  Int address_lists_count = 0;  // entries, disabled ones included
  Int geo_countries_count = 0;
  Int geo_subnets_count = 0;
  Int active_connections = 0;
  friend bool operator==(const FirewallSummary&, const FirewallSummary&) = default;
};
QUENZO_JSON_DECLARE(FirewallSummary);

// One tracked connection as the connection-tracking listing shows it.
struct ActiveConnection {
  std::string id{};        // "TCP-10.0.0.5:789-10.0.0.1:22"
  std::string protocol{};  // TCP, UDP, ICMP, GRE or ESP
  std::string src_address{};
  Int src_port = 0;
  std::string dst_address{};
  Int dst_port = 0;
  std::string reply_src_address{};
  Int reply_src_port = 0;
  std::string reply_dst_address{};
  Int reply_dst_port = 0;
  std::string tcp_state{};  // the TCP state word, else the protocol
  Int timeout = 0;
  std::string connection_mark{};
  bool assured = false;
  Counter bytes = 0;    // never filled by the listing
  Counter packets = 0;  // never filled by the listing
  friend bool operator==(const ActiveConnection&, const ActiveConnection&) = default;
};
QUENZO_JSON_DECLARE(ActiveConnection);

}  // namespace quenzo::firewall
