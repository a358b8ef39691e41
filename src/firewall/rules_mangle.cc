// The JSON fields of the firewall's mangle rules, from their field table,
// compiled once.
#include "firewall/rules_json.h"

namespace quenzo::firewall {

QUENZO_FIREWALL_RECORD_JSON(MangleRule, QUENZO_FIREWALL_MANGLE_RULE_FIELDS);

QUENZO_JSON_DEFINE(MangleFile, F("format_version", &MangleFile::format_version), F("rules", &MangleFile::rules));

}  // namespace quenzo::firewall
