// The DHCP client manager's records: one client per interface, as stored in
// dhcp_clients.json and handed to the API, with the request bodies of its
// operations and the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"
#include "core/time.h"

namespace quenzo::dhcp {

struct DHCPClient {
  // "dhcp-" and the interface name.
  std::string id{};
  std::string interface {};
  bool enabled = false;
  bool add_default_route = false;
  std::int64_t default_route_distance = 0;  // stored and reported only
  bool use_peer_dns = false;
  bool use_peer_ntp = false;
  std::string comment{};
  // Live: "disabled", "stopped", "searching" or "bound".
  std::string status{};
  std::string ip_address{};  // CIDR
  std::string gateway{};
  std::string dhcp_server{};
  std::vector<std::string> dns_servers{};
  std::string domain{};
  std::int64_t lease_time = 0;  // seconds
  std::string expires_in{};
  core::Time obtained_at{};  // never filled
  core::Time expires_at{};   // UTC
  std::int64_t pid = 0;

  friend bool operator==(const DHCPClient&, const DHCPClient&) = default;
};
QUENZO_JSON_DECLARE(DHCPClient);

// The content of dhcp_clients.json.
struct DHCPConfigStore {
  std::vector<DHCPClient> clients{};
};
QUENZO_JSON_DECLARE(DHCPConfigStore);

struct CreateDHCPClientRequest {
  std::string interface {};
  bool enabled = false;
  bool add_default_route = false;
  std::int64_t default_route_distance = 0;
  bool use_peer_dns = false;
  bool use_peer_ntp = false;
  std::string comment{};
};
QUENZO_JSON_DECLARE(CreateDHCPClientRequest);

// Absent members leave the stored values as they are.
struct UpdateDHCPClientRequest {
  std::optional<bool> enabled{};
  std::optional<bool> add_default_route{};
  std::optional<std::int64_t> default_route_distance{};
  std::optional<bool> use_peer_dns{};
  std::optional<bool> use_peer_ntp{};
  std::optional<std::string> comment{};
};
QUENZO_JSON_DECLARE(UpdateDHCPClientRequest);

struct DHCPSummary {
  std::int64_t total_clients = 0;
  std::int64_t bound_clients = 0;
  std::int64_t searching = 0;
  std::int64_t disabled = 0;

  friend bool operator==(const DHCPSummary&, const DHCPSummary&) = default;
};
QUENZO_JSON_DECLARE(DHCPSummary);

}  // namespace quenzo::dhcp
