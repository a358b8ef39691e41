// The DNS manager's records: the resolver settings with the static records
// (dns/settings.json, also the API's settings body) and the status read-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace quenzo::dns {

struct StaticRecord {
  std::string id{};
  std::string name{};
  // "A", "AAAA", "CNAME" or "TXT".
  std::string type{};
  // Address (A, AAAA), target name (CNAME) or text (TXT).
  std::string address{};
  std::int64_t ttl = 0;  // stored and listed only
  std::string comment{};
  bool disabled = false;

  friend bool operator==(const StaticRecord&, const StaticRecord&) = default;
};
QUENZO_JSON_DECLARE(StaticRecord);

struct DNSSettings {
  std::vector<std::string> servers{};
  // Always empty: nothing fills it.
  std::vector<std::string> dynamic_servers{};
  bool allow_remote_requests = false;
  std::int64_t cache_size = 0;
  std::string domain{};
  std::string doh_server{};      // stored and returned only
  bool verify_doh_cert = false;  // stored and returned only
  std::vector<StaticRecord> static_records{};

  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};
QUENZO_JSON_DECLARE(DNSSettings);

struct DNSStatus {
  std::vector<std::string> active_servers{};
  bool allow_remote_requests = false;
  std::int64_t cache_size = 0;
  std::int64_t static_count = 0;
  std::string domain{};
  std::string resolv_conf_content{};
  bool service_running = false;

  friend bool operator==(const DNSStatus&, const DNSStatus&) = default;
};
QUENZO_JSON_DECLARE(DNSStatus);

// The settings a new manager starts from.
DNSSettings DefaultSettings();

}  // namespace quenzo::dns
