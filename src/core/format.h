// Message formatting in the system's own forms, printf-like:
//   %v  a value in its plain form (an Error as its message)
//   %s  a text unchanged        %d  a decimal integer
//   %q  a text in double quotes with escapes (see Quote)
//   %w  an Error's message; Errorf keeps that Error as the cause
//   %x %X hexadecimal   %f %e %g floating point   %c a character  %t a boolean  %%
// Flags '-', '+', ' ', '0', a width and a precision work as in printf, with
// widths counted in characters, not bytes. A verb without an argument prints
// "%!v(MISSING)".
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quenzo::core {

class Error;

// One argument of a format, held by reference: it lives only for the call.
class FormatArg {
 public:
  enum class Type : std::uint8_t { kNone, kString, kInt, kUint, kDouble, kBool, kChar, kError };

  FormatArg() = default;
  FormatArg(std::string_view s) : type_(Type::kString), s_(s) {}                 // NOLINT
  FormatArg(const std::string& s) : type_(Type::kString), s_(s) {}               // NOLINT
  FormatArg(const char* s) : type_(Type::kString), s_(s == nullptr ? "" : s) {}  // NOLINT
  FormatArg(char c) : type_(Type::kChar), i_(static_cast<unsigned char>(c)) {}   // NOLINT
  FormatArg(bool b) : type_(Type::kBool), i_(b ? 1 : 0) {}                       // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FormatArg(T v)
      : type_(Type::kInt), i_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FormatArg(T v)
      : type_(Type::kUint), u_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  FormatArg(T v) : type_(Type::kDouble), d_(static_cast<double>(v)) {}  // NOLINT
  FormatArg(const Error& e) : type_(Type::kError), e_(&e) {}            // NOLINT
  template <class E>
  requires std::is_enum_v<E> FormatArg(E v) : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* error() const { return e_; }

 private:
  Type type_ = Type::kNone;
  std::string_view s_;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
    const Error* e_;
  };
};

// Formats the arguments; when cause is given it receives the Error of the
// first %w (or stays untouched).
std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args, const Error** cause = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return FormatArgs(fmt, std::span<const FormatArg>(list, sizeof...(A)));
}

// A text in double quotes: '"' and '\' get a backslash; \a \b \f \n \r \t \v
// for those controls; other controls, DEL and bytes that are not valid UTF-8
// as \xHH; other non-printable characters as \uHHHH (\UHHHHHHHH above U+FFFF);
// printable characters, non-ASCII letters included, unchanged.
std::string Quote(std::string_view s);

// Whether Quote leaves every character of s as it is but '"' and '\':
// valid UTF-8 of printable characters only (no control, format or other
// invisible character). Text written quoted into a file whose reader knows
// only those two escapes must pass this.
bool IsPrintableText(std::string_view s);

// A duration as "2h0m5s", "1m30s", "1.5s", "500ms", "1µs", "100ns", "0s".
std::string FormatDuration(std::int64_t nanoseconds);

// A byte count for display: below 1024 "%d B", else "%.1f %cB" with the
// largest unit of K, M, G, T, P, E not above it ("1.5 KB", "1024.0 KB" for
// 1048575, "1.0 MB").
std::string FormatBytes(std::uint64_t bytes);

}  // namespace quenzo::core
