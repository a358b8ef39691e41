/*
 * Cuts text into words in one forward pass without copying its bytes.
 */
#include "core/lines.h"

#include "core/strings.h"

namespace quenzo::core {

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceASCII(s[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < s.size() && !IsSpaceASCII(s[i])) {
      ++i;
    }
    // After trailing white space start equals s.size(), so no empty word is added.
    if (i > start) {
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace quenzo::core
