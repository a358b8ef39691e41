/*
 * Turns the command line into options, a help request or an error, with one flag table behind both
 * the parsing and the usage text.
 */
#include "daemon/options.h"

#include <array>
#include <string_view>

#include "core/flags.h"

namespace quenzo::daemon {

namespace {

// The defaults repeat the member initializers of Options; change both together.
constexpr std::array<core::FlagSpec, 3> kFlags = {{
    {"addr", "HTTP service address (e.g. :8080 or :80)", ":8080"},
    {"cli-addr", "CLI service address for Telnet and quenzo-cli (e.g. :8282)", ":8282"},
    {"meta", "Path to interface metadata storage file", "/etc/norvane-router/metadata.json"},
}};

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv) {
  core::ParsedFlags parsed = core::ParseFlags(argc, argv, kFlags);
  // Tested before help, so an error wins when both are set and Run exits with 2, not 0.
  if (!parsed.error.empty()) {
    return OptionError{std::move(parsed.error)};
  }
  if (parsed.help) {
    return ShowHelp{};
  }
  Options opts;
  // A flag added to the table needs a branch here too, or its value is silently dropped.
  for (auto [name, value] : parsed.values) {
    if (name == "addr") {
      opts.addr = value;
    } else if (name == "cli-addr") {
      opts.cli_addr = value;
    } else if (name == "meta") {
      opts.meta = value;
    }
  }
  return opts;
}

std::string UsageText(const std::string& program) { return core::FlagUsage(program, kFlags); }

}  // namespace quenzo::daemon
