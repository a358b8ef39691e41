// The words of a command line: splitting, key=value parameters and the
// integers the menus read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo::cli {

// The words of a line, split at runs of white space; there is no quoting.
std::vector<std::string> SplitWords(std::string_view line);

// The words after a menu path: words without "=" are positional, in order;
// a word with "=" is a parameter whose key (before the first "=") is
// lower-cased and whose value (everything after it, possibly empty) is kept
// as typed. A later word with the same key replaces the earlier value.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> params;

  bool Has(std::string_view key) const { return params.find(key) != params.end(); }
  // The value, or the empty text when the key is absent.
  std::string Get(std::string_view key) const;
  // The value when present and not empty.
  std::optional<std::string> NonEmpty(std::string_view key) const;
  // The first positional word, or the empty text.
  std::string First() const { return positional.empty() ? std::string() : positional.front(); }
};

Args ParseArgs(std::span<const std::string> words);

// A decimal integer with an optional sign and nothing else (no blanks, no
// base prefix), within the range of int64; nullopt otherwise.
std::optional<std::int64_t> ParseInt(std::string_view text);

// True for "yes" and "true" in any case.
bool IsYes(std::string_view value);

// A time span as typed: an optional sign, then one or more decimal numbers
// (a fraction allowed), each followed by a unit of ns, us (or µs), ms, s, m
// or h ("5s", "1500ms", "1m30s", "2.5h"). In nanoseconds; nullopt for
// anything else or beyond the range of int64.
std::optional<std::int64_t> ParseDuration(std::string_view text);

}  // namespace quenzo::cli
