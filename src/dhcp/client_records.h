// The DHCP client manager's records: one client per interface, as stored in
// dhcp_clients.json and handed to the API, with the request bodies of its
// operations and the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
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
QUENZO_JSON_FIELDS(DHCPClient, F("id", &DHCPClient::id), F("interface", &DHCPClient::interface),
                   F("enabled", &DHCPClient::enabled), F("add_default_route", &DHCPClient::add_default_route),
                   F("default_route_distance", &DHCPClient::default_route_distance),
                   F("use_peer_dns", &DHCPClient::use_peer_dns), F("use_peer_ntp", &DHCPClient::use_peer_ntp),
                   F("comment", &DHCPClient::comment), F("status", &DHCPClient::status),
                   F("ip_address", &DHCPClient::ip_address), F("gateway", &DHCPClient::gateway),
                   F("dhcp_server", &DHCPClient::dhcp_server), F("dns_servers", &DHCPClient::dns_servers),
                   F("domain", &DHCPClient::domain), F("lease_time", &DHCPClient::lease_time),
                   F("expires_in", &DHCPClient::expires_in), F("obtained_at", &DHCPClient::obtained_at),
                   F("expires_at", &DHCPClient::expires_at), F("pid", &DHCPClient::pid));

// The content of dhcp_clients.json.
struct DHCPConfigStore {
  std::vector<DHCPClient> clients{};
};
QUENZO_JSON_FIELDS(DHCPConfigStore, F("clients", &DHCPConfigStore::clients));

struct CreateDHCPClientRequest {
  std::string interface {};
  bool enabled = false;
  bool add_default_route = false;
  std::int64_t default_route_distance = 0;
  bool use_peer_dns = false;
  bool use_peer_ntp = false;
  std::string comment{};
};
QUENZO_JSON_FIELDS(CreateDHCPClientRequest, F("interface", &CreateDHCPClientRequest::interface),
                   F("enabled", &CreateDHCPClientRequest::enabled),
                   F("add_default_route", &CreateDHCPClientRequest::add_default_route),
                   F("default_route_distance", &CreateDHCPClientRequest::default_route_distance),
                   F("use_peer_dns", &CreateDHCPClientRequest::use_peer_dns),
                   F("use_peer_ntp", &CreateDHCPClientRequest::use_peer_ntp),
                   F("comment", &CreateDHCPClientRequest::comment));

// Absent members leave the stored values as they are.
struct UpdateDHCPClientRequest {
  std::optional<bool> enabled{};
  std::optional<bool> add_default_route{};
  std::optional<std::int64_t> default_route_distance{};
  std::optional<bool> use_peer_dns{};
  std::optional<bool> use_peer_ntp{};
  std::optional<std::string> comment{};
};
QUENZO_JSON_FIELDS(UpdateDHCPClientRequest, F("enabled", &UpdateDHCPClientRequest::enabled, kOmitEmpty),
                   F("add_default_route", &UpdateDHCPClientRequest::add_default_route, kOmitEmpty),
                   F("default_route_distance", &UpdateDHCPClientRequest::default_route_distance, kOmitEmpty),
                   F("use_peer_dns", &UpdateDHCPClientRequest::use_peer_dns, kOmitEmpty),
                   F("use_peer_ntp", &UpdateDHCPClientRequest::use_peer_ntp, kOmitEmpty),
                   F("comment", &UpdateDHCPClientRequest::comment, kOmitEmpty));

struct DHCPSummary {
  std::int64_t total_clients = 0;
  std::int64_t bound_clients = 0;
  std::int64_t searching = 0;
  std::int64_t disabled = 0;

  friend bool operator==(const DHCPSummary&, const DHCPSummary&) = default;
};
QUENZO_JSON_FIELDS(DHCPSummary, F("total_clients", &DHCPSummary::total_clients),
                   F("bound_clients", &DHCPSummary::bound_clients), F("searching", &DHCPSummary::searching),
                   F("disabled", &DHCPSummary::disabled));

}  // namespace quenzo::dhcp
