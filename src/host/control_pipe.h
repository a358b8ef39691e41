// Commands for a daemon that reads its control pipe, a FIFO (xl2tpd's
// l2tp-control), in xl2tpd's form with an answer: the command goes as
// "@ANSWER COMMAND\n", ANSWER being a FIFO made for the one exchange beside
// the control pipe; the daemon writes its answer ("00 OK", "01 No such
// tunnel 'x'") into it, closes it and removes it.
//
// Nothing here waits without a bound. The control pipe is opened for
// reading and writing, which never waits for the daemon, and keeps the
// command while the daemon opens its end again (xl2tpd closes and reopens
// its pipe after every writer: a writer that wants a reader there finds
// none now and then). A command left unread for a moment means no daemon
// runs. The answer FIFO is opened for reading before the command goes, and
// removed before it is closed: a daemon that comes to a late command finds
// no FIFO instead of one without a reader, which would hold it in its open
// for ever.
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
// ("open /p: No such file or directory", "nothing reads /p": kind
// kUnavailable); "/p is not a pipe"; "write /p: ..."; "no answer on /p
// within 5000 ms".
core::Result<std::string> AskControlPipe(const std::filesystem::path& pipe, std::string_view command,
                                         std::chrono::milliseconds timeout);

}  // namespace quenzo::host
