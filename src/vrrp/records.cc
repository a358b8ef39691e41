// The JSON fields of the records of vrrp/records.h, compiled once.
#include "vrrp/records.h"

#include "core/json.h"

namespace quenzo::vrrp {

// Each string is the field's name both in vrrp.json and in API answers, so changing one leaves the
// values already stored under the old name unread. Computed fields such as state and virtual_mac
// stand in the same list as the settings, so they go through the same encoding and decoding; List
// sets them afresh on its copy.
QUENZO_JSON_DEFINE(VRRPInstance, F("id", &VRRPInstance::id), F("name", &VRRPInstance::name),
                   F("interface", &VRRPInstance::interface), F("vrid", &VRRPInstance::vrid),
                   F("priority", &VRRPInstance::priority), F("interval", &VRRPInstance::interval),
                   F("preempt", &VRRPInstance::preempt), F("version", &VRRPInstance::version),
                   F("virtual_ips", &VRRPInstance::virtual_ips), F("auth_type", &VRRPInstance::auth_type),
                   F("auth_password", &VRRPInstance::auth_password, kOmitEmpty), F("disabled", &VRRPInstance::disabled),
                   F("comment", &VRRPInstance::comment, kOmitEmpty), F("state", &VRRPInstance::state),
                   F("running", &VRRPInstance::running), F("virtual_mac", &VRRPInstance::virtual_mac),
                   F("last_transition", &VRRPInstance::last_transition));

QUENZO_JSON_DEFINE(VRRPConfigStore, F("instances", &VRRPConfigStore::instances));

// The total counts disabled instances too, so the three role counts may add up to less than it.
QUENZO_JSON_DEFINE(VRRPSummary, F("total_instances", &VRRPSummary::total_instances),
                   F("master_instances", &VRRPSummary::master_instances),
                   F("backup_instances", &VRRPSummary::backup_instances),
                   F("fault_instances", &VRRPSummary::fault_instances));

}  // namespace quenzo::vrrp
