/*
 * Reads one line at a time from a terminal, edits it key by key and keeps the screen in step.
 * Bytes gather in pending_, NextKey cuts keys from them, and Read applies each key to line_ and
 * pos_ and draws the change. Drawing appends to out_ and moves cursor_ along with the terminal's
 * cursor, so output that this count misses would misplace later moves; Flush sends it. mu_ guards
 * this state, and Read lets go of it only while it waits for input or runs the completion
 * callback, which is when Write and SetSize get their turn.
 */
#include "cli/line_editor.h"

#include <algorithm>
#include <semaphore>

#include "cli/output.h"
#include "core/format.h"

namespace quenzo::cli {

namespace {

constexpr char kEsc = '\x1b';
// The longest escape sequence taken; a longer one is dropped.
constexpr std::size_t kMaxEscape = 32;
constexpr std::size_t kReadSize = 1024;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Terminal cells of text without escape sequences: one per character.
std::size_t Cells(std::string_view text) {
  std::size_t n = 0;
  // Counting the bytes that are not continuation bytes counts characters: "né" is three bytes, 6E
  // C3 A9, and gives 2.
  for (char c : text) {
    if (!IsContinuation(c)) {
      ++n;
    }
  }
  return n;
}

// The length of the UTF-8 character a lead byte starts; 0 for a byte that
// starts none.
std::size_t Utf8Length(unsigned char b) {
  if (b < 0x80) {
    return 1;
  }
  // C0 and C1 fit the two-byte pattern but could only encode ASCII in an overlong form, so they
  // start no character.
  if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
    return 2;
  }
  if ((b & 0xF0) == 0xE0) {
    return 3;
  }
  // F5 to F7 fit the pattern too, but would lie beyond U+10FFFF, the last code point.
  if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
    return 4;
  }
  return 0;
}

}  // namespace

const core::Error& ErrInterrupted() {
  static const core::Error e = core::Error::Sentinel("interrupted");
  return e;
}

// NextKey's unit of input. The default kIgnore stands for bytes that were consumed but mean
// nothing here, unlike nullopt, which leaves the bytes in place to wait for more.
struct LineEditor::Key {
  enum class Kind { kText, kControl, kUp, kDown, kLeft, kRight, kHome, kEnd, kDelete, kWordLeft, kWordRight, kIgnore };
  Kind kind = Kind::kIgnore;
  std::string text;  // kText: one character; kControl: one byte
};

// width_ divides in the cell arithmetic, so it must never be 0; a width below 1 becomes 120.
// wanted_width_ copies width_, which relies on width_ being declared first.
LineEditor::LineEditor(Terminal& term, int width, int /*height*/)
    : term_(term), width_(width > 0 ? width : 120), wanted_width_(width_) {}

void LineEditor::SetSize(int width, int height) {
  if (width < 1 || height < 1) {
    return;
  }
  std::lock_guard lock(mu_);
  wanted_width_ = width;
  // During a read width_ must go on describing what is on the screen, or ApplyWidth could not find
  // the prompt's row; only wanted_width_ changes then.
  if (!reading_) {
    width_ = width;
  }
}

void LineEditor::ApplyWidth() {
  if (wanted_width_ == width_) {
    return;
  }
  // Go back to the prompt's row as the old width laid it out, clear, and
  // draw again for the new width.
  const std::size_t rows = cursor_ / static_cast<std::size_t>(width_);
  // With a width of 80, cursor_ 170 is on row 2, so the cursor goes up two rows. No move is sent
  // for 0, since terminals take a count of 0 as 1.
  if (rows > 0) {
    Emit(core::Sprintf("\x1b[%dA", rows));
  }
  Emit("\r\x1b[J");
  width_ = wanted_width_;
  // The carriage return put the cursor in the first column, so the prompt now starts at cell 0
  // wherever it began before.
  origin_ = 0;
  cursor_ = 0;
  DrawAll();
}

void LineEditor::SetPrompt(std::string prompt) {
  std::lock_guard lock(mu_);
  // Counted before the move below empties the argument. Colour sequences take no cells and are
  // stripped from the count but stay in prompt_.
  prompt_cells_ = Cells(StripANSI(prompt));
  prompt_ = std::move(prompt);
}

void LineEditor::SetCompletionCallback(CompletionCallback callback) {
  std::lock_guard lock(mu_);
  completion_ = std::move(callback);
}

void LineEditor::SetHistoryFilter(std::function<bool(std::string_view)> keep) {
  std::lock_guard lock(mu_);
  keep_in_history_ = std::move(keep);
}

