// The routing manager's records: static routes, policy rules and custom
// routing tables, as stored in the three files under routing/ and handed to
// the API and the command shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace quenzo::routing {

// One static route. Stored routes carry a "route-" id; the listing also
// holds the kernel's other routes under "kr-" ids, with the flags saying
// where each came from. The old_* members come with an edit and name the
// group the route belonged to before it, which the save cleans up.
struct RouteItem {
  std::string id{};
  std::string dst_address{};
  std::string gateway{};  // next-hop address, or an interface name
  std::string interface {};
  std::int64_t distance = 0;  // the kernel metric; 0 = none given
  std::string protocol{};
  std::string routing_table{};
  std::int64_t table_id = 0;
  bool active = false;
  bool dynamic = false;
  bool connect = false;
  bool is_static = false;
  bool ecmp = false;
  bool multicast = false;
  bool is_multipath = false;
  bool disabled = false;
  std::string comment{};
  std::string check_gateway{};  // "none", "ping" or "internet"
  std::string check_target{};
  int check_interval = 0;
  int check_threshold = 0;
  std::string health_status{};  // "none", "checking", "online", "offline"
  double health_rtt_ms = 0;
  double health_loss_pct = 0;
  int health_fail_count = 0;
  std::string health_last_check{};
  std::string old_dst_address{};
  std::string old_gateway{};
  std::string old_routing_table{};
  std::optional<std::int64_t> old_distance{};
  std::string old_interface{};

  friend bool operator==(const RouteItem&, const RouteItem&) = default;
};
QUENZO_JSON_DECLARE(RouteItem);

// One policy rule. Stored rules carry a "prule-" id; the kernel's other
// rules are listed as "rule-PRIORITY-TABLE".
struct PolicyRuleItem {
  std::string id{};
  std::int64_t priority = 0;
  std::string src_address{};
  std::string dst_address{};
  std::string routing_mark{};  // a number, 0x-hex, or the listed "0x64 (100)"
  std::string table{};
  std::int64_t table_id = 0;
  std::string action{};  // kept as received; every rule is a table look-up
  std::string comment{};
  bool is_default = false;
  bool is_system = false;

  friend bool operator==(const PolicyRuleItem&, const PolicyRuleItem&) = default;
};
QUENZO_JSON_DECLARE(PolicyRuleItem);

// One routing table: the three system tables in listings, custom tables in
// custom_tables.json and /etc/iproute2/rt_tables.
struct RoutingTableItem {
  std::string name{};
  std::int64_t table_id = 0;
  std::string comment{};

  friend bool operator==(const RoutingTableItem&, const RoutingTableItem&) = default;
};
QUENZO_JSON_DECLARE(RoutingTableItem);

}  // namespace quenzo::routing
