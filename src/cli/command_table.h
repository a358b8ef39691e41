// The command table: every menu path of the command language is a row
// (path words, handler, role check, manager needed), and the executor looks
// the first words of a line up here, knowing no menu itself.
//
// A module contributes its menus by adding rows:
//
//   table.Add({.path = {{"ip"}, {"route"}},
//              .handler = [&routes](const CommandRequest& req) { ... return CommandOutput{text}; },
//              .access = Access::kNotRead,
//              .denied = "Permission denied: viewer role cannot modify routes"});
//
// A row without a handler stands for a menu whose manager is absent: it
// answers its unavailable line (red) until a row with a handler replaces it.
// Rows are matched by their whole path, longest first; a line whose first
// word has no row gets the unknown-command line.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo::cli {

// Who runs a command: the session's user with the role the account has now,
// and the session token (empty for callers without one).
struct Actor {
  std::string username;
  std::string role;
  std::string token;
  // The client's address: a password given in the session (a change of
  // one's own) counts against it in the login throttle.
  std::string address;
};

// The role check of a row, applied by its handler before a change:
//   kAny      no check (printing, tools, the log);
//   kNotRead  a user whose role is exactly "read" is refused (the viewer check);
//   kFull     a user whose role is not exactly "full" is refused (the
//             administrator check).
enum class Access { kAny, kNotRead, kFull };

// True when the role may make changes under the access rule.
bool RoleAllows(Access access, std::string_view role);

// What a command answers: the terminal text, and whether the session ends.
struct CommandOutput {
  std::string text;
  bool quit = false;
};

struct CommandRow;

// One command as its handler sees it.
struct CommandRequest {
  const CommandRow& row;
  // The words after the row's path, as typed.
  std::span<const std::string> words;
  const Actor& actor;
  // The whole line after trimming and the removal of one leading "/".
  std::string_view line;

  // The row's role check: nullopt when the actor may change things, else
  // the red refusal line (the row's denied text, or the text given).
  std::optional<std::string> Refused() const;
  std::optional<std::string> Refused(std::string_view denied) const;
};

using CommandHandler = std::function<CommandOutput(const CommandRequest&)>;

// One word of a row's path with the other words that lead there. Compared
// without regard to ASCII case.
struct PathWord {
  std::string word;
  std::vector<std::string> aliases{};
};

struct CommandRow {
  std::vector<PathWord> path;
  // Empty: the menu's manager is absent and the row answers `unavailable`.
  CommandHandler handler{};
  Access access = Access::kAny;
  // The red line text of a refused role check.
  std::string denied{};
  // The red line text while there is no handler, such as "DNS manager not available.".
  std::string unavailable{};
};

class CommandTable {
 public:
  // Adds the row, replacing a row of the same path words.
  void Add(CommandRow row);
  // The row whose path is the longest one the words begin with; nullptr when
  // none. consumed receives the number of path words.
  std::shared_ptr<const CommandRow> Find(std::span<const std::string> words, std::size_t* consumed) const;
  // Every row, in the order of their paths.
  std::vector<std::shared_ptr<const CommandRow>> Rows() const;

 private:
  mutable std::shared_mutex mu_;
  // Keyed by the lower-cased path words joined with blanks.
  std::map<std::string, std::shared_ptr<const CommandRow>> rows_;
};

}  // namespace quenzo::cli
