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

// A member's path ("rules[2].comment") as a refusal shows it: quoted when it
// holds a control character (a map key can hold the very bytes refused),
// when_empty for the top-level value.
std::string ShownPath(const std::string& path, std::string_view when_empty);

}  // namespace quenzo::core::json::internal
