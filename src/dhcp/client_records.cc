// The JSON fields of the records of dhcp/client_records.h, compiled once.
#include "dhcp/client_records.h"

#include "core/json.h"

namespace quenzo::dhcp {

// These names are the keys of dhcp_clients.json as well as of the API's answers, so changing one
// also changes how records already on disk are read. Live fields such as status and pid share the
// mapping with the settings; what a stored record says of them is only the last known state until
// a refresh.
QUENZO_JSON_DEFINE(DHCPClient, F("id", &DHCPClient::id), F("interface", &DHCPClient::interface),
                   F("enabled", &DHCPClient::enabled), F("add_default_route", &DHCPClient::add_default_route),
                   F("default_route_distance", &DHCPClient::default_route_distance),
                   F("use_peer_dns", &DHCPClient::use_peer_dns), F("use_peer_ntp", &DHCPClient::use_peer_ntp),
                   F("comment", &DHCPClient::comment), F("status", &DHCPClient::status),
                   F("ip_address", &DHCPClient::ip_address), F("gateway", &DHCPClient::gateway),
                   F("dhcp_server", &DHCPClient::dhcp_server), F("dns_servers", &DHCPClient::dns_servers),
                   F("domain", &DHCPClient::domain), F("lease_time", &DHCPClient::lease_time),
                   F("expires_in", &DHCPClient::expires_in), F("obtained_at", &DHCPClient::obtained_at),
                   F("expires_at", &DHCPClient::expires_at), F("pid", &DHCPClient::pid));

QUENZO_JSON_DEFINE(DHCPConfigStore, F("clients", &DHCPConfigStore::clients));

// There is no id, status or lease key here: the id comes from the interface name and the rest from
// the host, so a caller cannot set them.
QUENZO_JSON_DEFINE(CreateDHCPClientRequest, F("interface", &CreateDHCPClientRequest::interface),
                   F("enabled", &CreateDHCPClientRequest::enabled),
                   F("add_default_route", &CreateDHCPClientRequest::add_default_route),
                   F("default_route_distance", &CreateDHCPClientRequest::default_route_distance),
                   F("use_peer_dns", &CreateDHCPClientRequest::use_peer_dns),
                   F("use_peer_ntp", &CreateDHCPClientRequest::use_peer_ntp),
                   F("comment", &CreateDHCPClientRequest::comment));

// Each member is an optional, which keeps "not given" apart from a false or zero value:
// {"enabled": false} yields an optional holding false and disables the client, while {} leaves it
// unset and the stored value stands. kOmitEmpty belongs with these optionals; the create request,
// whose members are plain values, does without it.
QUENZO_JSON_DEFINE(UpdateDHCPClientRequest, F("enabled", &UpdateDHCPClientRequest::enabled, kOmitEmpty),
                   F("add_default_route", &UpdateDHCPClientRequest::add_default_route, kOmitEmpty),
                   F("default_route_distance", &UpdateDHCPClientRequest::default_route_distance, kOmitEmpty),
                   F("use_peer_dns", &UpdateDHCPClientRequest::use_peer_dns, kOmitEmpty),
                   F("use_peer_ntp", &UpdateDHCPClientRequest::use_peer_ntp, kOmitEmpty),
                   F("comment", &UpdateDHCPClientRequest::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(DHCPSummary, F("total_clients", &DHCPSummary::total_clients),
                   F("bound_clients", &DHCPSummary::bound_clients), F("searching", &DHCPSummary::searching),
                   F("disabled", &DHCPSummary::disabled));

}  // namespace quenzo::dhcp
