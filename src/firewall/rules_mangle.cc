// The JSON fields of the firewall's mangle rules, from their field table,
// compiled once.
#include "firewall/rules_json.h"

namespace quenzo::firewall {

QUENZO_FIREWALL_RECORD_JSON(MangleRule, QUENZO_FIREWALL_MANGLE_RULE_FIELDS);

}  // namespace quenzo::firewall
