// Helpers that core's JSON sources share; nothing outside src/core uses them.
#pragma once

#include <string>
#include <string_view>

namespace quenzo::core::json::internal {

// '<', '>' and '&' as \u003c, \u003e and \u0026 in JSON text s (the library
// never escapes them; in JSON text they occur only inside strings).
void EscapeHtml(std::string& s);

// The message of a JSON library exception without its "[json.exception...] "
// prefix.
std::string_view StripExceptionId(std::string_view what);

}  // namespace quenzo::core::json::internal
