#include "dnsmasq/forms.h"

#include "core/validate.h"

namespace quenzo::dnsmasq {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  auto ip = core::ParseIP(text);
  if (!ip || !ip->Is4()) {
    return std::nullopt;
  }
  return (std::uint32_t{ip->bytes[0]} << 24) | (std::uint32_t{ip->bytes[1]} << 16) |
         (std::uint32_t{ip->bytes[2]} << 8) | std::uint32_t{ip->bytes[3]};
}

bool IsIPv4(std::string_view text) { return ParseIPv4(text).has_value(); }

bool IsDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    if (!IsAlnum(c) && c != '-' && c != '_') {
      return false;
    }
    if (++label > 63) {
      return false;
    }
  }
  return label > 0;
}

bool IsLeaseTime(std::string_view text) {
  if (text == "infinite") {
    return true;
  }
  std::size_t digits = 0;
  while (digits < text.size() && IsDigit(text[digits])) {
    ++digits;
  }
  if (digits == 0 || digits > 10) {
    return false;
  }
  std::string_view unit = text.substr(digits);
  return unit.empty() || unit == "s" || unit == "m" || unit == "h" || unit == "d" || unit == "w";
}

bool IsMAC(std::string_view text) {
  if (text.size() != 17) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !IsHex(text[i])) {
      return false;
    }
  }
  return true;
}

bool IsNetmask(std::string_view text) {
  auto mask = ParseIPv4(text);
  if (!mask) {
    return false;
  }
  // Contiguous: the inverted mask plus one is a power of two.
  std::uint32_t host = ~*mask;
  return (host & (host + 1)) == 0;
}

bool IsPrintable(std::string_view text) { return !core::HasControlChars(text); }

}  // namespace quenzo::dnsmasq