core::Result<std::string> LineEditor::ReadLine(Recall recall) { return Read(true, recall == Recall::kKeep); }

LineEditor::Watch LineEditor::WatchInterrupt(std::stop_token done) {
  char buf[kReadSize];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // pending_ is searched before done is looked at and before any read, so a Ctrl-C typed ahead
      // of this call counts as well.
      if (auto at = pending_.find('\x03'); at != std::string::npos) {
        // What follows the Ctrl-C stays for the next ReadLine: of "ls", Ctrl-C, "pwd", only "pwd"
        // is left.
        pending_.erase(0, at + 1);
        Emit("^C\r\n");
        col_ = 0;
        Flush();
        return Watch::kInterrupted;
      }
    }
    if (done.stop_requested()) {
      return Watch::kDone;
    }
    // The wake token is set just around this read and taken off again, so that a later ReadLine is
    // not woken by a command that has ended. mu_ is not held here, so the running command can
    // Write.
    term_.SetWake(done);
    auto n = term_.Read(buf, sizeof(buf));
    term_.SetWake({});
    if (!n && n.error().Is(ErrWoken())) {
      return Watch::kDone;
    }
    if (!n || *n == 0) {
      // The peer has sent all it will (a pipe's last line, a half-closed
      // connection): the command runs to its end, and the next read finds
      // the end of input.
      std::binary_semaphore ended{0};
      // If stop was already requested, the callback runs inside this constructor and acquire
      // returns at once. It is declared after the semaphore so that it is destroyed first.
      std::stop_callback on_done(done, [&ended] { ended.release(); });
      ended.acquire();
      return Watch::kClosed;
    }
    std::lock_guard lock(mu_);
    pending_.append(buf, *n);
  }
}

core::Result<std::string> LineEditor::ReadPassword(std::string_view prompt) {
  std::string saved;
  std::size_t saved_cells = 0;
  {
    std::lock_guard lock(mu_);
    // The prompt and its cell count are swapped together under the lock, which is then released
    // because Read takes mu_ itself. They are put back whether Read succeeds or fails.
    saved = std::exchange(prompt_, std::string(prompt));
    saved_cells = std::exchange(prompt_cells_, Cells(StripANSI(prompt)));
  }
  auto line = Read(false, false);
  std::lock_guard lock(mu_);
  prompt_ = std::move(saved);
  prompt_cells_ = saved_cells;
  return line;
}

void LineEditor::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!reading_) {
    PlainWrite(text);
    Flush();
    return;
  }
  ClearAll();
  // ClearAll left the cursor where the prompt began, so the text carries on from there: after
  // "abc" without a newline, a prompt at column 3 gives way and "def" joins up as "abcdef".
  col_ = origin_;
  PlainWrite(text);
  if (col_ != 0) {
    // The prompt always starts a row of its own.
    Emit("\r\n");
    col_ = 0;
  }
  origin_ = 0;
  cursor_ = 0;
  DrawAll();
  Flush();
}

void LineEditor::PlainWrite(std::string_view text) {
  const auto w = static_cast<std::size_t>(width_);
  std::size_t start = 0;
  // The bound is inclusive so that a text ending in LF gets a last, empty segment; that emits
  // nothing and leaves col_ at 0.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view seg = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    Emit(seg);
    // A CR goes back to the first column, so only what follows the last one sets the column:
    // "50%\r100%" ends at column 4.
    if (auto cr = seg.rfind('\r'); cr != std::string_view::npos) {
      col_ = Cells(StripANSI(seg.substr(cr + 1))) % w;
    } else {
      col_ = (col_ + Cells(StripANSI(seg))) % w;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    Emit("\r\n");
    col_ = 0;
    start = nl + 1;
  }
}

void LineEditor::EmitText(std::string_view text, std::size_t cells) {
  Emit(text);
  // The caller supplies the cells because text may hold escape sequences, as the prompt can.
  cursor_ += cells;
  // A terminal leaves the cursor on the last column after writing it; move
  // to the next row so that the cell arithmetic stays true.
  if (cells > 0 && cursor_ % static_cast<std::size_t>(width_) == 0) {
    // At width 80, a character written at cell 79 makes cursor_ 80, which is row 1, column 0, and
    // this puts the terminal there. Without the check on cells, an empty text at such a cell would
    // add a stray row.
    Emit("\r\n");
  }
}

