// The numbers and port lists of rule values: shared by the forms of whole
// values (forms.h) and the conditions that compile them (conditions.h),
// which thus need not know each other both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenzo::firewall {

// A multiport match takes at most 15 ports, a range counting two.
inline constexpr int kMaxMultiportPorts = 15;

// A decimal number without sign or leading zeros (the tools read "010" as
// octal), within [min, max].
std::optional<std::int64_t> Decimal(std::string_view s, std::int64_t min, std::int64_t max);

// A port text: 1-65535, ranges a-b or a:b (a <= b), comma lists of at most
// 15 ports (a range counting two).
bool IsPortList(std::string_view text);

}  // namespace quenzo::firewall
