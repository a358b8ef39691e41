// The VRRP manager's records: instances as stored in vrrp.json and answered
// to the API, and the summary counts.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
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
QUENZO_JSON_FIELDS(VRRPInstance, F("id", &VRRPInstance::id), F("name", &VRRPInstance::name),
                   F("interface", &VRRPInstance::interface), F("vrid", &VRRPInstance::vrid),
                   F("priority", &VRRPInstance::priority), F("interval", &VRRPInstance::interval),
                   F("preempt", &VRRPInstance::preempt), F("version", &VRRPInstance::version),
                   F("virtual_ips", &VRRPInstance::virtual_ips), F("auth_type", &VRRPInstance::auth_type),
                   F("auth_password", &VRRPInstance::auth_password, kOmitEmpty), F("disabled", &VRRPInstance::disabled),
                   F("comment", &VRRPInstance::comment, kOmitEmpty), F("state", &VRRPInstance::state),
                   F("running", &VRRPInstance::running), F("virtual_mac", &VRRPInstance::virtual_mac),
                   F("last_transition", &VRRPInstance::last_transition));

// The content of vrrp.json.
struct VRRPConfigStore {
  std::vector<VRRPInstance> instances{};
};
QUENZO_JSON_FIELDS(VRRPConfigStore, F("instances", &VRRPConfigStore::instances));

struct VRRPSummary {
  int total_instances = 0;
  int master_instances = 0;
  int backup_instances = 0;
  int fault_instances = 0;

  friend bool operator==(const VRRPSummary&, const VRRPSummary&) = default;
};
QUENZO_JSON_FIELDS(VRRPSummary, F("total_instances", &VRRPSummary::total_instances),
                   F("master_instances", &VRRPSummary::master_instances),
                   F("backup_instances", &VRRPSummary::backup_instances),
                   F("fault_instances", &VRRPSummary::fault_instances));

}  // namespace quenzo::vrrp
