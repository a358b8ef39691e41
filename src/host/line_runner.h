// Running a command whose output is read line by line as it arrives, for
// clients whose answers can run to millions of lines (a routing daemon's
// full table): the output is never held whole in memory.
//
//   auto r = host::RunLines(runner, {.program = "birdc", .args = {"show route"},
//                                    .timeout = 30s},
//                           [&](std::string_view line) { parser.Line(line); });
//
// With the SystemRunner the child's output is handed over while it runs;
// memory stays bounded by the longest line. Any other runner (the recording
// fake of the tests) runs the command through CommandRunner::Run and the
// collected output is split afterwards, so the same code is tested with it.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::host {

// Gets each line without its "\n" (a last line without one counts too). The
// view is valid for the call only.
using LineSink = std::function<void(std::string_view line)>;

// Runs the command like CommandRunner::Run (program looked up in PATH, own
// process group, empty signal mask, the command's output mode, environment,
// folder and time-out; the group killed on time-out or stop) and hands its
// output to sink line by line. The result's output is empty. An Error only
// when the program could not be started. A command with input is run
// through CommandRunner::Run and split afterwards.
//
// Meant for clients that end when they have answered: after the child's
// exit, output is read as long as it keeps coming (kLingerAfterExit), so a
// descendant that holds the pipe open cannot hold the call up for long.
core::Result<CommandResult> RunLines(CommandRunner& runner, const Command& command, const LineSink& sink,
                                     std::stop_token stop = {});

}  // namespace quenzo::host
