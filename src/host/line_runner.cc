/*
 * Runs a command and hands its output to a sink one line at a time. For the system runner, Stream
 * spawns the child in its own process group with a pipe as its output, then polls the pipe, the
 * child's exit and an eventfd that a stop request writes to; LineSplitter cuts what is read into
 * lines and calls the sink. Other runners, and commands with input, finish first and are split
 * afterwards. Stream reaps the child only after its loop, so the pid stays valid for the kills
 * made inside it.
 */
#include "host/line_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;  // NOLINT

namespace quenzo::host {

namespace {

using Clock = std::chrono::steady_clock;

// The tick at which the child's exit is noticed when pidfd_open is missing.
constexpr std::chrono::milliseconds kExitTick{20};

// Sole owner of a descriptor: a move leaves -1 behind, so it is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// A descriptor moved to 3 or above, so that the child's dup2 steps cannot
// overwrite each other when the daemon runs with 0, 1 or 2 closed.
core::Result<Fd> Raised(Fd fd) {
  if (fd.get() >= 3) {
    return fd;
  }
  // The duplicate keeps close-on-exec; the low-numbered original is closed when the parameter fd
  // is destroyed.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    return core::Fail(core::SystemError("fcntl", errno));
  }
  return Fd(moved);
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  auto key = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (const std::string& add : extra) {
    std::string_view k = key(add);
    // An added entry replaces those with the same key, earlier additions included: PATH=/a
    // followed by PATH=/b leaves only PATH=/b.
    std::erase_if(env, [&](const std::string& have) { return key(have) == k; });
    env.push_back(add);
  }
  return env;
}

// The descriptor turns readable when the process exits. On -1 Stream checks for the exit every
// kExitTick instead.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Rounds up, since 0.4 ms cut to 0 would make poll spin until the deadline. The cap of 1 << 30 ms
// (about 12 days) fits an int, and the loop works out the wait afresh each round, so a later
// deadline still holds.
int CeilMillis(Clock::duration d) {
  if (d <= Clock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Splits what arrives into lines; keeps only the unfinished last line.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}

  // Lines that lie whole in data go out as views into it; only one cut between two chunks is
  // joined in partial_. Feeding "ab\ncd" and then "e\n" gives "ab" and "cde".
  void Feed(std::string_view data) {
    if (!partial_.empty()) {
      std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(data);
        return;
      }
      partial_.append(data.substr(0, nl));
      sink_(partial_);
      partial_.clear();
      data.remove_prefix(nl + 1);
    }
    while (true) {
      std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        break;
      }
      sink_(data.substr(0, nl));
      data.remove_prefix(nl + 1);
    }
    partial_.assign(data);
  }

  void Finish() {
    if (!partial_.empty()) {
      sink_(partial_);
      partial_.clear();
    }
  }

 private:
  // A reference: the sink must outlive the splitter.
  const LineSink& sink_;
  std::string partial_;
};

// Sends SIGKILL to the child's group (and the child, should it have left it).
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Runs on the thread that requests the stop, so it only wakes the poll loop and leaves the kill to
// it.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

