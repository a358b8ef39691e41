// ASCII text helpers: trimming white space and comparing without regard to
// case. Only the ASCII letters 'A' to 'Z' and 'a' to 'z' fold; every other
// byte, UTF-8 included, compares as it is. That is what <cctype> does in the
// "C" locale, the only one the daemon runs in, but independent of it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quenzo::core {

// The bytes isspace accepts in the "C" locale.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// True for a byte of kASCIISpace ('\t' to '\r' are 9 to 13). Inline: parsers
// call it for every byte.
inline bool IsSpaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of a hexadecimal digit of either case; -1 for any other
// character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// s without the bytes of blanks at either end; empty when s holds nothing
// else. A view into s.
std::string_view TrimSpace(std::string_view s, std::string_view blanks = kASCIISpace);

// s with 'A' to 'Z' made lower case.
std::string ToLowerASCII(std::string_view s);

// s with 'a' to 'z' made upper case.
std::string ToUpperASCII(std::string_view s);

// s is one of names (compared exactly).
bool IsOneOf(std::span<const std::string_view> names, std::string_view s);

// a == b without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s starts with prefix, without regard to ASCII case.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// haystack contains needle, without regard to ASCII case; an empty needle is
// in every text.
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);

}  // namespace quenzo::core
