// The DHCP server manager's records as stored in dhcp_server.json and handed
// to the API: servers (one address range on one interface), networks (a
// subnet with the options its clients get), static leases (also the shape of
// every entry of the lease listing), and the option catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace quenzo::dhcp {

struct DHCPServerInstance {
  std::string id{};
  std::string name{};
  std::string interface {};
  // The address (CIDR) or the id of the network whose options it hands out.
  std::string network{};
  std::string lease_time{};
  // "start-end".
  std::string address_pool{};
  bool authoritative = false;
  bool disabled = false;
  std::string comment{};
  // Live, filled by the listing; stored as false and 0.
  bool running = false;
  std::int64_t active_leases = 0;

  friend bool operator==(const DHCPServerInstance&, const DHCPServerInstance&) = default;
};
QUENZO_JSON_FIELDS(DHCPServerInstance, F("id", &DHCPServerInstance::id), F("name", &DHCPServerInstance::name),
                   F("interface", &DHCPServerInstance::interface), F("network", &DHCPServerInstance::network),
                   F("lease_time", &DHCPServerInstance::lease_time),
                   F("address_pool", &DHCPServerInstance::address_pool),
                   F("authoritative", &DHCPServerInstance::authoritative), F("disabled", &DHCPServerInstance::disabled),
                   F("comment", &DHCPServerInstance::comment, kOmitEmpty), F("running", &DHCPServerInstance::running),
                   F("active_leases", &DHCPServerInstance::active_leases));

// Lists that were never set stay null in JSON, as clients have seen them.
using TextList = std::optional<std::vector<std::string>>;

struct DHCPNetwork {
  std::string id{};
  std::string address{};  // CIDR
  std::string gateway{};
  std::string netmask{};
  TextList dns_servers{};
  std::string domain{};
  TextList ntp_servers{};
  std::string next_server{};
  std::string boot_file_name{};
  TextList wins_servers{};
  // Ids of catalogue options.
  TextList dhcp_options{};
  std::string comment{};

  friend bool operator==(const DHCPNetwork&, const DHCPNetwork&) = default;
};
QUENZO_JSON_FIELDS(DHCPNetwork, F("id", &DHCPNetwork::id), F("address", &DHCPNetwork::address),
                   F("gateway", &DHCPNetwork::gateway), F("netmask", &DHCPNetwork::netmask),
                   F("dns_servers", &DHCPNetwork::dns_servers), F("domain", &DHCPNetwork::domain),
                   F("ntp_servers", &DHCPNetwork::ntp_servers), F("next_server", &DHCPNetwork::next_server),
                   F("boot_file_name", &DHCPNetwork::boot_file_name), F("wins_servers", &DHCPNetwork::wins_servers),
                   F("dhcp_options", &DHCPNetwork::dhcp_options), F("comment", &DHCPNetwork::comment, kOmitEmpty));

struct DHCPLease {
  // "static-<ns>" for a reservation, "lease-<mac without colons>" for a
  // lease-file entry that has none.
  std::string id{};
  std::string address{};
  std::string mac_address{};
  std::string client_id{};
  std::string server{};
  std::string hostname{};
  std::string expires_in{};
  core::Time expires_at{};
  bool dynamic = false;
  // "static", "bound" or "waiting".
  std::string status{};
  bool disabled = false;
  std::string comment{};

  friend bool operator==(const DHCPLease&, const DHCPLease&) = default;
};
QUENZO_JSON_FIELDS(DHCPLease, F("id", &DHCPLease::id), F("address", &DHCPLease::address),
                   F("mac_address", &DHCPLease::mac_address), F("client_id", &DHCPLease::client_id, kOmitEmpty),
                   F("server", &DHCPLease::server), F("hostname", &DHCPLease::hostname),
                   F("expires_in", &DHCPLease::expires_in), F("expires_at", &DHCPLease::expires_at),
                   F("dynamic", &DHCPLease::dynamic), F("status", &DHCPLease::status),
                   F("disabled", &DHCPLease::disabled), F("comment", &DHCPLease::comment, kOmitEmpty));

struct DHCPOption {
  std::string id{};
  std::string name{};
  std::int64_t code = 0;  // 1..254
  // Written into the drop-in exactly as stored.
  std::string value{};
  std::string comment{};

  friend bool operator==(const DHCPOption&, const DHCPOption&) = default;
};
QUENZO_JSON_FIELDS(DHCPOption, F("id", &DHCPOption::id), F("name", &DHCPOption::name), F("code", &DHCPOption::code),
                   F("value", &DHCPOption::value), F("comment", &DHCPOption::comment, kOmitEmpty));

// The content of dhcp_server.json; each list holds one record per id.
struct DHCPServerConfigStore {
  std::vector<DHCPServerInstance> servers{};
  std::vector<DHCPNetwork> networks{};
  std::vector<DHCPLease> static_leases{};
  std::vector<DHCPOption> options{};

  friend bool operator==(const DHCPServerConfigStore&, const DHCPServerConfigStore&) = default;
};
QUENZO_JSON_FIELDS(DHCPServerConfigStore, F("servers", &DHCPServerConfigStore::servers),
                   F("networks", &DHCPServerConfigStore::networks),
                   F("static_leases", &DHCPServerConfigStore::static_leases),
                   F("options", &DHCPServerConfigStore::options));

struct DHCPServerSummary {
  std::int64_t total_servers = 0;
  std::int64_t active_servers = 0;
  std::int64_t total_networks = 0;
  std::int64_t active_leases = 0;
  std::int64_t static_leases = 0;
  std::int64_t total_options = 0;

  friend bool operator==(const DHCPServerSummary&, const DHCPServerSummary&) = default;
};
QUENZO_JSON_FIELDS(DHCPServerSummary, F("total_servers", &DHCPServerSummary::total_servers),
                   F("active_servers", &DHCPServerSummary::active_servers),
                   F("total_networks", &DHCPServerSummary::total_networks),
                   F("active_leases", &DHCPServerSummary::active_leases),
                   F("static_leases", &DHCPServerSummary::static_leases),
                   F("total_options", &DHCPServerSummary::total_options));

// The setup wizard's input; empty members take the wizard's defaults.
struct DHCPServerSetupRequest {
  std::string interface {};
  std::string address_space{};
  std::string gateway{};
  std::string address_pool{};
  std::vector<std::string> dns_servers{};
  std::string lease_time{};
  std::string domain{};
  std::vector<std::string> ntp_servers{};
  std::string next_server{};
  std::string boot_file_name{};
};
QUENZO_JSON_FIELDS(DHCPServerSetupRequest, F("interface", &DHCPServerSetupRequest::interface),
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