// Moves the cursor by relative steps, so the prompt's row on the screen need not be known. At
// width 80, going from cell 165 (row 2, column 5) to cell 83 (row 1, column 3) sends one up and
// two left.
void LineEditor::MoveTo(std::size_t cell) {
  const auto w = static_cast<std::size_t>(width_);
  const std::size_t from_row = cursor_ / w;
  const std::size_t from_col = cursor_ % w;
  const std::size_t to_row = cell / w;
  const std::size_t to_col = cell % w;
  if (to_row < from_row) {
    Emit(core::Sprintf("\x1b[%dA", from_row - to_row));
  } else if (to_row > from_row) {
    Emit(core::Sprintf("\x1b[%dB", to_row - from_row));
  }
  if (to_col != from_col) {
    if (to_col == 0) {
      Emit("\r");
    } else if (to_col > from_col) {
      Emit(core::Sprintf("\x1b[%dC", to_col - from_col));
    } else {
      Emit(core::Sprintf("\x1b[%dD", from_col - to_col));
    }
  }
  cursor_ = cell;
}

// Turns a byte index into a cell; pos must lie on a character boundary. With origin_ 0 and a
// two-cell prompt, byte 3 of "né" is cell 4. For a hidden line the answer stays right behind the
// prompt.
std::size_t LineEditor::LineCell(std::size_t pos) const {
  return origin_ + prompt_cells_ + (echo_ ? Cells(std::string_view(line_).substr(0, pos)) : 0);
}

// Redraws after a change, so line_ and pos_ must already be updated, and what stands before from
// must still be right on the screen. Clearing to the end of the screen removes the tail of a
// longer line, including rows it no longer reaches.
void LineEditor::DrawFrom(std::size_t from) {
  if (!echo_) {
    return;  // nothing of a hidden line shows, not even its length
  }
  MoveTo(LineCell(from));
  std::string_view rest = std::string_view(line_).substr(from);
  EmitText(rest, Cells(rest));
  Emit("\x1b[J");
  MoveTo(LineCell(pos_));
}

void LineEditor::DrawAll() {
  MoveTo(origin_);
  EmitText(prompt_, prompt_cells_);
  DrawFrom(0);
}

void LineEditor::ClearAll() {
  MoveTo(origin_);
  Emit("\x1b[J");
}

// Sends the gathered output; the caller holds mu_. The first write error is kept and makes each
// later Read fail; after it, output is discarded rather than piling up in out_.
void LineEditor::Flush() {
  if (out_.empty()) {
    return;
  }
  if (!write_error_) {
    if (auto r = term_.Write(out_); !r) {
      write_error_ = r.error();
    }
  }
  out_.clear();
}

void LineEditor::SetLine(std::string line, std::size_t pos) {
  if (line.size() > kMaxLine) {
    line.resize(kMaxLine);
    while (!line.empty() && IsContinuation(line.back())) {
      line.pop_back();
    }
  }
  line_ = std::move(line);
  // npos from the history code therefore means the end of the line, and a completion's position
  // cannot fall outside it.
  pos_ = std::min(pos, line_.size());
}

