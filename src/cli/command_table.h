// The command table: every menu path of the command language is a row
// (path words, handler, role check), and the executor looks the first words
// of a line up here, knowing no menu itself. A row also says what Tab offers
// after its path (the words its handler takes, their parameters and values)
// and which lines of the help directory it stands for, so completion and
// help are built from the same rows that run the lines.
//
// An area adds its rows from its component's AddCommands, usually through
// the menu builder of cli/menu.h:
//
//   table.Add(MenuRow({{"ip"}, {"route"}}, {.access = Access::kNotRead, ...}));
//
// A row without a handler stands for a menu whose manager is absent: it
// answers its unavailable line (red) until a row with a handler replaces it,
// and a row without a handler never replaces one that has a handler. Rows
// are matched by their whole path, longest first; a line whose first word
// has no row gets the unknown-command line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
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

// What a command answers: the terminal text, whether the session ends, and
// whether the command was refused or failed. Refusals and failures are
// written in red (RedLine, ErrorLine), so the executor sets `failed` for
// every answer that opens in red; a handler need not set it itself.
struct CommandOutput {
  std::string text;
  bool quit = false;
  bool failed = false;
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
  // Requested when the user interrupts an interruptible row's command
  // (Ctrl-C) or the session ends under it; a command that waits on a host
  // program or the network passes it on.
  std::stop_token stop{};

  // The row's role check: nullopt when the actor may change things, else
  // the red refusal line (the row's denied text, or the text given).
  std::optional<std::string> Refused() const;
  std::optional<std::string> Refused(std::string_view denied) const;
};

using CommandHandler = std::function<CommandOutput(const CommandRequest&)>;

// One word of a row's path with the other words that lead there. Compared
// without regard to ASCII case.
struct PathWord {
  std::string word{};
  std::vector<std::string> aliases{};
};

// Where the values Tab offers after a word come from: a supplier the
// executor holds by name ("interfaces", "services", "certificates"), asked
// afresh at every Tab, or a fixed list. A first positional word that no
// list holds (a host to probe) is named by what it is instead: Tab then
// offers no value for it, and completes no parameter in its place.
struct Values {
  std::string supplier{};
  std::vector<std::string> fixed{};
  std::string free_text{};
  bool Empty() const { return supplier.empty() && fixed.empty() && free_text.empty(); }
};

// A parameter a command reads ("mtu" for mtu=...), offered as "key=". A
// secret one (a password, a private key) keeps its line out of the history
// and its value out of the log. The executor refuses a key that the words
// of the line do not declare (cli/param_check.h); aliases are taken as the
// key but never offered.
struct Param {
  std::string key{};
  Values values{};
  bool secret = false;
  std::vector<std::string> aliases{};
};

// A word a row's handler takes after the row's path (a verb such as "add",
// a view such as "lease"), with what may follow it: parameters, values for
// its first positional word (a record's name) and further words ("cache
// flush"). Aliases are taken by the handler but never offered.
struct Word {
  std::string word{};
  std::vector<std::string> aliases{};
  std::vector<Param> params{};
  Values values{};
  std::vector<Word> words{};
};

// One line of the help directory: indented two blanks per level, the path
// padded to 32 columns, " - " and the description; a line without a
// description is the path alone. Lines are sorted by order.
struct HelpLine {
  int order = 0;
  int level = 1;
  std::string path{};
  std::string description{};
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
  // What Tab offers right after the path: the words the handler takes, the
  // parameters it reads there and values for a first positional word.
  std::vector<Word> words{};
  std::vector<Param> params{};
  Values values{};
  // The lines of the help directory this row stands for.
  std::vector<HelpLine> help{};
  // The command may run long (a probe, a transfer): a shell runs it while
  // it watches the terminal for Ctrl-C, which requests stop on the request.
  bool interruptible = false;
};

class CommandTable {
 public:
  // Adds the row, replacing a row of the same path words; a row without a
  // handler does not replace a row that has one.
  void Add(CommandRow row);
  // The row whose path is the longest one the words begin with; nullptr when
  // none. consumed receives the number of path words.
  std::shared_ptr<const CommandRow> Find(std::span<const std::string> words, std::size_t* consumed) const;
  // Every row, in the order of their paths.
  std::vector<std::shared_ptr<const CommandRow>> Rows() const;
  // Moves on with every Add, so that what is built from the rows (the
  // completion tree) knows when to build again.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  // Keyed by the lower-cased path words joined with blanks.
  std::map<std::string, std::shared_ptr<const CommandRow>> rows_;
  std::atomic<std::uint64_t> version_{0};
};

// The help directory built from the rows' help lines.
std::string HelpText(const CommandTable& table);

}  // namespace quenzo::cli
