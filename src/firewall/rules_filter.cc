// The JSON fields of the firewall's filter rules, from their field table,
// compiled once.
#include "firewall/rules_json.h"

namespace quenzo::firewall {

QUENZO_FIREWALL_RECORD_JSON(FilterRule, QUENZO_FIREWALL_FILTER_RULE_FIELDS);

}  // namespace quenzo::firewall
