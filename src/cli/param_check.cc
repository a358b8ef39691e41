/*
 * Walks the words typed after a command's path down the row's nested words and stops at the first
 * key=value word not declared at the point reached. The pointers to the current parameters and to
 * the words below move together, so a key is judged by its position in the line. The two name
 * helpers lower-case only the declared side; their caller passes text already lowered.
 */
#include "cli/param_check.h"

#include <algorithm>
#include <string_view>

#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

bool NamesWord(const Word& w, std::string_view lower) {
  return core::ToLowerASCII(w.word) == lower ||
         std::any_of(w.aliases.begin(), w.aliases.end(),
                     [&](const std::string& a) { return core::ToLowerASCII(a) == lower; });
}

bool NamesParam(const Param& p, std::string_view lower) {
  return core::ToLowerASCII(p.key) == lower ||
         std::any_of(p.aliases.begin(), p.aliases.end(),
                     [&](const std::string& a) { return core::ToLowerASCII(a) == lower; });
}

}  // namespace

std::optional<std::string> UnknownParameter(const CommandRow& row, std::span<const std::string> words) {
  const std::vector<Param>* params = &row.params;
  const std::vector<Word>* below = &row.words;
  std::string where;
  for (const auto& p : row.path) {
    where += (where.empty() ? "/" : " ") + p.word;
  }
  for (const std::string& w : words) {
    const std::size_t eq = w.find('=');
    if (eq == std::string::npos) {
      const std::string lower = core::ToLowerASCII(w);
      auto next = std::find_if(below->begin(), below->end(), [&](const Word& c) { return NamesWord(c, lower); });
      if (next != below->end()) {
        // Descending replaces the parameters instead of adding to them: a key of the row itself is
        // refused after a sub-word that does not declare it too.
        params = &next->params;
        below = &next->words;
        where += " " + next->word;
      }
      continue;
    }
    // The first '=' splits the word, so where=a=b has the key "where".
    const std::string key = core::ToLowerASCII(std::string_view(w).substr(0, eq));
    if (std::any_of(params->begin(), params->end(), [&](const Param& p) { return NamesParam(p, key); })) {
      continue;
    }
    std::string takes;
    for (const Param& p : *params) {
      takes += (takes.empty() ? "" : ", ") + core::ToLowerASCII(p.key) + "=";
    }
    return RedLine(core::Sprintf("Unknown parameter %q for %s (it takes %s).", std::string_view(w).substr(0, eq), where,
                                 takes.empty() ? std::string("no parameter") : takes));
  }
  return std::nullopt;
}

}  // namespace quenzo::cli
