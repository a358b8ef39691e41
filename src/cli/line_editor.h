// The shell's line editor: one per session, over a Terminal.
//
// It writes the prompt, echoes and edits the line (arrows, Home/End,
// Backspace/Delete, Ctrl-A/E/B/F/K/U/W/L, history with Up/Down or
// Ctrl-P/N), reads without echo behind a prompt of its own (such lines never
// enter the history), calls a completion callback on Tab, lets other code
// write while a line is being edited (the line is cleared, the text written
// and prompt and line drawn again), and follows size changes. A line ends at
// CR or LF (CR LF counts once); Ctrl-D on an empty line is end of input;
// Ctrl-C abandons the line. Output lines end with CR LF. A line holds at
// most kMaxLine bytes; further input is refused with one bell, however much
// of a paste is refused, until a key is taken again.
//
// ReadLine and ReadPassword belong to one thread; Write and SetSize may be
// called from any thread. SetSize never writes itself: the reading thread
// redraws for the new size before it handles the next key, so a caller that
// also drains the editor's output (an SSH connection's thread) never waits
// on it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/completer.h"
#include "cli/terminal.h"
#include "core/error.h"

namespace quenzo::cli {

// "interrupted": Ctrl-C abandoned the line being read.
const core::Error& ErrInterrupted();

class LineEditor {
 public:
  using CompletionCallback = std::function<std::optional<Completion>(std::string_view line, std::size_t pos, int key)>;

  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kHistorySize = 100;

  explicit LineEditor(Terminal& term, int width = 120, int height = 40);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Sizes below 1 are ignored. Lines are laid out by width alone: a
  // terminal's height is taken with it but changes nothing.
  void SetSize(int width, int height);
  void SetPrompt(std::string prompt);
  void SetCompletionCallback(CompletionCallback callback);
  // Lines for which keep returns false do not enter the history (a command
  // that carries a secret must not be recalled with Up); null keeps all.
  void SetHistoryFilter(std::function<bool(std::string_view)> keep);

  enum class Recall { kKeep, kSkip };
  // Writes the prompt and reads one line with echo; with kSkip the line does
  // not enter the history (the login name). Errors: ErrEndOfInput,
  // ErrInterrupted, the terminal's (ErrDeadline among them).
  core::Result<std::string> ReadLine(Recall recall = Recall::kKeep);
  // Reads one line without echo behind prompt; the previous prompt stays
  // for the next ReadLine. The line does not enter the history.
  core::Result<std::string> ReadPassword(std::string_view prompt);

  // While a command runs: reads what the user types until done is
  // requested (kDone) or Ctrl-C comes (kInterrupted: the Ctrl-C and what was
  // typed before it are dropped, "^C" is echoed). When the input ends or
  // fails first, it waits for done and answers kClosed, so that a command
  // fed from a pipe runs to its end. Other input stays for the next
  // ReadLine. The terminal must wake its reads for done (Terminal::SetWake).
  enum class Watch { kDone, kInterrupted, kClosed };
  Watch WatchInterrupt(std::stop_token done);

  // Writes text (LF becomes CR LF). While a line is being read, the line is
  // cleared first and prompt and line are drawn again after the text.
  void Write(std::string_view text);

 private:
  // What the tests observe inside (tests/cli/line_editor_access.h).
  friend struct LineEditorTestAccess;

  struct Key;
  core::Result<std::string> Read(bool echo, bool keep);
  // The next key from the pending input; nullopt when more bytes are needed.
  std::optional<Key> NextKey();

  // Output with cursor tracking. Cells count from the first column of the
  // row where the prompt starts.
  void Emit(std::string_view bytes) { out_ += bytes; }
  void EmitText(std::string_view text, std::size_t cells);
  void MoveTo(std::size_t cell);
  std::size_t LineCell(std::size_t pos) const;
  void DrawFrom(std::size_t from);  // from a byte index of the line to its end
  void DrawAll();                   // prompt and line, cursor put back
  void ClearAll();                  // cursor to the prompt start, screen cleared below
  void Flush();
  void SetLine(std::string line, std::size_t pos);
  void PlainWrite(std::string_view text);
  // Lays the line out for a width set by SetSize since the last key.
  void ApplyWidth();

  Terminal& term_;
  mutable std::mutex mu_;
  int width_;         // the width the line is laid out for
  int wanted_width_;  // the width of the last SetSize
  std::string prompt_;
  std::size_t prompt_cells_ = 0;
  CompletionCallback completion_;

  bool reading_ = false;
  bool echo_ = true;
  std::string line_;
  std::size_t pos_ = 0;
  std::size_t origin_ = 0;  // column where the prompt starts
  std::size_t cursor_ = 0;  // cursor cell relative to the prompt start's row
  std::size_t col_ = 0;     // column after plain writes
  bool after_cr_ = false;   // a CR ended the last line: a following LF belongs to it
  bool rang_ = false;       // input past kMaxLine was refused with a bell
  std::string pending_;     // input read but not yet handled
  std::string out_;         // output not yet written
  std::optional<core::Error> write_error_;

  std::vector<std::string> history_;
  std::function<bool(std::string_view)> keep_in_history_;
  int history_index_ = -1;  // -1: the fresh line
  std::string draft_;
};

}  // namespace quenzo::cli
