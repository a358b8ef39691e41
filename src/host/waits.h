// Waiting for a file to come to a state, or for a process to end, without
// sleeping in a loop: the file's folder is watched (inotify), and the
// caller's test runs again whenever an entry of that name is created,
// written, moved in, removed or changed; a process's end is waited for on
// its pidfd.
//
//   // dhclient -nw returns before its background process wrote the pid file
//   host::WaitForFile(pid_file, [&] { return RunningPid() != 0; }, deadline);
//
// Each wait ends at an absolute deadline, or at once when stop is
// requested.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

namespace quenzo::host {

struct FileWait {
  // Also tests again after this long without an event, for a state that no
  // event of the folder marks (a socket's listen() follows its bind(), which
  // is the last event); zero: only on events.
  std::chrono::milliseconds recheck{0};
};

// Runs ready() at once and again after each event of the file's entry in
// its folder, until it returns true (true) or the deadline passed or stop
// was requested (false). A folder that cannot be watched (missing) is
// waited for no longer than the deadline; ready() is still tested first.
bool WaitForFile(const std::filesystem::path& path, const std::function<bool()>& ready,
                 std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}, FileWait how = {});

// Waits for the process to end (a zombie has ended). True when it ended, or
// when there is no such process; false when the deadline passed or stop
// was requested first. Where the kernel offers no pidfd, the wait is the
// deadline's, and then true unless the process still exists.
bool WaitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

// A pidfd of the process (close-on-exec), readable once it ended; -1 when
// there is no such process or the kernel has no pidfd_open (errno says
// which: ESRCH, ENOSYS).
int OpenPidfd(pid_t pid);

}  // namespace quenzo::host
