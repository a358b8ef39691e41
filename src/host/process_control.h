// Processes the daemon knows by their pid: one it started, or one that a
// pid file names. A pid is signalled only while /proc shows that it is still
// that program and alive (a stopped daemon can linger as a zombie, and a pid
// can be taken by another program once its process is gone), so no process
// is ever found or signalled by its name alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo::host {

// True when the process runs (its state is neither zombie nor dead) and is
// the program: its command name, or the file name of its executable, equals
// program (command names are cut at 15 bytes; the comparison is too).
bool IsRunning(pid_t pid, std::string_view program);

// The pid that the file's first line holds (a decimal number, blanks around
// it allowed; further lines, such as the link name pppd adds, are ignored)
// when that process is running and is the program; nullopt otherwise (no
// file, no number, another program, a zombie).
std::optional<pid_t> RunningFromPidFile(const std::filesystem::path& pid_file, std::string_view program);

// When the process started, from its start in /proc (clock ticks since
// boot, so never later than the real start); nullopt when it is gone.
std::optional<std::chrono::system_clock::time_point> StartTime(pid_t pid);

// The argument list the process was started with (argv[0] first), as
// /proc keeps it; empty when the process is gone or not readable.
std::vector<std::string> Arguments(pid_t pid);

// Sends SIGTERM, waits up to grace for the process to end, then sends
// SIGKILL; each signal only while IsRunning(pid, program). True when the
// process is gone at the end.
bool Terminate(pid_t pid, std::string_view program, std::chrono::milliseconds grace, std::stop_token stop = {});

}  // namespace quenzo::host