// An error is returned only up to the spawn; once the child runs, the outcome is told in the
// result.
core::Result<CommandResult> Stream(const Command& command, const LineSink& sink, std::stop_token stop) {
  CommandResult result;
  if (stop.stop_requested()) {
    result.cancelled = true;
    return result;
  }
  auto path = LookPath(command.program);
  if (!path) {
    return core::Fail(path.error());
  }

  std::vector<std::string> env = ChildEnv(command.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // envp, like argv below, points into these strings, so they must stay unchanged until the spawn.
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return core::Fail(core::SystemError("pipe", errno));
  }
  auto out_r = Raised(Fd(p[0]));
  auto out_w = Raised(Fd(p[1]));
  if (!out_r || !out_w) {
    return core::Fail(!out_r ? out_r.error() : out_w.error());
  }
  auto null = Raised(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null || !null->valid()) {
    return core::Fail(core::SystemError("open /dev/null", errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w->get(), 1);
  posix_spawn_file_actions_adddup2(&actions, command.output == Command::Output::kStdout ? null->get() : out_w->get(),
                                   2);
  // Comes after the dup2 steps, whose source descriptors are all 3 or above and would be closed
  // too early otherwise.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, which KillGroup's -pid
  // relies on. The signal settings keep it from inheriting blocked or ignored signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int err = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return core::Fail(core::SystemError(core::Sprintf("fork/exec %s", *path), err));
  }
  // While the parent holds a write end, reading the pipe would never reach end of file.
  out_w->reset();
  null->reset();

  Fd out = std::move(*out_r);
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  Fd pidfd(PidfdOpen(pid));
  Fd wake;
  // Declared after wake so that it is destroyed first: no callback can then write to a closed
  // descriptor. If the stop came during the spawn, emplace runs the callback at once and the first
  // poll sees it.
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (stop.stop_possible()) {
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) {
      on_stop.emplace(stop, WakeOnStop{wake.get()});
    }
  }

  std::optional<Clock::time_point> deadline;
  if (command.timeout.count() > 0) {
    deadline = Clock::now() + command.timeout;
  }
  LineSplitter lines(sink);
  std::vector<char> buf(64 * 1024);
  bool exited = false;
  Clock::time_point exit_time{};
  Clock::time_point last_data{};
  // WNOWAIT leaves the child unreaped for the final waitid. With WNOHANG a running child also
  // returns 0, but with si_pid 0, hence the comparison.
  auto exited_now = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };

  while (out.valid()) {
    Clock::time_point now = Clock::now();
    // The loop goes on after the kill, to take in remaining output and notice the exit.
    if (!exited && deadline && now >= *deadline && !result.timed_out) {
      result.timed_out = true;
      KillGroup(pid);
    }
    if (exited && now >= std::min(last_data + kLingerAfterExit, exit_time + kMaxDrainAfterExit)) {
      break;  // a descendant keeps the pipe open: not waited for
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{out.get(), POLLIN, 0};
    int i_pid = -1;
    int i_wake = -1;
    if (!exited && pidfd.valid()) {
      i_pid = static_cast<int>(n);
      fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    // The eventfd is never read and stays readable, so polling it after the cancel would make each
    // poll return at once.
    if (wake.valid() && !result.cancelled) {
      i_wake = static_cast<int>(n);
      fds[n++] = pollfd{wake.get(), POLLIN, 0};
    }
    std::optional<Clock::time_point> until;
    auto limit = [&until](Clock::time_point t) {
      if (!until || t < *until) {
        until = t;
      }
    };
    if (!exited && deadline && !result.timed_out) {
      limit(*deadline);
    }
    if (exited) {
      limit(std::min(last_data + kLingerAfterExit, exit_time + kMaxDrainAfterExit));
    }
    if (!exited && !pidfd.valid()) {
      limit(now + kExitTick);
    }
    int r = ::poll(fds, n, until ? CeilMillis(*until - now) : -1);
    if (r < 0) {
      if (errno != EINTR) {
        ::usleep(1000);
      }
      continue;
    }
    now = Clock::now();
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      result.cancelled = true;
      KillGroup(pid);
    }
    if (fds[0].revents != 0) {
      // A bounded number of reads, so the time-out keeps its turn.
      for (int i = 0; i < 16; ++i) {
        ssize_t got = ::read(out.get(), buf.data(), buf.size());
        if (got > 0) {
          lines.Feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
          last_data = now;
          continue;
        }
        if (got < 0 && errno == EINTR) {
          continue;
        }
        // The pipe is empty for now; being non-blocking, it gives this instead of holding up the
        // loop.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        }
        out.reset();  // end of output
        break;
      }
    }
    // last_data restarts at the exit, so that a child silent for a long time before it still gets
    // the full linger for late output.
    if (!exited && (i_pid >= 0 ? fds[i_pid].revents != 0 : exited_now())) {
      exited = true;
      exit_time = now;
      last_data = now;
    }
  }
  lines.Finish();
  out.reset();

  siginfo_t info{};
  int w = 0;
  // Reaps the child, waiting for its exit if need be. si_status is the exit code after a normal
  // exit, else the signal's number.
  while ((w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED)) != 0 && errno == EINTR) {
  }
  if (w != 0) {
    result.exit_code = -1;
  } else if (info.si_code == CLD_EXITED) {
    result.exit_code = info.si_status;
  } else {
    result.signal = info.si_status;
  }
  return result;
}

}  // namespace

core::Result<CommandResult> RunLines(CommandRunner& runner, const Command& command, const LineSink& sink,
                                     std::stop_token stop) {
  if (dynamic_cast<SystemRunner*>(&runner) != nullptr && !command.input) {
    return Stream(command, sink, std::move(stop));
  }
  auto result = runner.Run(command, std::move(stop));
  if (!result) {
    return result;
  }
  LineSplitter lines(sink);
  lines.Feed(result->output);
  lines.Finish();
  // Cleared only after the lines, which are views into it, were handed over; both ways of running
  // then return empty output.
  result->output.clear();
  return result;
}

}  // namespace quenzo::host
