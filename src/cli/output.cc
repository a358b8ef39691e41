/*
 * Builds the text the shell prints, as strings returned to the caller: coloured lines, tables, the
 * banner, the prompt and the cells of listings. Values that may hold control characters must pass
 * through Printable before colour codes are put around them, since Printable would escape those
 * codes as well. ErrorLine, Banner and Prompt do this themselves, whereas the one-colour lines and
 * TableWriter take their text as it is and leave it to the caller. Nothing here keeps state
 * between calls except the rows a TableWriter collects before Render.
 */
#include "cli/output.h"

#include <algorithm>
#include <array>

#include "core/format.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace quenzo::cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text is not escaped here, so callers must pass foreign values through Printable first.
std::string Colored(std::string_view color, std::string_view text) {
  std::string out;
  out.reserve(color.size() + text.size() + 1 + kReset.size());
  out += color;
  out += text;
  out += '\n';
  out += kReset;
  return out;
}

// The wordmark of the banner: five lines of the same width.
constexpr std::array<std::string_view, 5> kWordmark = {
    "  ##  #  # #### #  # ####  ## ", " #  # #  # #    ## #   #  #  #", " #  # #  # ###  # ##  #   #  #",
    " # ## #  # #    #  # #    #  #", "  ###  ##  #### #  # ####  ## ",
};

}  // namespace

std::string RedLine(std::string_view text) { return Colored(kRed, text); }
std::string GreenLine(std::string_view text) { return Colored(kGreen, text); }
std::string YellowLine(std::string_view text) { return Colored(kYellow, text); }

std::string ErrorLine(std::string_view prefix, const core::Error& error) {
  // A host program's refusal often spans lines (a checker's diagnostics):
  // each is printed as a line of its own, not joined by a visible "\n".
  // Line ends (LF, CR LF) are the only control characters let through.
  std::string_view message = error.Message();
  // Without this, a message such as "failed\r\n" would print an extra empty coloured line after
  // the real one. A message that is empty or holds only line ends still yields one line, with the
  // prefix alone.
  while (message.ends_with('\n') || message.ends_with('\r')) {
    message.remove_suffix(1);
  }
  std::string out;
  std::string_view first = prefix;
  // One pass per line of the message: with prefix "E: ", the message "a\r\nb" gives "E: a" and
  // then "b". The loop ends on the piece that has no LF after it, so at least one line is always
  // written.
  for (;;) {
    const std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    // Only the CR directly before the line end is dropped; one in the middle of a line is left for
    // Printable to escape.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    out += kRed;
    out += first;
    out += Printable(line);
    out += kReset;
    out += '\n';
    if (end == std::string_view::npos) {
      return out;
    }
    // Later lines carry no prefix.
    first = {};
    message.remove_prefix(end + 1);
  }
}

