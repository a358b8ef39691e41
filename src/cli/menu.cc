/*
 * Turns Menu descriptions into command rows and answers the requests that reach them. MenuRow
 * copies what the row shows into its fields, then moves the menu into a shared constant object
 * that the row's handler passes to Dispatch, which chooses between the print view, a refusal, the
 * answer to an unknown word and a verb's run function. ViewVerb, RemoveWord and RecordStateVerbs
 * build ready-made parts for such menus. MenuOfMenus makes a row without verbs that searches the
 * command table at each request; it holds the table by reference, so the table must outlive the
 * row.
 */
#include "cli/menu.h"

#include <algorithm>
#include <memory>

#include "cli/output.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

// The caller must pass lower already lower-cased: only the verb's own word and aliases are folded
// here.
bool Names(const Word& w, std::string_view lower) {
  if (core::ToLowerASCII(w.word) == lower) {
    return true;
  }
  return std::any_of(w.aliases.begin(), w.aliases.end(),
                     [&](const std::string& a) { return core::ToLowerASCII(a) == lower; });
}

CommandOutput Dispatch(const Menu& m, const CommandRequest& req) {
  // Print is answered before any role check. A menu without a print function falls through: with
  // no word, verb stays null and the request ends in a refusal or in the unknown or usage answer,
  // while a typed "print" is looked up like any other verb.
  if (req.words.empty() || (m.print_verb && (req.words[0] == "print" || req.words[0] == "pr"))) {
    if (m.print) {
      return m.print(req);
    }
  }
  const std::string lower = req.words.empty() ? std::string() : core::ToLowerASCII(req.words[0]);
  const Verb* verb = nullptr;
  if (!req.words.empty()) {
    for (const auto& v : m.verbs) {
      // The first match wins, so of two verbs sharing a word or alias, the one listed earlier in
      // the menu runs.
      if (Names(v.word, lower)) {
        verb = &v;
        break;
      }
    }
  }
  const bool open = verb != nullptr && verb->open;
  if (!open && !m.check_after_lookup) {
    if (auto refused = req.Refused()) {
      return {*refused};
    }
  }
  if (verb == nullptr) {
    // unknown receives an empty word when the request had none, so it must cope with that.
    return m.unknown ? m.unknown(lower) : CommandOutput{RedLine(m.usage)};
  }
  // A null verb has already returned above, so with check_after_lookup a refused user who mistypes
  // a verb gets the usage answer, not the refusal.
  if (!open && m.check_after_lookup) {
    if (auto refused = req.Refused()) {
      return {*refused};
    }
  }
  return verb->run(req, ArgsAfterVerb(req));
}

// A row without help lines counts as order 0, ahead of rows whose first order is positive.
int FirstOrder(const CommandRow& row) { return row.help.empty() ? 0 : row.help.front().order; }

}  // namespace

// An empty span is cut at offset 0, because cutting it at 1 would reach past its end.
Args ArgsAfterVerb(const CommandRequest& req) { return ParseArgs(req.words.subspan(req.words.empty() ? 0 : 1)); }

Verb ViewVerb(const std::string& path, Word word, std::function<CommandOutput(const CommandRequest& req)> show) {
  // Built before word is moved into the verb below, since the text needs word.word.
  const std::string usage = "Usage: " + path + " " + word.word + " [print]";
  word.words.push_back(Word{.word = "print", .aliases = {"pr"}});
  return {.word = std::move(word),
          .run =
              [usage, show = std::move(show)](const CommandRequest& req, const Args& args) {
                const auto& p = args.positional;
                // Only positional words are judged: after the view's own word, nothing or a single
                // "print" shows the listing, while "print x" has two positionals and gets the
                // usage line.
                if (p.empty() || (p.size() == 1 && (p[0] == "print" || p[0] == "pr"))) {
                  return show(req);
                }
                return CommandOutput{RedLine(usage)};
              },
          .open = true};
}

Word RemoveWord(std::vector<Param> params, Values values) {
  return Word{.word = "remove", .aliases = {"rem", "delete"}, .params = std::move(params), .values = std::move(values)};
}

