// Small helpers the area's configuration renderers and managers share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/strings.h"

namespace quenzo::vpn {

// p, or fallback when p is empty (an option left at its default).
inline std::filesystem::path PathOr(const std::filesystem::path& p, const char* fallback) {
  return p.empty() ? std::filesystem::path(fallback) : p;
}

// Appends text and a line break to out.
inline void AppendLine(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\n');
}

// Calls ok with each comma-separated piece of text, trimmed, until it
// returns false; true when every piece passed.
template <class F>
bool EachCommaPiece(std::string_view text, F ok) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        core::TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!ok(piece)) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    start = comma + 1;
  }
}

}  // namespace quenzo::vpn