// Takes one key off the front of pending_. Whenever it returns a key it has erased at least one
// byte, so the loop in Read advances; when it returns nullopt, pending_ is unchanged and the key
// is tried again after the next read.
std::optional<LineEditor::Key> LineEditor::NextKey() {
  using Kind = Key::Kind;
  if (pending_.empty()) {
    return std::nullopt;
  }
  const auto b = static_cast<unsigned char>(pending_[0]);
  Key key;
  if (b == static_cast<unsigned char>(kEsc)) {
    // An ESC on its own could be the key or the start of a sequence, so it waits for the next
    // byte.
    if (pending_.size() < 2) {
      return std::nullopt;
    }
    const char b1 = pending_[1];
    if (b1 == '[') {
      std::size_t i = 2;
      // Looks for the final byte, 0x40 to 0x7E; parameter bytes lie below that range. In
      // "\x1b[1;5C" i stops at 5, params is "1;5", and the result is kWordRight.
      while (i < pending_.size() && i < kMaxEscape) {
        const auto c = static_cast<unsigned char>(pending_[i]);
        if (c >= 0x40 && c <= 0x7E) {
          break;
        }
        ++i;
      }
      if (i >= pending_.size()) {
        if (pending_.size() < kMaxEscape) {
          return std::nullopt;  // not complete yet
        }
        pending_.erase(0, 1);  // runaway: drop the ESC, the rest is text
        return key;
      }
      const std::string params = pending_.substr(2, i - 2);
      const char final = pending_[i];
      pending_.erase(0, i + 1);
      // In xterm's encoding a second parameter of 5 is Ctrl and 3 is Alt; either turns left and
      // right into moves by word.
      const bool modified = params.find(";5") != std::string::npos || params.find(";3") != std::string::npos;
      switch (final) {
        case 'A':
          key.kind = Kind::kUp;
          break;
        case 'B':
          key.kind = Kind::kDown;
          break;
        case 'C':
          key.kind = modified ? Kind::kWordRight : Kind::kRight;
          break;
        case 'D':
          key.kind = modified ? Kind::kWordLeft : Kind::kLeft;
          break;
        case 'H':
          key.kind = Kind::kHome;
          break;
        case 'F':
          key.kind = Kind::kEnd;
          break;
        case '~':
          if (params == "1" || params == "7") {
            key.kind = Kind::kHome;
          } else if (params == "4" || params == "8") {
            key.kind = Kind::kEnd;
          } else if (params == "3") {
            key.kind = Kind::kDelete;
          }
          break;
        default:
          break;
      }
      return key;
    }
    // Terminals in application cursor mode send arrows, Home and End as ESC O and one letter.
    if (b1 == 'O') {
      if (pending_.size() < 3) {
        return std::nullopt;
      }
      const char final = pending_[2];
      pending_.erase(0, 3);
      switch (final) {
        case 'A':
          key.kind = Kind::kUp;
          break;
        case 'B':
          key.kind = Kind::kDown;
          break;
        case 'C':
          key.kind = Kind::kRight;
          break;
        case 'D':
          key.kind = Kind::kLeft;
          break;
        case 'H':
          key.kind = Kind::kHome;
          break;
        case 'F':
          key.kind = Kind::kEnd;
          break;
        default:
          break;
      }
      return key;
    }
    if (b1 == 'b' || b1 == 'f') {
      pending_.erase(0, 2);
      key.kind = b1 == 'b' ? Kind::kWordLeft : Kind::kWordRight;
      return key;
    }
    // Only the ESC goes; the byte after it is then read as a key of its own.
    pending_.erase(0, 1);  // a lone ESC
    return key;
  }
  if (b < 0x20 || b == 0x7F) {
    key.kind = Kind::kControl;
    key.text = pending_.substr(0, 1);
    pending_.erase(0, 1);
    return key;
  }
  // A byte that starts no character (or a sequence cut short) is taken as
  // the replacement character, so that the line stays valid UTF-8.
  const std::size_t len = Utf8Length(b);
  // Drops just one byte, so the bytes after it are judged afresh: E2 followed by "A" gives the
  // replacement character and then "A".
  auto replacement = [&] {
    pending_.erase(0, 1);
    key.kind = Kind::kText;
    key.text = "\xEF\xBF\xBD";
    return key;
  };
  if (len == 0) {
    return replacement();
  }
  // A character split between two reads waits for its rest, but only while the bytes so far fit:
  // C3 alone waits, E2 41 is replaced at once.
  if (pending_.size() < len) {
    for (std::size_t k = 1; k < pending_.size(); ++k) {
      if (!IsContinuation(pending_[k])) {
        return replacement();
      }
    }
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (!IsContinuation(pending_[k])) {
      return replacement();
    }
  }
  key.kind = Kind::kText;
  key.text = pending_.substr(0, len);
  pending_.erase(0, len);
  return key;
}

