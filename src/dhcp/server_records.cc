// The JSON fields of the records of dhcp/server_records.h, compiled once.
#include "dhcp/server_records.h"

#include "core/json.h"

namespace quenzo::dhcp {

// Each string is the key used both in dhcp_server.json and in the API's answers, so renaming one
// changes the stored format along with what clients read. The live members running and
// active_leases are listed like the others, without kOmitEmpty, so their keys belong to the stored
// record too.
QUENZO_JSON_DEFINE(DHCPServerInstance, F("id", &DHCPServerInstance::id), F("name", &DHCPServerInstance::name),
                   F("interface", &DHCPServerInstance::interface), F("network", &DHCPServerInstance::network),
                   F("lease_time", &DHCPServerInstance::lease_time),
                   F("address_pool", &DHCPServerInstance::address_pool),
                   F("authoritative", &DHCPServerInstance::authoritative), F("disabled", &DHCPServerInstance::disabled),
                   F("comment", &DHCPServerInstance::comment, kOmitEmpty), F("running", &DHCPServerInstance::running),
                   F("active_leases", &DHCPServerInstance::active_leases));

// The text lists carry no kOmitEmpty: an unset list has to keep its key with a null value, which
// is different from a list that was set and is empty.
QUENZO_JSON_DEFINE(DHCPNetwork, F("id", &DHCPNetwork::id), F("address", &DHCPNetwork::address),
                   F("gateway", &DHCPNetwork::gateway), F("netmask", &DHCPNetwork::netmask),
                   F("dns_servers", &DHCPNetwork::dns_servers), F("domain", &DHCPNetwork::domain),
                   F("ntp_servers", &DHCPNetwork::ntp_servers), F("next_server", &DHCPNetwork::next_server),
                   F("boot_file_name", &DHCPNetwork::boot_file_name), F("wins_servers", &DHCPNetwork::wins_servers),
                   F("dhcp_options", &DHCPNetwork::dhcp_options), F("comment", &DHCPNetwork::comment, kOmitEmpty));

// One table serves the stored reservations and the lease listing, so a key added for one shows up
// in the other. client_id and comment are the two members that may be absent when empty.
QUENZO_JSON_DEFINE(DHCPLease, F("id", &DHCPLease::id), F("address", &DHCPLease::address),
                   F("mac_address", &DHCPLease::mac_address), F("client_id", &DHCPLease::client_id, kOmitEmpty),
                   F("server", &DHCPLease::server), F("hostname", &DHCPLease::hostname),
                   F("expires_in", &DHCPLease::expires_in), F("expires_at", &DHCPLease::expires_at),
                   F("dynamic", &DHCPLease::dynamic), F("status", &DHCPLease::status),
                   F("disabled", &DHCPLease::disabled), F("comment", &DHCPLease::comment, kOmitEmpty));

// A network's dhcp_options refers to these records by id, so id must come through a save and load
// unchanged.
QUENZO_JSON_DEFINE(DHCPOption, F("id", &DHCPOption::id), F("name", &DHCPOption::name), F("code", &DHCPOption::code),
                   F("value", &DHCPOption::value), F("comment", &DHCPOption::comment, kOmitEmpty));

// The top level of the settings file. Its lists are written with the tables above, so a change to
// the server, network, lease or option table changes this file's format as well.
QUENZO_JSON_DEFINE(DHCPServerConfigStore, F("servers", &DHCPServerConfigStore::servers),
                   F("networks", &DHCPServerConfigStore::networks),
                   F("static_leases", &DHCPServerConfigStore::static_leases),
                   F("options", &DHCPServerConfigStore::options));

// Counts for the API, not part of the stored configuration. Without kOmitEmpty a count of 0 is
// still sent as a number.
QUENZO_JSON_DEFINE(DHCPServerSummary, F("total_servers", &DHCPServerSummary::total_servers),
                   F("active_servers", &DHCPServerSummary::active_servers),
                   F("total_networks", &DHCPServerSummary::total_networks),
                   F("active_leases", &DHCPServerSummary::active_leases),
                   F("static_leases", &DHCPServerSummary::static_leases),
                   F("total_options", &DHCPServerSummary::total_options));

// The members marked kOmitEmpty are the optional extras of the wizard; dns_servers and lease_time
// are not among them and keep their keys even when empty.
QUENZO_JSON_DEFINE(DHCPServerSetupRequest, F("interface", &DHCPServerSetupRequest::interface),
                   F("address_space", &DHCPServerSetupRequest::address_space),
                   F("gateway", &DHCPServerSetupRequest::gateway),
                   F("address_pool", &DHCPServerSetupRequest::address_pool),
                   F("dns_servers", &DHCPServerSetupRequest::dns_servers),
                   F("lease_time", &DHCPServerSetupRequest::lease_time),
                   F("domain", &DHCPServerSetupRequest::domain, kOmitEmpty),
                   F("ntp_servers", &DHCPServerSetupRequest::ntp_servers, kOmitEmpty),
                   F("next_server", &DHCPServerSetupRequest::next_server, kOmitEmpty),
                   F("boot_file_name", &DHCPServerSetupRequest::boot_file_name, kOmitEmpty));

}  // namespace quenzo::dhcp
