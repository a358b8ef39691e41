/*
 * Trims, converts and compares text byte by byte. The comparisons that ignore case fold both sides
 * through LowerASCII as they go, so they need no converted copies.
 */
#include "core/strings.h"

#include <algorithm>

namespace quenzo::core {
namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A function object rather than a function, so that the algorithms inline it.
constexpr auto kSameFoldASCII = [](char a, char b) { return LowerASCII(a) == LowerASCII(b); };

}  // namespace

std::string_view TrimSpace(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  // A byte outside blanks exists by now, so this search cannot fail and last is not before first.
  // For two spaces, "ab" and a space, first is 2, last is 3 and the length is 2.
  const std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = LowerASCII(c);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool IsOneOf(std::span<const std::string_view> names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal is given no end for b and would read past it if a
  // were longer.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), kSameFoldASCII);
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool ContainsFoldASCII(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    return true;
  }
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), kSameFoldASCII) != haystack.end();
}

}  // namespace quenzo::core
