// The JSON fields of the firewall's rule kinds come from their field tables
// (firewall/rules.h); this turns a table into the kind's JSON fields. Only
// the sources that define the rule kinds' JSON fields include this
// (rules_filter.cc, rules_nat.cc, rules_mangle.cc).
#pragma once

#include <tuple>
#include <type_traits>

#include "core/json.h"
#include "firewall/rules.h"

namespace quenzo::firewall {

// Column 3 of the field tables.
inline constexpr core::json::Flags kAlwaysWritten{};
inline constexpr core::json::Flags kOmitIfEmpty = core::json::kOmitEmpty;

}  // namespace quenzo::firewall

#define QUENZO_FIREWALL_JSON_FIELD(key, type, flags, form) ::quenzo::core::json::F(#key, &Record::key, flags),

// The JSON fields of a rule kind, from its table.
#define QUENZO_FIREWALL_RECORD_JSON(Type, FIELDS)                          \
  [[maybe_unused]] constexpr auto JsonFields(::std::type_identity<Type>) { \
    using Record = Type;                                                   \
    return ::std::tuple{FIELDS(QUENZO_FIREWALL_JSON_FIELD)};               \
  }                                                                        \
  static_assert(::quenzo::core::json::detail::CheckRecord<Type>());        \
  QUENZO_JSON_DEFINE_CODEC(Type)
