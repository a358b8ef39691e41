// The check of a line's key=value words against the parameters its row
// declares: a mistyped key is refused naming it, never dropped in silence,
// and every command of every area gets the check from the executor.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/command_table.h"

namespace quenzo::cli {

// The words after the row's path are walked as Tab walks them: a word that
// names one of the declared words below (its word or an alias, without
// regard to case) leads there, any other word is a positional one (a name,
// a host) and leads nowhere. A key=value word is taken when its key is a
// parameter (or an alias of one) of the word reached so far, or of the row
// itself before any word. nullopt when every key is taken; otherwise the
// red line naming the first unknown key and the parameters taken there.
std::optional<std::string> UnknownParameter(const CommandRow& row, std::span<const std::string> words);

}  // namespace quenzo::cli
