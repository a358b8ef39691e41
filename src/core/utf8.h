// Reading UTF-8 one character at a time, and the backslash escapes of the
// characters a quoted or printed text must not carry as they are: what the
// error quoting (%q) and the shell's printing of values share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenzo::core {

// One UTF-8 character at s[i]: its code point and length, or length 0 when
// the bytes there are not a valid, shortest-form encoding (an overlong form,
// a surrogate, a value past U+10FFFF, a sequence cut short).
struct Rune {
  char32_t cp = 0;
  std::size_t len = 0;
};
Rune DecodeRune(std::string_view s, std::size_t i);

// The length of the control character that starts at s[i], or 0: a C0
// control (a byte below 0x20), DEL, a C1 control (U+0080 to U+009F) or the
// line and paragraph separators (U+2028, U+2029), as UTF-8. Each of them
// breaks a line or a field for some reader of a text (a configuration
// file's parser, a terminal, a script), so a text that must stay one line
// holds none of them. Other bytes, valid UTF-8 or not, are no control.
std::size_t ControlAt(std::string_view s, std::size_t i);

// Appends "\xHH" (lower-case hex) for a byte.
void AppendByteEscape(std::string& out, unsigned char byte);

// Appends the escape of a control character (below U+0020, or U+007F):
// \a \b \f \n \r \t \v by name, every other one as "\xHH".
void AppendControlEscape(std::string& out, char32_t control);

}  // namespace quenzo::core
