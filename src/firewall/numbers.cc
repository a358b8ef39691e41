/*
 * Reads bounded decimal texts and checks port lists with them: IsPortList cuts the text at commas,
 * PortPartOK judges each part and adds to a shared count, and Decimal decides on each number.
 */
#include "firewall/numbers.h"

#include <charconv>

namespace quenzo::firewall {

namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsOnePort(std::string_view s) { return Decimal(s, 1, 65535).has_value(); }

// One part of a port list, counted as multiport counts it (a range two).
bool PortPartOK(std::string_view s, int& count) {
  // A part mixing both separators fails: "80-90:100" is cut at '-', and Decimal refuses "90:100".
  for (char sep : {'-', ':'}) {
    auto dash = s.find(sep);
    if (dash != std::string_view::npos) {
      auto a = Decimal(s.substr(0, dash), 1, 65535);
      auto b = Decimal(s.substr(dash + 1), 1, 65535);
      count += 2;
      return a && b && *a <= *b;
    }
  }
  count += 1;
  return IsOnePort(s);
}

}  // namespace

std::optional<std::int64_t> Decimal(std::string_view s, std::int64_t min, std::int64_t max) {
  // 18 digits always fit 64 bits, so from_chars below cannot overflow and its result needs no
  // check. "0" passes here, "010" does not.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  for (char c : s) {
    if (!IsDecimalDigit(c)) {
      return std::nullopt;
    }
  }
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

bool IsPortList(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  int count = 0;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // A trailing comma, as in "80,", leaves an empty last part, which Decimal refuses.
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!PortPartOK(part, count)) {
      return false;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  // A single range needs no multiport match and so no count.
  return text.find(',') == std::string_view::npos || count <= kMaxMultiportPorts;
}

}  // namespace quenzo::firewall
