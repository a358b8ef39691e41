// The JSON fields of the records of bridge/records.h, compiled once.
#include "bridge/records.h"

#include "core/json.h"

namespace quenzo::bridge {

// Ties the members of the bridge records to JSON keys, one definition for each QUENZO_JSON_DECLARE
// in the header. The stored configuration nests three of the records, bridges, ports and VLAN
// entries, while the forwarding-table entry and the summary counts stand outside it. The key
// strings are the format of bridge.json and of the API, so renaming a key cuts off values already
// stored under it, whereas a member can be renamed freely.
QUENZO_JSON_DEFINE(BridgeInstance, F("id", &BridgeInstance::id), F("name", &BridgeInstance::name),
                   F("mtu", &BridgeInstance::mtu), F("mac_address", &BridgeInstance::mac_address),
                   F("stp", &BridgeInstance::stp), F("priority", &BridgeInstance::priority),
                   F("vlan_filtering", &BridgeInstance::vlan_filtering), F("pvid", &BridgeInstance::pvid),
                   F("fast_forward", &BridgeInstance::fast_forward), F("comment", &BridgeInstance::comment, kOmitEmpty),
                   F("disabled", &BridgeInstance::disabled), F("running", &BridgeInstance::running),
                   F("ports_count", &BridgeInstance::ports_count),
                   F("ip_addresses", &BridgeInstance::ip_addresses, kOmitEmpty),
                   F("rx_packets", &BridgeInstance::rx_packets), F("tx_packets", &BridgeInstance::tx_packets),
                   F("rx_bytes", &BridgeInstance::rx_bytes), F("tx_bytes", &BridgeInstance::tx_bytes),
                   F("rx_human", &BridgeInstance::rx_human, kOmitEmpty),
                   F("tx_human", &BridgeInstance::tx_human, kOmitEmpty));

QUENZO_JSON_DEFINE(BridgePort, F("id", &BridgePort::id), F("bridge", &BridgePort::bridge),
                   F("interface", &BridgePort::interface), F("pvid", &BridgePort::pvid),
                   F("frame_types", &BridgePort::frame_types), F("ingress_filtering", &BridgePort::ingress_filtering),
                   F("priority", &BridgePort::priority), F("path_cost", &BridgePort::path_cost),
                   F("horizon", &BridgePort::horizon), F("learn", &BridgePort::learn),
                   F("comment", &BridgePort::comment, kOmitEmpty), F("disabled", &BridgePort::disabled),
                   F("status", &BridgePort::status));

// tagged and untagged carry no kOmitEmpty, unlike their live copies: they are optionals whose null
// and empty list mean different things, and leaving an empty one out would blur the two.
QUENZO_JSON_DEFINE(BridgeVLAN, F("id", &BridgeVLAN::id), F("bridge", &BridgeVLAN::bridge),
                   F("vlan_ids", &BridgeVLAN::vlan_ids), F("tagged", &BridgeVLAN::tagged),
                   F("untagged", &BridgeVLAN::untagged), F("comment", &BridgeVLAN::comment, kOmitEmpty),
                   F("disabled", &BridgeVLAN::disabled), F("current_tagged", &BridgeVLAN::current_tagged, kOmitEmpty),
                   F("current_untagged", &BridgeVLAN::current_untagged, kOmitEmpty));

// A new kind of stored record needs its own key here as well as a member in the struct; a member
// without an entry has no JSON key.
QUENZO_JSON_DEFINE(BridgeConfigStore, F("bridges", &BridgeConfigStore::bridges), F("ports", &BridgeConfigStore::ports),
                   F("vlans", &BridgeConfigStore::vlans));

// Key and member differ here: static is a C++ keyword, so the member is is_static while the JSON
// key stays "static".
QUENZO_JSON_DEFINE(BridgeHost, F("mac", &BridgeHost::mac), F("interface", &BridgeHost::interface),
                   F("bridge", &BridgeHost::bridge), F("vlan_id", &BridgeHost::vlan_id), F("age", &BridgeHost::age),
                   F("local", &BridgeHost::local), F("static", &BridgeHost::is_static), F("flags", &BridgeHost::flags));

QUENZO_JSON_DEFINE(BridgeSummary, F("bridges_count", &BridgeSummary::bridges_count),
                   F("ports_count", &BridgeSummary::ports_count), F("vlans_count", &BridgeSummary::vlans_count),
                   F("hosts_count", &BridgeSummary::hosts_count));

}  // namespace quenzo::bridge
