// The filter-rule translator: one routing filter rule into the routing
// daemon's filter statements.
//
// A rule is either rule text in the router's compact filter language
// ("if (dst in 10.0.0.0/8 && protocol bgp) { set bgp-local-pref 200; accept }"),
// rewritten by a fixed chain of textual rewrites (what they do not recognise
// passes unchanged), or, when its text is blank, built from its structured
// match and set fields.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "dynamicrouting/records.h"

namespace quenzo::dynamicrouting {

// The daemon's statements for the rule, possibly over several lines; never
// empty. Pure.
std::string TranslateFilterRule(const RoutingFilterRule& rule);

// Checks translated rule text before it is written inside a filter block, so
// that it can only ever act within its own rule: braces, brackets and
// parentheses nest properly and are all closed again, no comment marker
// ("#", "/*", "*/") stands outside a string, strings end on their line, and
// no line begins with "include" (the daemon would read that file as root).
// Errors name the fault: `rule text closes "}" that it did not open`.
core::Result<void> CheckRuleText(std::string_view translated);

}  // namespace quenzo::dynamicrouting
