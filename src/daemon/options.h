// The daemon's command line: three options, written with one or two dashes,
// the value as the next word or after "=".
#pragma once

#include <string>
#include <variant>

namespace quenzo::daemon {

struct Options {
  std::string addr = ":8080";
  std::string cli_addr = ":8282";
  std::string meta = "/etc/norvane-router/metadata.json";
};

struct ShowHelp {};
struct OptionError {
  std::string message;  // e.g. "flag provided but not defined: -x"
};

using ParseOutcome = std::variant<Options, ShowHelp, OptionError>;

// Parses argv. Words after the options are ignored.
ParseOutcome ParseOptions(int argc, char** argv);

// The usage text: each option with its usage text and default.
std::string UsageText(const std::string& program);

}  // namespace quenzo::daemon
