// Commands for a daemon that reads its control pipe, a FIFO (xl2tpd's
// l2tp-control), in xl2tpd's form with an answer: the command goes as
// "@ANSWER COMMAND\n", ANSWER being a FIFO made for the one exchange beside
// the control pipe; the daemon writes its answer ("00 OK", "01 No such
// tunnel 'x'") into it, closes it and removes it.
//
// Nothing here waits without a bound: opening a FIFO for writing waits for a
// reader, so the control pipe is opened without waiting (no reader fails at
// once), and the answer for at most the time given. The answer FIFO is
// opened for reading before the command goes, and removed before it is
// closed: a daemon that comes to a late command finds no FIFO instead of one
// without a reader, which would hold it in its open for ever.
//
// The daemon takes one command per read of its pipe: callers send one
// command at a time and wait for its answer before the next.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

// Sends command (without its line feed) and returns the daemon's answer as
// written (lines ending in line feeds). Errors: no daemon reads the pipe
// ("open /p: No such file or directory", "open /p: No such device or
// address"): kind kUnavailable; "/p is not a pipe"; "write /p: ..."; "no
// answer on /p within 5s".
core::Result<std::string> AskControlPipe(const std::filesystem::path& pipe, std::string_view command,
                                         std::chrono::milliseconds timeout);

}  // namespace quenzo::host
