/*
 * Turns a rule's reference into a kernel set name by cutting markers off a by-value view, which
 * leaves the caller's text untouched, and putting a prefix in front.
 */
#include "firewall/set_names.h"

#include <algorithm>

#include "core/strings.h"

namespace quenzo::firewall {

std::string GetIPSetName(std::string_view reference) {
  if (reference.empty()) {
    return {};
  }
  if (reference.starts_with('!')) {
    reference.remove_prefix(1);
  }
  if (reference.starts_with("geo:")) {
    return std::string(kGeoSetPrefix) + core::ToUpperASCII(reference.substr(4));
  }
  std::string out(kSetPrefix);
  // The prefix plus geo_ already spells a country set name, so case and blanks stay.
  if (reference.starts_with("geo_")) {
    out += reference;
    return out;
  }
  for (char c : reference) {
    out += c == ' ' ? '_' : c;
  }
  return out;
}

std::string GetGeoIPSetName(std::string_view reference) {
  if (reference.empty()) {
    return {};
  }
  if (reference.starts_with('!')) {
    reference.remove_prefix(1);
  }
  if (reference.starts_with("geo:")) {
    reference.remove_prefix(4);
  }
  // Tested after geo:, so geo:geo_gr loses both.
  if (reference.starts_with("geo_")) {
    reference.remove_prefix(4);
  }
  return std::string(kGeoSetPrefix) + core::ToUpperASCII(reference);
}

}  // namespace quenzo::firewall
