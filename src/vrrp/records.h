// The VRRP manager's records: instances as stored in vrrp.json and answered
// to the API, and the summary counts.
#pragma once

#include <string>
#include <vector>

#include "core/json_decl.h"
#include "core/time.h"

namespace quenzo::vrrp {

// One VRRP instance. The last four members are computed by List on a copy;
// stored values of them are ignored.
struct VRRPInstance {
  std::string id{};
  std::string name{};
  std::string interface {};
  int vrid = 0;
  int priority = 0;
  int interval = 0;
  bool preempt = false;
  int version = 0;
  std::vector<std::string> virtual_ips{};
  std::string auth_type{};      // "pass" turns on password authentication
  std::string auth_password{};  // a secret: vrrp.json and keepalived.conf are 0600
  bool disabled = false;
  std::string comment{};
  std::string state{};  // "DISABLED", "MASTER", "BACKUP" or "FAULT"
  bool running = false;
  std::string virtual_mac{};
  core::Time last_transition{};

  friend bool operator==(const VRRPInstance&, const VRRPInstance&) = default;
};
QUENZO_JSON_DECLARE(VRRPInstance);

// The content of vrrp.json.
struct VRRPConfigStore {
  std::vector<VRRPInstance> instances{};
};
QUENZO_JSON_DECLARE(VRRPConfigStore);

struct VRRPSummary {
  int total_instances = 0;
  int master_instances = 0;
  int backup_instances = 0;
  int fault_instances = 0;

  friend bool operator==(const VRRPSummary&, const VRRPSummary&) = default;
};
QUENZO_JSON_DECLARE(VRRPSummary);

}  // namespace quenzo::vrrp
