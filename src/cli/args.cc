/*
 * Turns typed text into the pieces the commands work with: words, key=value parameters, integers
 * and time spans. A line goes through SplitWords first, ParseArgs then sorts words into positional
 * ones and parameters, and ParseInt, ParseDuration and IsYes read single values. The number
 * readers accept the whole text or nothing: bad input yields nullopt, so the caller picks the
 * fallback or the message.
 */
#include "cli/args.h"

#include <charconv>

#include "core/lines.h"
#include "core/strings.h"

namespace quenzo::cli {

std::vector<std::string> SplitWords(std::string_view line) {
  const std::vector<std::string_view> fields = core::SplitFields(line);
  return {fields.begin(), fields.end()};
}

std::string Args::Get(std::string_view key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Args::NonEmpty(std::string_view key) const {
  auto it = params.find(key);
  if (it == params.end() || it->second.empty()) {
    return std::nullopt;
  }
  return it->second;
}

Args ParseArgs(std::span<const std::string> words) {
  Args args;
  for (const auto& w : words) {
    auto eq = w.find('=');
    if (eq == std::string::npos) {
      args.positional.push_back(w);
      continue;
    }
    // Only the first "=" splits: "Comment=a=b" is stored as key "comment" with the value "a=b".
    args.params[core::ToLowerASCII(std::string_view(w).substr(0, eq))] = w.substr(eq + 1);
  }
  return args;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  // Checked by hand because from_chars takes a minus sign itself: "+-5" loses its plus above and
  // would otherwise pass as -5.
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) {
    return std::nullopt;
  }
  return value;
}

bool IsYes(std::string_view value) { return core::EqualFoldASCII(value, "yes") || core::EqualFoldASCII(value, "true"); }

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  struct Unit {
    std::string_view name;
    double nanos;
  };
  // Longer names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"ms", 1e6},
                                    {"s", 1e9}, {"m", 6e10}, {"h", 3.6e12}};
  double total = 0;
  // Each pass takes one number and its unit off the front, so "1m30s" adds 1 * 6e10 and 30 * 1e9
  // to give 9e10.
  while (!text.empty()) {
    std::size_t n = 0;
    bool digit = false;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) {
      digit = digit || text[n] != '.';
      ++n;
    }
    double value = 0;
    if (!digit) {
      return std::nullopt;
    }
    auto r = std::from_chars(text.data(), text.data() + n, value);
    // A second point stops from_chars early, which refuses "1.2.3s".
    if (r.ec != std::errc() || r.ptr != text.data() + n) {
      return std::nullopt;
    }
    text.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      return std::nullopt;
    }
    text.remove_prefix(unit->name.size());
    total += value * unit->nanos;
  }
  // The limit lies just under 2^63 (about 9.223e18), so the cast below cannot overflow. The sign
  // is applied afterwards, so the same limit holds for negative spans.
  if (total >= 9.2e18) {
    return std::nullopt;
  }
  const auto nanos = static_cast<std::int64_t>(total);
  return negative ? -nanos : nanos;
}

}  // namespace quenzo::cli
