// The JSON fields of the routing filter records of dynamicrouting/records.h,
// compiled once.
#include "dynamicrouting/records.h"

#include "core/json.h"

namespace quenzo::dynamicrouting {

// rule is not marked kOmitEmpty, so a rule built from the structured fields still carries the key,
// with blank text; that blank is what makes those fields count. The match and set keys appear only
// when filled: set_metric 50 is written, set_metric 0 is left out, so in the JSON a zero reads the
// same as a value never given. action and rule_order are written in either form of rule.
QUENZO_JSON_DEFINE(RoutingFilterRule, F("id", &RoutingFilterRule::id), F("chain", &RoutingFilterRule::chain),
                   F("rule_order", &RoutingFilterRule::rule_order), F("rule", &RoutingFilterRule::rule, kMultiline),
                   F("action", &RoutingFilterRule::action), F("prefix", &RoutingFilterRule::prefix, kOmitEmpty),
                   F("prefix_len", &RoutingFilterRule::prefix_len, kOmitEmpty),
                   F("match_protocol", &RoutingFilterRule::match_protocol, kOmitEmpty),
                   F("match_as_path", &RoutingFilterRule::match_as_path, kOmitEmpty),
                   F("match_community", &RoutingFilterRule::match_community, kOmitEmpty),
                   F("set_local_pref", &RoutingFilterRule::set_local_pref, kOmitEmpty),
                   F("set_metric", &RoutingFilterRule::set_metric, kOmitEmpty),
                   F("set_as_prepend", &RoutingFilterRule::set_as_prepend, kOmitEmpty),
                   F("set_community", &RoutingFilterRule::set_community, kOmitEmpty),
                   F("set_next_hop", &RoutingFilterRule::set_next_hop, kOmitEmpty),
                   F("set_distance", &RoutingFilterRule::set_distance, kOmitEmpty),
                   F("disabled", &RoutingFilterRule::disabled), F("comment", &RoutingFilterRule::comment, kOmitEmpty));

// The rule text has the same kMultiline mark as in RoutingFilterRule, and rule_order is written
// even at 0, so the position in the chain is explicit.
QUENZO_JSON_DEFINE(RoutingFilterSelectRule, F("id", &RoutingFilterSelectRule::id),
                   F("chain", &RoutingFilterSelectRule::chain), F("rule_order", &RoutingFilterSelectRule::rule_order),
                   F("rule", &RoutingFilterSelectRule::rule, kMultiline),
                   F("disabled", &RoutingFilterSelectRule::disabled),
                   F("comment", &RoutingFilterSelectRule::comment, kOmitEmpty));

// communities keeps its key even for an empty list, unlike output_networks of a BGP peer, which
// disappears when it has no entries. regexp shows up only when one was given.
QUENZO_JSON_DEFINE(RoutingFilterCommunityList, F("id", &RoutingFilterCommunityList::id),
                   F("name", &RoutingFilterCommunityList::name),
                   F("communities", &RoutingFilterCommunityList::communities),
                   F("regexp", &RoutingFilterCommunityList::regexp, kOmitEmpty),
                   F("disabled", &RoutingFilterCommunityList::disabled),
                   F("comment", &RoutingFilterCommunityList::comment, kOmitEmpty));

// range stays one string, so "64512-65534, 65001" is written as typed and not split into a JSON
// list here; an empty one still has its key.
QUENZO_JSON_DEFINE(RoutingFilterASList, F("id", &RoutingFilterASList::id), F("name", &RoutingFilterASList::name),
                   F("range", &RoutingFilterASList::range), F("disabled", &RoutingFilterASList::disabled),
                   F("comment", &RoutingFilterASList::comment, kOmitEmpty));

}  // namespace quenzo::dynamicrouting