// The lambdas capture usage and the callbacks by value because the returned verbs live on after
// this call. values is copied into each verb so that all of them offer the same completions.
std::vector<Verb> RecordStateVerbs(std::string path, std::string what, Values values,
                                   std::function<CommandOutput(const std::string& word)> remove,
                                   std::function<CommandOutput(const std::string& word, bool enabled)> set_enabled) {
  const auto usage = [path, what](std::string_view verb) {
    return CommandOutput{RedLine("Usage: " + path + " " + std::string(verb) + " " + what)};
  };
  const auto state = [usage, set_enabled](std::string_view verb, bool enabled) {
    // verb is captured as a string_view, which is sound only because state is called with string
    // literals; a view of a temporary string would dangle by the time the verb runs.
    return [usage, set_enabled, verb, enabled](const CommandRequest&, const Args& args) {
      const std::string word = args.First();
      return word.empty() ? usage(verb) : set_enabled(word, enabled);
    };
  };
  std::vector<Verb> verbs;
  if (remove) {
    verbs.push_back({.word = RemoveWord({}, values), .run = [usage, remove](const CommandRequest&, const Args& args) {
                       const std::string word = args.First();
                       return word.empty() ? usage("remove") : remove(word);
                     }});
  }
  if (set_enabled) {
    verbs.push_back({.word = {.word = "enable", .values = values}, .run = state("enable", true)});
    verbs.push_back({.word = {.word = "disable", .values = values}, .run = state("disable", false)});
  }
  return verbs;
}

CommandRow MenuRow(std::vector<PathWord> path, Menu menu) {
  // These fields are copied out of menu, so the row must be filled before menu is moved into the
  // shared object further down.
  CommandRow row{.path = std::move(path),
                 .access = menu.access,
                 .denied = menu.denied,
                 .help = menu.help,
                 .interruptible = menu.interruptible};
  if (menu.print && menu.print_verb) {
    row.words.push_back(
        Word{.word = "print", .aliases = {"pr"}, .params = menu.print_params, .words = menu.print_words});
  }
  for (const auto& v : menu.verbs) {
    row.words.push_back(v.word);
  }
  // Copies of the handler share this one constant Menu, so copying a row does not copy its verbs
  // and callbacks.
  auto shared = std::make_shared<const Menu>(std::move(menu));
  row.handler = [shared](const CommandRequest& req) { return Dispatch(*shared, req); };
  return row;
}

CommandRow MenuOfMenus(const CommandTable& table, std::vector<PathWord> path, std::string intro,
                       std::string unknown_prefix, std::vector<HelpLine> help) {
  // Taken before path is moved into the row; the handler needs it to recognise direct children.
  const std::size_t depth = path.size();
  CommandRow row{.path = std::move(path), .help = std::move(help)};
  row.handler = [&table, depth, intro = std::move(intro),
                 unknown_prefix = std::move(unknown_prefix)](const CommandRequest& req) -> CommandOutput {
    if (!req.words.empty()) {
      // The word is echoed to the terminal, so it goes through Printable first.
      return {RedLine(unknown_prefix + Printable(core::ToLowerASCII(req.words[0])))};
    }
    std::vector<std::shared_ptr<const CommandRow>> below;
    for (auto& r : table.Rows()) {
      // A child has a handler and exactly one more path word than this menu. At depth 1, a
      // two-word path under the same first word is listed, but a three-word path is not. The size
      // test also comes first so that the comparison never reads past the end of r's path.
      if (r->handler && r->path.size() == depth + 1 &&
          std::equal(r->path.begin(), r->path.begin() + depth, req.row.path.begin(),
                     [](const auto& a, const auto& b) { return core::EqualFoldASCII(a.word, b.word); })) {
        below.push_back(std::move(r));
      }
    }
    // The sort is stable, so rows of equal order stay in the order the table gave them.
    std::stable_sort(below.begin(), below.end(),
                     [](const auto& a, const auto& b) { return FirstOrder(*a) < FirstOrder(*b); });
    std::string names;
    for (const auto& r : below) {
      if (!names.empty()) {
        names += ", ";
      }
      names += r->path.back().word;
    }
    return {YellowLine(intro + names)};
  };
  return row;
}

}  // namespace quenzo::cli
