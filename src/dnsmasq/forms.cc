/*
 * Pure checks over the characters handed in, with no state kept between calls, so they need no
 * order of calls. ParseIPv4 carries the address work: IsIPv4 asks only whether it gave a number,
 * and IsNetmask goes on to examine the bits of that number. The DNS name, lease time, hardware
 * address and IPv4 forms refuse empty text.
 */
#include "dnsmasq/forms.h"

#include "core/validate.h"

namespace quenzo::dnsmasq {

namespace {

// Plain ASCII ranges: unlike the <cctype> functions they ignore the locale and accept negative
// char values.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  // Four decimal parts of 0 to 255 without leading zeros, as inet_pton reads
  // them; written out because listings parse tens of thousands of addresses.
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') {
        return std::nullopt;
      }
      ++i;
    }
    std::size_t start = i;
    std::uint32_t n = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
      n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    // Refuses "1..2.3", "256" and "01" but takes "0"; a fourth digit fails the next dot or end
    // test.
    if (i == start || n > 255 || (i - start > 1 && text[start] == '0')) {
      return std::nullopt;
    }
    value = (value << 8) | n;
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  return value;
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
  // A trailing dot leaves label at 0, so "lan." is refused.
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
    // Colons belong at indexes 2, 5, 8, 11 and 14.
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
