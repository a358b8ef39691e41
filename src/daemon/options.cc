#include "daemon/options.h"

#include <getopt.h>

#include <array>
#include <string_view>

#include "core/format.h"

namespace quenzo::daemon {

namespace {

struct OptionInfo {
  const char* name;
  const char* usage;
  const char* fallback;
};

constexpr std::array<OptionInfo, 3> kOptions = {{
    {"addr", "HTTP service address (e.g. :8080 or :80)", ":8080"},
    {"cli-addr", "CLI service address for Telnet and quenzo-cli (e.g. :8282)", ":8282"},
    {"meta", "Path to interface metadata storage file", "/etc/norvane-router/metadata.json"},
}};

bool Known(std::string_view name) {
  if (name == "h" || name == "help") {
    return true;
  }
  for (const auto& o : kOptions) {
    if (name == o.name) {
      return true;
    }
  }
  return false;
}

// getopt accepts unambiguous abbreviations ("-ad"); the daemon takes only the
// exact names, so check every option word before getopt sees it.
std::variant<std::monostate, OptionError> CheckNames(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--" || word.size() < 2 || word[0] != '-') {
      break;  // options end here
    }
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return OptionError{core::Sprintf("bad flag syntax: %s", word)};
    }
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (!Known(name)) {
      return OptionError{core::Sprintf("flag provided but not defined: -%s", name)};
    }
    if (name == "h" || name == "help") {
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        return OptionError{core::Sprintf("flag needs an argument: -%s", name)};
      }
      ++i;  // the value
    }
  }
  return std::monostate{};
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv) {
  if (auto checked = CheckNames(argc, argv); std::holds_alternative<OptionError>(checked)) {
    return std::get<OptionError>(checked);
  }
  enum { kAddr = 1, kCliAddr, kMeta, kHelp };
  static const struct option kLong[] = {
      {"addr", required_argument, nullptr, kAddr}, {"cli-addr", required_argument, nullptr, kCliAddr},
      {"meta", required_argument, nullptr, kMeta}, {"help", no_argument, nullptr, kHelp},
      {"h", no_argument, nullptr, kHelp},          {nullptr, 0, nullptr, 0},
  };
  Options opts;
  optind = 0;  // full reset, so the parser can run more than once in a process
  opterr = 0;
  for (;;) {
    int index = 0;
    int c = getopt_long_only(argc, argv, "+", kLong, &index);
    if (c == -1) {
      break;
    }
    switch (c) {
      case kAddr:
        opts.addr = optarg;
        break;
      case kCliAddr:
        opts.cli_addr = optarg;
        break;
      case kMeta:
        opts.meta = optarg;
        break;
      case kHelp:
        return ShowHelp{};
      default:
        return OptionError{
            core::Sprintf("flag provided but not defined: %s", optind > 0 && optind <= argc ? argv[optind - 1] : "?")};
    }
  }
  return opts;
}

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    text += core::Sprintf("  -%s string\n    \t%s (default %q)\n", o.name, o.usage, o.fallback);
  }
  return text;
}

}  // namespace quenzo::daemon
