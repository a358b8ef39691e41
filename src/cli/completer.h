// Tab completion for one shell session: the first Tab completes the word
// under the cursor as far as the candidates agree; a second Tab on the
// unchanged line within one second lists them in coloured columns.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/clock.h"
#include "cli/executor.h"

namespace quenzo::cli {

// Where candidate lists are written: the session's line editor.
using TerminalWriter = std::function<void(std::string_view text)>;

// The new line and cursor position of a handled key.
struct Completion {
  std::string line;
  std::size_t pos = 0;
};

// What the completion search found for a line up to its cursor.
struct CompletionSearch {
  std::vector<std::string> candidates;
  std::string prefix;        // the text before the current word
  std::string word;          // the current word
  bool parameter = false;    // candidates are values after a parameter's "="
  std::string param_prefix;  // the parameter's key with "=", as typed
  // The candidates that are words of the command table (menus, views and
  // verbs), as opposed to values and parameters.
  std::set<std::string> words;
  // Nothing is typed yet where the command takes its first positional word
  // (a record's name, a host): a parameter is not completed in its place.
  bool awaits_value = false;
};

CompletionSearch SearchCompletions(const Executor& executor, std::string_view line, std::size_t pos);

// The longest common prefix without regard to case, in the letters of the
// first text.
std::string LongestCommonPrefix(const std::vector<std::string>& texts);

// The candidate list: a leading newline, then rows of coloured candidates
// running down the columns, laid out for the width; words names those that
// are words of the command table.
std::string FormatCandidates(const std::vector<std::string>& candidates, int width,
                             const std::set<std::string>& words = {});

// A candidate in its colour, followed by the colour reset: a parameter
// yellow, a service name magenta, a verb green, any other word of the
// command table (a menu or a view: word) cyan, a value white.
std::string ColorizeCandidate(std::string_view candidate, bool word = false);

class Completer {
 public:
  static constexpr int kTermWidth = 80;

  Completer(TerminalWriter term, const Executor& executor, const Clock& clock = SystemClock());

  // The line editor's callback: nullopt when the key is not handled (any key
  // but Tab, or no candidate at all).
  std::optional<Completion> Callback(std::string_view line, std::size_t pos, int key);

 private:
  void ResetLocked();

  TerminalWriter term_;
  const Executor& executor_;
  const Clock& clock_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_tab_;
  std::string last_line_;
  std::size_t last_pos_ = 0;
};

}  // namespace quenzo::cli
