// The shape most menus share, as one builder: a menu is a table of verbs,
// and the same table gives the executor's dispatch and what Tab offers, so
// a verb can never be offered that the menu does not take.
//
// Dispatch of the words after the menu's path:
//  1. no word, or "print" / "pr" exactly as typed (print in capitals is no
//     print verb here): the menu's print;
//  2. the first word, lower-cased, names a verb (its word or an alias);
//     an open verb (a view, or a verb that makes its own checks) runs now;
//  3. the role check (access, denied) for every other word, made before the
//     lookup so that an unknown word from a refused user gets the refusal
//     line, or after it when check_after_lookup is set;
//  4. a word that is no verb gets the usage line (or the unknown line);
//  5. the verb runs with the words after it split by ParseArgs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/command_table.h"

namespace quenzo::cli {

struct Verb {
  // The word with its aliases, parameters and values, as Tab offers them.
  Word word{};
  std::function<CommandOutput(const CommandRequest& req, const Args& args)> run{};
  // Runs without the menu's role check: a view open to every role, or a
  // verb that checks the role itself (req.Refused()) at its own point.
  bool open = false;
};

struct Menu {
  // The answer to no word (and to "print" / "pr" when print_verb is set).
  std::function<CommandOutput(const CommandRequest&)> print{};
  bool print_verb = true;
  // Parameters read after "print", and the words it takes ("detail").
  std::vector<Param> print_params{};
  std::vector<Word> print_words{};
  std::vector<Verb> verbs{};
  // The red line of a word that is no verb...
  std::string usage{};
  // ...or, when set, the answer to it (given the lower-cased word).
  std::function<CommandOutput(std::string_view word)> unknown{};
  Access access = Access::kNotRead;
  std::string denied{};
  bool check_after_lookup = false;
  std::vector<HelpLine> help{};
  bool interruptible = false;
};

// The row of the menu at path.
CommandRow MenuRow(std::vector<PathWord> path, Menu menu);

// A menu of menus (/ip, /routing, /ip firewall, /tool): no word gives the
// yellow line intro followed by the names of the menus below it that have
// rows, in the order of their help lines and joined with ", "; any other
// word gives the red line unknown_prefix and the lower-cased word. The
// table is read at each call, so a menu added later is listed.
CommandRow MenuOfMenus(const CommandTable& table, std::vector<PathWord> path, std::string intro,
                       std::string unknown_prefix, std::vector<HelpLine> help = {});

// The words after the first one (a sub-menu's verb), split by ParseArgs.
Args ArgsAfterVerb(const CommandRequest& req);

// A view of a menu (a listing such as "lease"), open to every role: taken
// alone or followed by "print" (or "pr"), which Tab offers after it; any
// other word after it gets the red line "Usage: <path> <word> [print]".
// show gets the request and answers the listing.
Verb ViewVerb(const std::string& path, Word word, std::function<CommandOutput(const CommandRequest& req)> show);

// "rem", "remove" and "delete" are one verb everywhere.
Word RemoveWord(std::vector<Param> params = {}, Values values = {});

// The remove, enable and disable verbs of a menu of named records, each
// taking the record as its first word (Tab offers values): remove(word)
// and set_enabled(word, enabled) do the work and answer. Without a word,
// the red line "Usage: <path> <verb> <what>" (what: "<name>", "<name|id>").
// A menu without one of them passes it empty: no remove verb, or no enable
// and disable verbs.
std::vector<Verb> RecordStateVerbs(std::string path, std::string what, Values values,
                                   std::function<CommandOutput(const std::string& word)> remove,
                                   std::function<CommandOutput(const std::string& word, bool enabled)> set_enabled);

}  // namespace quenzo::cli
