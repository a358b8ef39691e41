/*
 * Turns argv into name and value pairs and builds the usage text. ParseFlags walks the words once
 * from the left and looks each name up in the caller's table; the first bad word ends it with a
 * result that holds only the error.
 */
#include "core/flags.h"

#include <algorithm>
#include <utility>

namespace quenzo::core {

ParsedFlags ParseFlags(int argc, char** argv, std::span<const FlagSpec> flags) {
  ParsedFlags out;
  auto fail = [](std::string message) {
    ParsedFlags bad;
    bad.error = std::move(message);
    return bad;
  };
  for (int i = 1; i < argc; ++i) {
    char* word_start = argv[i];
    const std::string_view word = word_start;
    if (word == "--" || word.size() < 2 || word[0] != '-') {
      break;  // the options end here
    }
    const std::size_t dashes = word[1] == '-' ? 2 : 1;
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(word));
    }
    char* value = nullptr;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Points just past the equals sign: in --addr=:80 that is 2 + 4 + 1 = 7, the colon. An empty
      // value after the sign is still not null, so the next word is not consumed.
      value = word_start + dashes + eq + 1;
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    const auto known = std::find_if(flags.begin(), flags.end(), [&](const FlagSpec& f) { return f.name == name; });
    if (known == flags.end()) {
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (value == nullptr) {
      if (i + 1 >= argc) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      // Takes the next word even when it starts with a dash; advancing i keeps the loop from
      // reading it as an option.
      value = argv[++i];
    }
    // Stores the table's view of the name, so the table's text must outlive the result.
    out.values.emplace_back(known->name, value);
  }
  return out;
}

std::string FlagUsage(std::string_view program, std::span<const FlagSpec> flags) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagSpec& f : flags) {
    text += "  -" + std::string(f.name) + " string\n    \t" + std::string(f.usage);
    if (!f.fallback.empty()) {
      text += " (default \"" + std::string(f.fallback) + "\")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace quenzo::core
