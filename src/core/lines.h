// Splitting a program's output or a file into lines and words: what every
// parser of host output starts with.
#pragma once

#include <string_view>
#include <vector>

namespace quenzo::core {

// The words of s: its runs of bytes other than white space (the bytes of
// kASCIISpace in core/strings.h), as views into s.
std::vector<std::string_view> SplitFields(std::string_view s);

// Calls fn with every line of text, without its line feed (a '\r' before it
// stays); a last line without a line feed is a line too, an empty text has
// none. A template: a parser's lambda is called without an indirection.
template <class F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
}

}  // namespace quenzo::core
