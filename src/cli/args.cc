#include "cli/args.h"

#include <charconv>

#include "core/strings.h"

namespace quenzo::cli {

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && core::IsSpaceASCII(line[i])) {
      ++i;
    }
    std::size_t start = i;
    while (i < line.size() && !core::IsSpaceASCII(line[i])) {
      ++i;
    }
    if (i > start) {
      words.emplace_back(line.substr(start, i - start));
    }
  }
  return words;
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

}  // namespace quenzo::cli
