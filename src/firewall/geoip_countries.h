// The fixed table of countries the GeoIP part knows, and the presets: groups
// of countries named by one word.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quenzo::firewall {

struct CountryRow {
  std::string_view code;       // ISO 3166-1 alpha-2, upper case
  std::string_view name;       // common English short name, plain ASCII
  std::string_view continent;  // Africa, Americas, Antarctica, Asia, Europe or Oceania
};

// Every officially assigned alpha-2 code, in ascending code order.
extern const std::array<CountryRow, 249> StandardISOCountries;

// The row of an upper-case code, or null.
const CountryRow* FindCountry(std::string_view code);

// The members of a preset (EU, BALKANS, HIGHRISK, BLOCKLIST; the word in
// upper case), in the preset's order; empty for any other word. ALL and NONE
// are selections of the manager, not member lists.
std::span<const std::string_view> PresetMembers(std::string_view word);

// Exactly two letters A to Z.
bool IsCountryCode(std::string_view upper);

// 'a' to 'z' made upper case.
std::string UpperASCII(std::string_view s);

}  // namespace quenzo::firewall
