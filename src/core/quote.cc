/*
 * Turns text into a double-quoted, escaped form and tells whether text can be shown as it is. Both
 * public functions walk the bytes with DecodeRune, step on by the length it reports and ask
 * IsPrintable about each character. They differ on the quote and the backslash, which count as
 * printable but which Quote still escapes.
 */
#include <cstdint>

#include "core/format.h"
#include "core/utf8.h"

namespace quenzo::core {

namespace {

// Characters that are not printable although valid: the C1 controls, spaces
// other than U+0020, line and paragraph separators, invisible format
// characters, private use and the non-characters.
bool IsPrintable(std::uint32_t r) {
  if (r < 0x20 || r == 0x7F) {
    return false;
  }
  if (r < 0x7F) {
    return true;
  }
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) {
    return false;
  }
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  // The mask drops the plane and the lowest bit, so one test finds the last two code points of
  // every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  if (r == 0x110BD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
      (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  return true;
}

}  // namespace

bool IsPrintableText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (len == 0 || !IsPrintable(r)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = DecodeRune(s, i);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one and a good character
      // after a stray lead byte survives: C3 41 becomes \xc3A.
      AppendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x20 || r == 0x7F) {
      AppendControlEscape(out, r);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(r >> shift) & 15];
      }
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) {
        out += kHex[(r >> shift) & 15];
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace quenzo::core