core::Result<std::string> LineEditor::Read(bool echo, bool keep) {
  std::unique_lock lock(mu_);
  echo_ = echo;
  // pending_ and after_cr_ are deliberately not reset: type-ahead belongs to this line, and an LF
  // may still arrive for the CR that ended the last one.
  line_.clear();
  pos_ = 0;
  history_index_ = -1;
  draft_.clear();
  reading_ = true;
  width_ = wanted_width_;
  // Plain output may have ended in mid-row; the prompt follows it there.
  origin_ = col_;
  cursor_ = origin_;
  EmitText(prompt_, prompt_cells_);
  Flush();

  bool eof = false;
  bool interrupted = false;
  // Ends the read with mu_ held. A write error takes precedence over end of input, and that over
  // an interrupt; otherwise the line is handed out and line_ is left empty.
  auto finish = [&]() -> core::Result<std::string> {
    reading_ = false;
    Flush();
    if (write_error_) {
      return core::Fail(*write_error_);
    }
    if (eof) {
      return core::Fail(ErrEndOfInput());
    }
    if (interrupted) {
      return core::Fail(ErrInterrupted());
    }
    return std::exchange(line_, std::string());
  };

  char buf[kReadSize];
  for (;;) {
    // A size set during the wait for input is applied here, before a key uses the old layout for
    // its moves.
    ApplyWidth();
    while (auto key = NextKey()) {
      using Kind = Key::Kind;
      // The flag lasts for exactly one key: in "a\r\nb" the LF is skipped by the next Read, while
      // a second LF would end an empty line.
      const bool was_after_cr = std::exchange(after_cr_, false);
      // Counts bytes and refuses whole characters: at 4095 bytes a two-byte character is refused,
      // but an ASCII one still fits.
      const bool refused = key->kind == Kind::kText && line_.size() + key->text.size() > kMaxLine;
      if (!refused) {
        rang_ = false;
      }
      switch (key->kind) {
        case Kind::kIgnore:
          break;
        case Kind::kText:
          if (refused) {
            // One bell for a whole refused paste, not one per byte.
            if (!std::exchange(rang_, true)) {
              Emit("\a");
            }
            break;
          }
          line_.insert(pos_, key->text);
          pos_ += key->text.size();
          // At the end of the line the cursor already stands where the character goes, so it is
          // simply written. Elsewhere the tail must be drawn again from the insertion point.
          if (echo_ && pos_ == line_.size()) {
            EmitText(key->text, 1);
          } else {
            DrawFrom(pos_ - key->text.size());
          }
          break;
        case Kind::kLeft:
          if (pos_ > 0) {
            do {
              --pos_;
            } while (pos_ > 0 && IsContinuation(line_[pos_]));
            MoveTo(LineCell(pos_));
          }
          break;
        case Kind::kRight:
          if (pos_ < line_.size()) {
            do {
              ++pos_;
            } while (pos_ < line_.size() && IsContinuation(line_[pos_]));
            MoveTo(LineCell(pos_));
          }
          break;
        case Kind::kHome:
          pos_ = 0;
          MoveTo(LineCell(pos_));
          break;
        case Kind::kEnd:
          pos_ = line_.size();
          MoveTo(LineCell(pos_));
          break;
        case Kind::kWordLeft:
          // Words are separated by spaces alone. A space byte never occurs inside a UTF-8
          // character, so stepping by bytes still stops on a boundary. From the end of "git
          // commit", byte 10, this goes to byte 4.
          while (pos_ > 0 && line_[pos_ - 1] == ' ') {
            --pos_;
          }
          while (pos_ > 0 && line_[pos_ - 1] != ' ') {
            --pos_;
          }
          MoveTo(LineCell(pos_));
          break;
        case Kind::kWordRight:
          while (pos_ < line_.size() && line_[pos_] == ' ') {
            ++pos_;
          }
          while (pos_ < line_.size() && line_[pos_] != ' ') {
            ++pos_;
          }
          MoveTo(LineCell(pos_));
          break;
        case Kind::kDelete:
          if (pos_ < line_.size()) {
            std::size_t end = pos_ + 1;
            while (end < line_.size() && IsContinuation(line_[end])) {
              ++end;
            }
            line_.erase(pos_, end - pos_);
            DrawFrom(pos_);
          }
          break;
        case Kind::kUp:
        case Kind::kDown: {
          if (!echo_ || history_.empty()) {
            break;
          }
          const int size = static_cast<int>(history_.size());
          if (key->kind == Kind::kUp) {
            if (history_index_ == -1) {
              // The unfinished line is saved before the first step back. With three entries Up
              // goes through 2, 1, 0 and stays at 0; Down past 2 brings the draft back. Edits to a
              // recalled entry are lost on the next step, as SetLine overwrites them.
              draft_ = line_;
              history_index_ = size - 1;
            } else if (history_index_ > 0) {
              --history_index_;
            } else {
              break;
            }
            SetLine(history_[static_cast<std::size_t>(history_index_)], std::string::npos);
          } else {
            if (history_index_ == -1) {
              break;
            }
            if (++history_index_ >= size) {
              history_index_ = -1;
              SetLine(draft_, std::string::npos);
            } else {
              SetLine(history_[static_cast<std::size_t>(history_index_)], std::string::npos);
            }
          }
          DrawFrom(0);
          break;
        }
        case Kind::kControl: {
          const char c = key->text[0];
          switch (c) {
            case '\n':
              if (was_after_cr) {
                break;  // the LF of a CR LF
              }
              [[fallthrough]];
            case '\r':
              after_cr_ = c == '\r';
              // The cursor may be in the middle of a wrapped line; without this move the output
              // that follows would overwrite its lower rows.
              MoveTo(LineCell(line_.size()));
              Emit("\r\n");
              col_ = 0;
              // Hidden lines, empty lines and repeats of the newest entry are left out. The filter
              // runs with mu_ held, so it must not call back into the editor.
              if (keep && echo_ && !line_.empty() && (history_.empty() || history_.back() != line_) &&
                  (!keep_in_history_ || keep_in_history_(line_))) {
                history_.push_back(line_);
                if (history_.size() > kHistorySize) {
                  history_.erase(history_.begin());
                }
              }
              return finish();
            case '\x03':  // Ctrl-C
              MoveTo(LineCell(line_.size()));
              Emit(echo_ ? "^C\r\n" : "\r\n");
              col_ = 0;
              line_.clear();
              interrupted = true;
              return finish();
            case '\x04':  // Ctrl-D
              if (line_.empty()) {
                eof = true;
                return finish();
              }
              if (pos_ < line_.size()) {
                std::size_t end = pos_ + 1;
                while (end < line_.size() && IsContinuation(line_[end])) {
                  ++end;
                }
                line_.erase(pos_, end - pos_);
                DrawFrom(pos_);
              }
              break;
            case '\x01':
              pos_ = 0;
              MoveTo(LineCell(pos_));
              break;
            case '\x05':
              pos_ = line_.size();
              MoveTo(LineCell(pos_));
              break;
            case '\x02':
              // Ctrl-B, F, P and N put the matching arrow sequence at the front of pending_, so
              // the next pass handles them exactly like the arrow keys.
              pending_.insert(0, "\x1b[D");
              break;
            case '\x06':
              pending_.insert(0, "\x1b[C");
              break;
            case '\x10':
              pending_.insert(0, "\x1b[A");
              break;
            case '\x0e':
              pending_.insert(0, "\x1b[B");
              break;
            case '\x08':
            case '\x7f':
              if (pos_ > 0) {
                std::size_t start = pos_ - 1;
                while (start > 0 && IsContinuation(line_[start])) {
                  --start;
                }
                line_.erase(start, pos_ - start);
                pos_ = start;
                DrawFrom(pos_);
              }
              break;
            case '\x0b':  // Ctrl-K
              line_.erase(pos_);
              DrawFrom(pos_);
              break;
            case '\x15':  // Ctrl-U
              line_.erase(0, pos_);
              pos_ = 0;
              DrawFrom(0);
              break;
            case '\x17': {  // Ctrl-W
              // Takes the spaces before the cursor and then the word: "cp a b  " becomes "cp a ".
              std::size_t start = pos_;
              while (start > 0 && line_[start - 1] == ' ') {
                --start;
              }
              while (start > 0 && line_[start - 1] != ' ') {
                --start;
              }
              line_.erase(start, pos_ - start);
              pos_ = start;
              DrawFrom(pos_);
              break;
            }
            case '\x0c':  // Ctrl-L
              Emit("\x1b[2J\x1b[H");
              // The sequence above has sent the cursor to the top left corner, so both must be 0
              // before DrawAll computes its moves.
              origin_ = 0;
              cursor_ = 0;
              DrawAll();
              break;
            case '\t': {
              if (!echo_ || !completion_) {
                break;
              }
              auto callback = completion_;
              const std::string line = line_;
              const std::size_t pos = pos_;
              // The callback may write to the terminal (a candidate list).
              Flush();
              // The callback may call Write, which locks mu_ and would deadlock if it were still
              // held. The callback, line and position were copied beforehand because other threads
              // may run meanwhile.
              lock.unlock();
              auto done = callback(line, pos, '\t');
              lock.lock();
              if (done && (done->line != line_ || done->pos != pos_)) {
                SetLine(std::move(done->line), done->pos);
                DrawFrom(0);
              }
              break;
            }
            default:
              break;
          }
          break;
        }
      }
    }
    // The drawing for a whole batch of keys goes out in one write, before the wait for more input.
    Flush();
    if (write_error_) {
      reading_ = false;
      return core::Fail(*write_error_);
    }
    lock.unlock();
    auto n = term_.Read(buf, sizeof buf);
    lock.lock();
    if (!n) {
      reading_ = false;
      return core::Fail(n.error());
    }
    // Zero bytes mean the end of input; a line begun but not ended is not returned.
    if (*n == 0) {
      reading_ = false;
      return core::Fail(ErrEndOfInput());
    }
    pending_.append(buf, *n);
  }
}

}  // namespace quenzo::cli
