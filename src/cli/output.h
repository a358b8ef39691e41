// The shell's output forms: the coloured one-line answers every command
// builds its text from, the table formatter and the post-login banner.
//
// ESC is byte 27 and LF byte 10. A red, green or yellow line ends with the
// newline before the colour reset; an error line resets the colour before
// its newline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace quenzo::cli {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kMagenta = "\x1b[35m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kWhite = "\x1b[37m";

// ESC[31m text LF ESC[0m: usage lines, refusals, fixed error texts.
std::string RedLine(std::string_view text);
// ESC[31m prefix message ESC[0m LF: a manager operation that failed. The
// message is shown through Printable, one such line per line of it (the
// prefix on the first); line ends at its end are dropped.
std::string ErrorLine(std::string_view prefix, const core::Error& error);
// ESC[32m text LF ESC[0m: confirmations.
std::string GreenLine(std::string_view text);
// ESC[33m text LF ESC[0m: notices.
std::string YellowLine(std::string_view text);

// The text without its ANSI escape sequences: ESC starts one, the first
// ASCII letter ends it. Bytes that are not valid UTF-8 come out as U+FFFD.
std::string StripANSI(std::string_view text);

// A value from a manager or the log store made safe to put on a terminal:
// control characters (C0, DEL and C1) and bytes that are not valid UTF-8 are
// written as escapes (\n, \t, \x1b, \u009b), everything else unchanged. A
// stored name or message can then never move the cursor, recolour or
// retitle an administrator's terminal.
std::string Printable(std::string_view value);

// Columns of text with upper-case titles. A row shorter than the headers gets
// blank cells; cells beyond the headers are ignored. Cells may carry colour
// codes: columns are padded by their visible width.
class TableWriter {
 public:
  explicit TableWriter(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Header line (bold cyan), rule line (dim), then one line per row; the
  // empty text when there are no headers.
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// Times in listings: "Mar/07 14:05:09" and "Mar/07/2027", at the time's own
// offset.
std::string ShortStamp(const core::Time& t);
std::string DateStamp(const core::Time& t);

// A link's state cell: "UP" in green for a link that is up (any case), else
// "DOWN" in red.
std::string StateCell(std::string_view state);

// The post-login banner: the product's wordmark, the host name, the user and
// role, and the hint to type help.
std::string Banner(std::string_view user, std::string_view role, std::string_view hostname);

// The shell prompt: "[user@host] > " with the name in bold green and the
// host in bold cyan.
std::string Prompt(std::string_view user, std::string_view hostname);

}  // namespace quenzo::cli
