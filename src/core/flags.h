// The command-line options of the programs (the daemon and quenzo-cli): each
// option a name of its own that takes a value, given with one dash or two,
// the value as the next word or after "=" (-addr :80, --addr=:80); only the
// exact names, no abbreviations; -h, -help (or --h, --help) ask for the
// usage. The options end at "--", at a lone "-" and at the first word that
// does not start with a dash.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenzo::core {

struct FlagSpec {
  std::string_view name;
  std::string_view usage;
  std::string_view fallback;  // shown as the default unless empty
};

struct ParsedFlags {
  // "bad flag syntax: WORD", "flag provided but not defined: -NAME", "flag
  // needs an argument: -NAME"; empty when every option word was good.
  std::string error;
  // -h or -help was given (and no option word was bad).
  bool help = false;
  // Each option given with its value, in the order given (so a later one
  // wins when assigned in turn); the value points into argv: a caller may
  // overwrite a secret there once it has a copy.
  std::vector<std::pair<std::string_view, char*>> values;
};

ParsedFlags ParseFlags(int argc, char** argv, std::span<const FlagSpec> flags);

// "Usage of PROGRAM:" and a line pair per option: "  -NAME string" and its
// usage with its default in double quotes.
std::string FlagUsage(std::string_view program, std::span<const FlagSpec> flags);

}  // namespace quenzo::core
