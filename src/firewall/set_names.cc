#include "firewall/set_names.h"

#include <algorithm>

namespace quenzo::firewall {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

}  // namespace

std::string GetIPSetName(std::string_view reference) {
  if (reference.empty()) {
    return {};
  }
  if (reference.starts_with('!')) {
    reference.remove_prefix(1);
  }
  if (reference.starts_with("geo:")) {
    return std::string(kGeoSetPrefix) + Upper(reference.substr(4));
  }
  std::string out(kSetPrefix);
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
  if (reference.starts_with("geo_")) {
    reference.remove_prefix(4);
  }
  return std::string(kGeoSetPrefix) + Upper(reference);
}

}  // namespace quenzo::firewall
