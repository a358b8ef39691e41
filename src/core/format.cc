/*
 * Formats printf-like messages, durations and byte counts. FormatArgs scans the format text once,
 * reads each percent form into a Spec and hands it with the next argument to FormatOne, which
 * picks the text by argument type and verb and lets Pad apply the width. Mistakes in a format do
 * not fail: they show in the output as marks such as %!(NOVERB) or %!(EXTRA ...). No state is kept
 * between calls.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/error.h"

namespace quenzo::core {

namespace {

struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Number of characters (UTF-8 sequences) in s; stray bytes count one each.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted: C3 A9 is
    // one character.
    if ((c & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

// The first n characters of s.
std::string_view TruncateChars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the start byte of character n + 1, never inside a sequence: for the bytes C3 A9 61
      // and n = 1 the loop passes A9 and cuts before 61, keeping two bytes.
      if (count == n) {
        return s.substr(0, i);
      }
      ++count;
    }
  }
  return s;
}

// Appends body, filled up to the width in characters; a longer body is never cut. The minus flag
// wins over zero, and zeros are used only for numbers: width 6 turns -42 into -00042, but a text
// gets spaces.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  std::size_t len = CharCount(body);
  if (spec.width < 0 || len >= static_cast<std::size_t>(spec.width)) {
    out.append(body);
    return;
  }
  std::size_t fill = static_cast<std::size_t>(spec.width) - len;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string Unsigned(std::uint64_t v, int base, bool upper) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, end);
  if (upper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  return s;
}

// Takes sign and magnitude apart so that the digits can be built unsigned. The steps insert at the
// front, so their order is the reverse of the output: precision zeros, then the 0x prefix, then
// the sign, which makes -255 with %#x read -0xff.
std::string Integer(bool negative, std::uint64_t magnitude, const Spec& spec, int base, bool upper) {
  std::string digits = Unsigned(magnitude, base, upper);
  if (spec.precision >= 0 && digits.size() < static_cast<std::size_t>(spec.precision)) {
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  if (spec.sharp && base == 16) {
    digits.insert(0, upper ? "0X" : "0x");
  }
  if (negative) {
    digits.insert(0, "-");
  } else if (spec.plus) {
    digits.insert(0, "+");
  } else if (spec.space) {
    digits.insert(0, " ");
  }
  return digits;
}

// Shortest digits that read back as v, in %g form with an exponent when it is
// below -4 or at least 21 digits; "+Inf", "-Inf" and "NaN" for the specials.
std::string ShortestFloat(double v, bool plus) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t epos = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus sign, so a plus after the e is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out;
  // 1e21 has exponent 21 and stays 1e+21, while 100000 has exponent 5 and is written again in
  // fixed form.
  if (exp < -4 || exp >= 21) {
    out.assign(sci.substr(0, epos));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // Keeps at least two exponent digits, as printf does: 1e-05.
    if (a < 10) {
      out += '0';
    }
    out += std::to_string(a);
  } else {
    auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.assign(buf, fend);
  }
  if (plus && v >= 0) {
    out.insert(0, "+");
  }
  return out;
}

// Infinities, NaN and a %g without precision take the shortest form; the rest builds a printf
// format at run time and lets snprintf do the rounding.
std::string PrintfFloat(double v, const Spec& spec) {
  if (std::isnan(v) || std::isinf(v)) {
    return ShortestFloat(v, spec.plus);
  }
  if (spec.precision < 0 && (spec.verb == 'g' || spec.verb == 'G')) {
    return ShortestFloat(v, spec.plus);
  }
  char fmt[16];
  // The longest result is a percent sign, two flags, a dot, ten precision digits and the verb: 15
  // characters and the terminator, just what fmt holds. The width is left out because Pad applies
  // it later.
  std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", spec.plus ? "+" : "", spec.space ? " " : "",
                spec.precision < 0 ? 6 : spec.precision, spec.verb == 'F' ? 'f' : spec.verb);
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(buf, sizeof buf, fmt, v);
#pragma GCC diagnostic pop
  if (n < 0) {
    return {};
  }
  // n does not count the terminator, so n equal to the buffer size is already cut. A %.300f of
  // 1e300 needs over 600 characters and is printed a second time into a string of the exact size.
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(big.data(), big.size(), fmt, v);
#pragma GCC diagnostic pop
    big.resize(static_cast<std::size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Appends r as UTF-8 in one to four bytes, six bits in each continuation byte: 0xE9 becomes C3 A9.
// A value above 0x10FFFF becomes the replacement character U+FFFD.
void AppendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

std::string HexBytes(std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes one argument. The argument's type decides first and the verb only selects among that
// type's forms, so a verb that does not fit, such as %d for a text, still prints the value.
void FormatOne(std::string& out, const Spec& spec, const FormatArg& arg) {
  using T = FormatArg::Type;
  const char verb = spec.verb;
  switch (arg.type()) {
    case T::kNone:
      out += "%!";
      out += verb;
      out += "(MISSING)";
      return;
    case T::kString:
    case T::kError: {
      std::string_view text = arg.type() == T::kString ? arg.str() : std::string_view(arg.error()->Message());
      // Hex covers the whole text: this branch returns before the precision is looked at.
      if (verb == 'x' || verb == 'X') {
        Pad(out, HexBytes(text, verb == 'X'), spec, false);
        return;
      }
      // The cut comes before quoting, so the precision counts characters of the text itself, not
      // quotes or escapes.
      if (spec.precision >= 0) {
        text = TruncateChars(text, static_cast<std::size_t>(spec.precision));
      }
      if (verb == 'q') {
        Pad(out, Quote(text), spec, false);
      } else {
        Pad(out, text, spec, false);
      }
      return;
    }
    case T::kBool:
      Pad(out, arg.i() != 0 ? "true" : "false", spec, false);
      return;
    case T::kChar:
    case T::kInt:
    case T::kUint: {
      bool negative = arg.type() == T::kInt && arg.i() < 0;
      // Negating after the cast to unsigned also works for the smallest int64, whose magnitude
      // 2^63 has no signed form.
      std::uint64_t magnitude = arg.type() == T::kUint ? arg.u()
                                : negative             ? 0 - static_cast<std::uint64_t>(arg.i())
                                                       : static_cast<std::uint64_t>(arg.i());
      // A char prints as a character under %v and %s but as its number under %d: A gives 65. Other
      // integers need %c for that.
      if (verb == 'c' || (arg.type() == T::kChar && (verb == 'v' || verb == 's'))) {
        std::string s;
        AppendRune(s, static_cast<std::uint32_t>(magnitude));
        Pad(out, s, spec, false);
        return;
      }
      if (verb == 'q') {
        std::string s;
        AppendRune(s, static_cast<std::uint32_t>(magnitude));
        // Quote supplies the escapes; its outer double quotes are then swapped for single ones.
        std::string q = Quote(s);
        q.front() = '\'';
        q.back() = '\'';
        Pad(out, q, spec, false);
        return;
      }
      if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'g' || verb == 'E' || verb == 'G') {
        double d = arg.type() == T::kUint ? static_cast<double>(arg.u()) : static_cast<double>(arg.i());
        Pad(out, PrintfFloat(d, spec), spec, true);
        return;
      }
      // Verbs not handled above, %v and %s included, fall back to decimal.
      int base = (verb == 'x' || verb == 'X') ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
      Pad(out, Integer(negative, magnitude, spec, base, verb == 'X'), spec, true);
      return;
    }
    case T::kDouble: {
      if (verb == 'v' || verb == 's' || verb == 'd') {
        std::string s = ShortestFloat(arg.d(), spec.plus);
        Pad(out, s, spec, true);
      } else {
        Pad(out, PrintfFloat(arg.d(), spec), spec, true);
      }
      return;
    }
  }
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args, const Error** cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  const FormatArg missing;
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // A leading 0 is a flag, so %05d reads as zero fill and width 5; in %10d the 1 ends the flags
    // and the 0 belongs to the width.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not a missing one.
      spec.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    const FormatArg& arg = next < args.size() ? args[next] : missing;
    // Advances even when no argument was left, so next also tells whether arguments remain unused
    // at the end.
    ++next;
    // Only the first %w that holds an Error sets the cause; FormatOne prints the message of later
    // ones all the same.
    if (spec.verb == 'w' && arg.type() == FormatArg::Type::kError && cause != nullptr && *cause == nullptr) {
      *cause = arg.error();
    }
    FormatOne(out, spec, arg);
  }
  // Also reached after a NOVERB break, so the argument of a cut-off form is listed here: a lone
  // percent sign with 5 gives %!(NOVERB)%!(EXTRA 5).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) {
        out += ", ";
      }
      Spec plain;
      FormatOne(out, plain, args[k]);
    }
    out += ')';
  }
  return out;
}

std::string FormatDuration(std::int64_t nanoseconds) {
  // Smaller than a second: one unit of ns, µs or ms with a fraction; else
  // hours, minutes and seconds with the fraction of the seconds.
  bool negative = nanoseconds < 0;
  // Unsigned negation keeps the smallest int64 representable.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(nanoseconds) : static_cast<std::uint64_t>(nanoseconds);
  auto frac = [](std::uint64_t v, int prec, std::string& tail) {
    // Appends ".ddd" without trailing zeros for the prec lowest decimal digits; returns v / 10^prec.
    std::string digits;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      int d = static_cast<int>(v % 10);
      // Digits come lowest first, so zeros are dropped until the first nonzero one; zeros after
      // that lie inside the fraction and must stay.
      print = print || d != 0;
      if (print) {
        digits.insert(digits.begin(), static_cast<char>('0' + d));
      }
      v /= 10;
    }
    if (print) {
      tail.insert(0, "." + digits);
    }
    return v;
  };
  std::string out;
  if (u == 0) {
    return "0s";
  }
  if (u < 1000000000ULL) {
    std::string tail;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      tail = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      tail = "\xC2\xB5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = frac(u, prec, tail);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    // For 1500000000 the nine lowest digits leave .5s in tail and u becomes 1, giving 1.5s.
    u = frac(u, 9, tail);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      // Larger units are put in front, and minutes appear even when 0 once there are hours: 7205
      // seconds give 5s, then 0m5s, then 2h0m5s.
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) {
        out = std::to_string(u) + "h" + out;
      }
    }
  }
  if (negative) {
    out.insert(0, "-");
  }
  return out;
}

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  int k = 0;
  std::uint64_t q = bytes / 1024;
  // q is below 2^54 after the first division, so at most five more follow and k stays within the
  // six unit letters.
  while (q >= 1024) {
    q /= 1024;
    ++k;
  }
  // Divides the original count, since q has lost the fraction: 1536 has q = 1 and k = 0, and 1536
  // / 1024 prints 1.5 KB.
  double value = static_cast<double>(bytes) / std::pow(1024.0, k + 1);
  return Sprintf("%.1f %cB", value, "KMGTPE"[k]);
}

}  // namespace quenzo::core