// A two-state scan. In "\x1b[31mUP\x1b[0m" the ESC opens a sequence, the bracket and digits are
// dropped, the "m" closes it and is dropped too, and "UP" remains. A sequence that no letter ends
// swallows the rest of the text.
std::string StripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_escape = false;
  for (std::size_t i = 0; i < text.size();) {
    core::Rune r = core::DecodeRune(text, i);
    if (r.len == 0) {
      // An invalid byte is one replacement character, inside an escape
      // sequence too (where it is dropped like every other character).
      if (!in_escape) {
        out += kReplacement;
      }
      // Decoding reports length 0 for an invalid byte, so the index must be advanced by hand or
      // the loop would never end.
      ++i;
      continue;
    }
    if (in_escape) {
      if ((r.cp >= 'A' && r.cp <= 'Z') || (r.cp >= 'a' && r.cp <= 'z')) {
        in_escape = false;
      }
    } else if (r.cp == 0x1B) {
      in_escape = true;
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string Printable(std::string_view value) {
  // Most values are plain: return them unchanged without building anew.
  bool plain = true;
  // Plain means printable ASCII, 0x20 to 0x7E. Valid UTF-8 beyond ASCII fails this test too and
  // takes the slower path, which copies it unchanged unless it is a C1 control.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) {
    return std::string(value);
  }
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size();) {
    core::Rune r = core::DecodeRune(value, i);
    if (r.len == 0) {
      // Escapes one byte and resumes at the next, so the valid characters after a broken sequence
      // are still kept.
      core::AppendByteEscape(out, static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    if (r.cp < 0x20 || r.cp == 0x7F) {
      core::AppendControlEscape(out, r.cp);
    } else if (r.cp >= 0x80 && r.cp < 0xA0) {
      out += core::Sprintf("\\u%04x", static_cast<unsigned>(r.cp));
    } else {
      out.append(value.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

// Works in two passes, because a column's width is known only after all its cells have been
// measured. With the header "#" and the cells "7" and "12", the column is 2 wide, its rule is
// "--", and "7" gets one space of padding. Each column also has a space on both sides.
std::string TableWriter::Render() const {
  if (headers_.empty()) {
    return {};
  }
  const std::size_t n = headers_.size();
  std::vector<std::size_t> width(n);
  for (std::size_t c = 0; c < n; ++c) {
    // Starting from the header's size keeps width[c] at or above it, so the unsigned subtraction
    // that pads the header cannot wrap around.
    width[c] = headers_[c].size();
  }
  // Visible widths of every cell, measured once.
  std::vector<std::vector<std::size_t>> visible(rows_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const auto& row = rows_[r];
    // Cells beyond the headers are not measured, so they cannot widen a column. A short row gets a
    // short list here, which is why the output loop tests c against row.size() before it reads
    // visible.
    const std::size_t cells = std::min(n, row.size());
    visible[r].resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
      // Plain cells (the common case) need no stripping.
      const bool has_escape = row[c].find('\x1b') != std::string::npos;
      bool ascii = !has_escape;
      if (ascii) {
        for (char ch : row[c]) {
          if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
          }
        }
      }
      // An ASCII cell without ESC would come out of StripANSI unchanged, so its size is used
      // directly and no copy is made.
      visible[r][c] = ascii ? row[c].size() : StripANSI(row[c]).size();
      width[c] = std::max(width[c], visible[r][c]);
    }
  }
  std::string out;
  out += kCyan;
  out += kBold;
  for (std::size_t c = 0; c < n; ++c) {
    out += ' ';
    out += headers_[c];
    out.append(width[c] - headers_[c].size(), ' ');
    out += ' ';
  }
  out += kReset;
  out += '\n';
  out += kDim;
  for (std::size_t c = 0; c < n; ++c) {
    out += ' ';
    out.append(width[c], '-');
    out += ' ';
  }
  out += kReset;
  out += '\n';
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const auto& row = rows_[r];
    for (std::size_t c = 0; c < n; ++c) {
      out += ' ';
      if (c < row.size()) {
        out += row[c];
        if (visible[r][c] < width[c]) {
          out.append(width[c] - visible[r][c], ' ');
        }
      } else {
        // A missing cell is filled to the full width, so the columns after it stay aligned.
        out.append(width[c], ' ');
      }
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

std::string Banner(std::string_view user, std::string_view role, std::string_view hostname) {
  std::string out = "\n";
  out += kCyan;
  out += kBold;
  // The colour and bold set above stay on across all the wordmark's lines and are reset once after
  // them.
  for (auto line : kWordmark) {
    out += line;
    out += '\n';
  }
  out += kReset;
  out += core::Sprintf("%s Quenzo Network Appliance Controller%s\n", kBold, kReset);
  out += core::Sprintf("%s Appliance Hostname : %s%s\n", kDim, Printable(hostname), kReset);
  out += core::Sprintf("%s Authenticated User : %s%s%s (Role: %s%s%s)\n", kDim, kGreen, Printable(user), kDim, kYellow,
                       core::ToUpperASCII(Printable(role)), kDim);
  out += core::Sprintf("%s Type 'help' or '?' for available commands.\n%s", kDim, kReset);
  out += '\n';
  return out;
}

// No newline is added, so that typing continues on the same line. Colours are reset after each
// name, which leaves the "@", the bracket and the typed text in the terminal's default style.
std::string Prompt(std::string_view user, std::string_view hostname) {
  return core::Sprintf("[%s%s%s%s@%s%s%s%s] > ", kGreen, kBold, Printable(user), kReset, kCyan, kBold,
                       Printable(hostname), kReset);
}

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view MonthName(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : "???"; }

}  // namespace

// The year is left out, so entries exactly a year apart look the same; DateStamp is the form that
// shows it.
std::string ShortStamp(const core::Time& t) {
  const core::CivilTime c = t.Civil();
  return core::Sprintf("%s/%02d %02d:%02d:%02d", MonthName(c.month), c.day, c.hour, c.minute, c.second);
}

std::string DateStamp(const core::Time& t) {
  const core::CivilTime c = t.Civil();
  return core::Sprintf("%s/%02d/%04d", MonthName(c.month), c.day, c.year);
}

// Everything but "UP" counts as down, an empty or unknown state included. The given text itself is
// never printed, so it needs no escaping.
std::string StateCell(std::string_view state) {
  if (core::EqualFoldASCII(state, "UP")) {
    return core::Sprintf("%sUP%s", kGreen, kReset);
  }
  return core::Sprintf("%sDOWN%s", kRed, kReset);
}

}  // namespace quenzo::cli
