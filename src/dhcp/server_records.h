// The DHCP server manager's records as stored in dhcp_server.json and handed
// to the API: servers (one address range on one interface), networks (a
// subnet with the options its clients get), static leases (also the shape of
// every entry of the lease listing), and the option catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"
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
QUENZO_JSON_DECLARE(DHCPServerInstance);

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
QUENZO_JSON_DECLARE(DHCPNetwork);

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
QUENZO_JSON_DECLARE(DHCPLease);

struct DHCPOption {
  std::string id{};
  std::string name{};
  std::int64_t code = 0;  // 1..254
  // Written into the drop-in exactly as stored.
  std::string value{};
  std::string comment{};

  friend bool operator==(const DHCPOption&, const DHCPOption&) = default;
};
QUENZO_JSON_DECLARE(DHCPOption);

// The content of dhcp_server.json; each list holds one record per id.
struct DHCPServerConfigStore {
  std::vector<DHCPServerInstance> servers{};
  std::vector<DHCPNetwork> networks{};
  std::vector<DHCPLease> static_leases{};
  std::vector<DHCPOption> options{};

  friend bool operator==(const DHCPServerConfigStore&, const DHCPServerConfigStore&) = default;
};
QUENZO_JSON_DECLARE(DHCPServerConfigStore);

struct DHCPServerSummary {
  std::int64_t total_servers = 0;
  std::int64_t active_servers = 0;
  std::int64_t total_networks = 0;
  std::int64_t active_leases = 0;
  std::int64_t static_leases = 0;
  std::int64_t total_options = 0;

  friend bool operator==(const DHCPServerSummary&, const DHCPServerSummary&) = default;
};
QUENZO_JSON_DECLARE(DHCPServerSummary);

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
QUENZO_JSON_DECLARE(DHCPServerSetupRequest);

}  // namespace quenzo::dhcp
