// The JSON fields of the firewall's NAT rules, from their field table,
// compiled once.
#include "firewall/rules_json.h"

namespace quenzo::firewall {

QUENZO_FIREWALL_RECORD_JSON(NATRule, QUENZO_FIREWALL_NAT_RULE_FIELDS);

}  // namespace quenzo::firewall
