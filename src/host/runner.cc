#include "host/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/kernel_changes.h"
#include "host/waits.h"

extern char** environ;  // NOLINT

namespace quenzo::host {

namespace {

using Clock = std::chrono::steady_clock;

// PATH when the daemon has none: systemd's default, sbin folders included,
// since most of the host's tools live there.
constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The poll tick used to notice the child's exit when pidfd_open is missing.
constexpr std::chrono::milliseconds kExitTick{20};

// An owned descriptor.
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
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// strerror in lower case, as messages here are: "permission denied", "no such file or directory".
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
      std::islower(static_cast<unsigned char>(text[1])) != 0) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

core::Error StartError(std::string_view what, std::string_view path, int err) {
  core::Error e(core::Sprintf("%s %s: %s", what, path, ErrnoText(err)));
  return err == ENOENT ? std::move(e).WithKind(core::ErrorKind::kNotFound) : e;
}

// Moves a descriptor to 3 or above, so that the dup2 steps of the child
// cannot overwrite one another when the daemon runs with 0, 1 or 2 closed.
core::Result<Fd> Raised(Fd fd) {
  if (fd.get() >= 3) {
    return fd;
  }
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    return core::Fail(core::SystemError("fcntl", errno));
  }
  return Fd(moved);
}

core::Result<std::pair<Fd, Fd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return core::Fail(core::SystemError("pipe", errno));
  }
  Fd r(p[0]);
  Fd w(p[1]);
  auto rr = Raised(std::move(r));
  if (!rr) {
    return core::Fail(rr.error());
  }
  auto wr = Raised(std::move(w));
  if (!wr) {
    return core::Fail(wr.error());
  }
  return std::pair<Fd, Fd>(std::move(*rr), std::move(*wr));
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The environment of the child: the daemon's, with the extra entries added;
// an extra entry replaces every earlier one of the same name.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  if (extra.empty()) {
    return env;
  }
  auto key = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (const std::string& add : extra) {
    std::string_view k = key(add);
    std::erase_if(env, [&](const std::string& have) { return key(have) == k; });
    env.push_back(add);
  }
  return env;
}

// write(2) that cannot raise SIGPIPE in the process, whatever its disposition:
// SIGPIPE is blocked in this thread for the call, and one that the call
// raised is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

int CeilMillis(Clock::duration d) {
  if (d <= Clock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

// The parent's side of a child: its output pipe, its input pipe with the
// input not yet written, its pidfd, and the poll loop that moves the data.
class Process::Pump {
 public:
  enum class Event { kProgress, kEnd, kStopped, kTimedOut };

  Pump(pid_t pid, Fd out, Fd in, std::string input, Fd pidfd, std::optional<Clock::time_point> deadline)
      : pid_(pid),
        out_(std::move(out)),
        in_(std::move(in)),
        input_(std::move(input)),
        pidfd_(std::move(pidfd)),
        deadline_(deadline) {
    if (out_.valid()) {
      SetNonBlocking(out_.get());
    }
    if (in_.valid()) {
      SetNonBlocking(in_.get());
      if (input_.empty()) {
        in_.reset();
      }
    }
  }

  bool output_done() const { return !out_.valid(); }
  int TakeOut() { return std::exchange(out_, Fd()).release(); }
  int pidfd() const { return pidfd_.get(); }
  // The child itself has exited (it may not be reaped yet).
  bool exited() const { return exited_; }
  // Nothing left to read or write.
  bool done() const { return !out_.valid() && !in_.valid(); }

  void CloseAll() {
    out_.reset();
    in_.reset();
    input_.clear();
  }

  // An eventfd for stop requests, made on first use; -1 if none can be made.
  int WakeFd() {
    if (!wake_.valid()) {
      wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    return wake_.get();
  }
  void DrainWake() {
    if (wake_.valid()) {
      std::uint64_t v = 0;
      while (::read(wake_.get(), &v, sizeof v) > 0) {
      }
    }
  }

  // One round of the loop: waits for output, room for input, the child's
  // exit, a stop (wake_fd readable), the time-out or the end of the linger,
  // and handles what came. Output is appended to sink.
  Event Step(std::string& sink, int wake_fd) {
    if (done()) {
      return Event::kEnd;
    }
    Clock::time_point now = Clock::now();
    if (deadline_ && !timed_out && !exited_ && now >= *deadline_) {
      timed_out = true;
      return Event::kTimedOut;
    }
    if (exited_ && out_.valid() && now >= LingerEnd()) {
      out_.reset();
      return done() ? Event::kEnd : Event::kProgress;
    }

    pollfd fds[4];
    nfds_t n = 0;
    int i_out = -1;
    int i_in = -1;
    int i_pid = -1;
    int i_wake = -1;
    if (out_.valid()) {
      i_out = static_cast<int>(n);
      fds[n++] = pollfd{out_.get(), POLLIN, 0};
    }
    if (in_.valid()) {
      i_in = static_cast<int>(n);
      fds[n++] = pollfd{in_.get(), POLLOUT, 0};
    }
    if (!exited_ && pidfd_.valid()) {
      i_pid = static_cast<int>(n);
      fds[n++] = pollfd{pidfd_.get(), POLLIN, 0};
    }
    if (wake_fd >= 0) {
      i_wake = static_cast<int>(n);
      fds[n++] = pollfd{wake_fd, POLLIN, 0};
    }

    std::optional<Clock::time_point> until;
    auto limit = [&until](Clock::time_point t) {
      if (!until || t < *until) {
        until = t;
      }
    };
    if (deadline_ && !timed_out && !exited_) {
      limit(*deadline_);
    }
    if (exited_ && out_.valid()) {
      limit(LingerEnd());
    }
    if (!exited_ && !pidfd_.valid()) {
      limit(now + kExitTick);
    }
    int timeout = until ? CeilMillis(*until - now) : -1;

    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno != EINTR) {
        ::usleep(1000);  // ENOMEM: try again shortly
      }
      return Event::kProgress;
    }
    now = Clock::now();
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      return Event::kStopped;
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      WriteInput();
    }
    if (i_out >= 0 && fds[i_out].revents != 0) {
      ReadOutput(sink, now);
    }
    if (!exited_) {
      bool exited = i_pid >= 0 ? fds[i_pid].revents != 0 : ExitedNoWait();
      if (exited) {
        exited_ = true;
        exit_time_ = now;
        last_data_ = now;
        // Nobody reads the rest of the input now (or only a descendant,
        // which is not waited for).
        in_.reset();
        input_.clear();
      }
    }
    return done() ? Event::kEnd : Event::kProgress;
  }

  bool timed_out = false;
  bool cancelled = false;

 private:
  Clock::time_point LingerEnd() const {
    return std::min(last_data_ + kLingerAfterExit, exit_time_ + kMaxDrainAfterExit);
  }

  bool ExitedNoWait() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  void ReadOutput(std::string& sink, Clock::time_point now) {
    char buf[64 * 1024];
    // A bounded number of reads, so the time-out and input keep their turn.
    for (int i = 0; i < 16; ++i) {
      ssize_t r = ::read(out_.get(), buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
        last_data_ = now;
        continue;
      }
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      out_.reset();  // end of file, or an error that reading again won't mend
      return;
    }
  }

  void WriteInput() {
    while (written_ < input_.size()) {
      std::size_t chunk = std::min<std::size_t>(input_.size() - written_, 64 * 1024);
      ssize_t w = WriteNoSigpipe(in_.get(), input_.data() + written_, chunk);
      if (w > 0) {
        written_ += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      break;  // EPIPE: the child closed its input; the rest is dropped
    }
    in_.reset();
    input_.clear();
  }

  pid_t pid_;
  Fd out_;
  Fd in_;
  std::string input_;
  std::size_t written_ = 0;
  Fd pidfd_;
  Fd wake_;
  std::optional<Clock::time_point> deadline_;
  bool exited_ = false;
  Clock::time_point exit_time_{};
  Clock::time_point last_data_{};
};

namespace {

// Holds a stop callback that makes the pump's eventfd readable while it
// lives; drains the eventfd when it goes.
class StopWake {
 public:
  StopWake(Process::Pump& pump, std::stop_token stop) : pump_(pump) {
    if (stop.stop_possible()) {
      fd_ = pump.WakeFd();
      if (fd_ >= 0) {
        callback_.emplace(std::move(stop), Notify{fd_});
      }
    }
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  ~StopWake() {
    callback_.reset();  // waits for a callback that is running
    pump_.DrainWake();
  }
  int fd() const { return fd_; }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  Process::Pump& pump_;
  int fd_ = -1;
  std::optional<std::stop_callback<Notify>> callback_;
};

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return core::Sprintf("signal %d", signal);
  }
}

std::string ExitText(const CommandResult& result) {
  if (result.timed_out) {
    return "command timed out";
  }
  if (result.cancelled) {
    return "command cancelled";
  }
  if (result.signal != 0) {
    return "signal: " + SignalName(result.signal);
  }
  if (result.exit_code != 0) {
    return core::Sprintf("exit status %d", result.exit_code);
  }
  return "";
}

core::Result<std::string> LookPath(std::string_view program) {
  std::string name(program);
  if (name.empty()) {
    return core::Fail(core::Error("exec: no command", core::ErrorKind::kNotFound));
  }
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return core::Fail(StartError("fork/exec", name, errno));
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      return core::Fail(StartError("fork/exec", name, EACCES));
    }
    return name;
  }
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path != nullptr && *env_path != '\0' ? env_path : kDefaultPath;
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries ("", ".") are skipped: the daemon runs as root.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') {
        candidate += '/';
      }
      candidate += name;
      if (IsExecutable(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      break;
    }
    path.remove_prefix(colon + 1);
  }
  return core::Fail(core::Errorf(core::ErrorKind::kNotFound, "exec: %q: executable file not found in $PATH", name));
}

Process::Process(pid_t pid, std::unique_ptr<Pump> pump) : pid_(pid), pump_(std::move(pump)) {}

Process::~Process() {
  if (!reaped_) {
    Kill();
    pump_->CloseAll();
    Reap();
  }
}

void Process::Kill() {
  std::lock_guard lock(reap_mu_);
  if (reaped_) {
    return;  // the pid may belong to someone else by now
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the child left its group
}

void Process::Reap() {
  if (reaped_) {
    return;
  }
  siginfo_t info{};
  // Wait without reaping first, so that Kill from another thread never
  // signals a pid that was handed out again.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(reap_mu_);
  info = {};
  int r = 0;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    exit_code_ = -1;  // reaped by someone else (SIGCHLD ignored): unknown
  } else if (info.si_code == CLD_EXITED) {
    exit_code_ = info.si_status;
  } else {
    signal_ = info.si_status;
  }
  reaped_ = true;
  // Whatever it changed on the host is done now (host/kernel_changes.h).
  NoteKernelChange();
}

std::optional<std::string> Process::ReadLine(std::stop_token stop) {
  StopWake wake(*pump_, std::move(stop));
  std::size_t searched = 0;
  while (true) {
    std::size_t nl = buffer_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    searched = buffer_.size();
    if (pump_->output_done()) {
      if (!buffer_.empty()) {
        return std::exchange(buffer_, std::string());
      }
      return std::nullopt;
    }
    switch (pump_->Step(buffer_, wake.fd())) {
      case Pump::Event::kStopped:
        return std::nullopt;
      case Pump::Event::kTimedOut:
        Kill();
        break;
      case Pump::Event::kProgress:
      case Pump::Event::kEnd:
        break;
    }
  }
}

CommandResult Process::Wait(std::stop_token stop) { return Finish(nullptr, std::move(stop)); }

CommandResult Process::WaitLines(const LineSink& sink, std::stop_token stop) { return Finish(&sink, std::move(stop)); }

CommandResult Process::Finish(const LineSink* sink, std::stop_token stop) {
  if (result_) {
    return *result_;
  }
  std::string output = std::exchange(buffer_, std::string());
  // With a sink, the complete lines are handed over after each round and
  // only the unfinished last one stays; scanned marks where no "\n" is.
  std::size_t scanned = 0;
  auto hand_over = [&] {
    if (sink == nullptr) {
      return;
    }
    std::string_view view(output);
    std::size_t start = 0;
    std::size_t nl = 0;
    while ((nl = view.find('\n', std::max(start, scanned))) != std::string_view::npos) {
      (*sink)(view.substr(start, nl - start));
      start = nl + 1;
    }
    output.erase(0, start);
    scanned = output.size();
  };
  hand_over();
  {
    StopWake wake(*pump_, std::move(stop));
    int wake_fd = wake.fd();
    while (!pump_->done()) {
      switch (pump_->Step(output, wake_fd)) {
        case Pump::Event::kStopped:
          if (pump_->exited()) {
            pump_->CloseAll();  // it ended by itself: just stop lingering
          } else {
            pump_->cancelled = true;
            Kill();
          }
          wake_fd = -1;
          break;
        case Pump::Event::kTimedOut:
          Kill();
          break;
        case Pump::Event::kProgress:
        case Pump::Event::kEnd:
          break;
      }
      hand_over();
    }
  }
  if (sink != nullptr && !output.empty()) {
    (*sink)(output);  // a last line without "\n"
    output.clear();
  }
  return Settle(std::move(output));
}

CommandResult Process::Settle(std::string output) {
  pump_->CloseAll();
  Reap();
  CommandResult result;
  result.exit_code = exit_code_;
  result.signal = signal_;
  result.timed_out = pump_->timed_out;
  result.cancelled = pump_->cancelled;
  result.output = std::move(output);
  result_ = result;
  return result;
}

int Process::TakeOutput() { return pump_->TakeOut(); }

CommandResult Process::FinishWithin(std::chrono::milliseconds grace) {
  if (result_) {
    return *result_;
  }
  if (!reaped_) {
    // Wait without reaping, so that the Kill below never signals a pid
    // handed out again.
    const auto until = Clock::now() + grace;
    auto exited = [this] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    };
    while (!exited()) {
      const auto now = Clock::now();
      if (now >= until) {
        pump_->cancelled = true;
        Kill();
        break;
      }
      if (pump_->pidfd() >= 0) {
        pollfd p{pump_->pidfd(), POLLIN, 0};
        ::poll(&p, 1, CeilMillis(until - now));
      } else {
        ::usleep(static_cast<useconds_t>(
            std::min(kExitTick, std::chrono::ceil<std::chrono::milliseconds>(until - now)).count() * 1000));
      }
    }
  }
  return Settle({});
}

namespace {

// The system runner's child: a Process whose output someone else reads.
class SpawnedProcess final : public Child {
 public:
  explicit SpawnedProcess(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  int TakeOutput() override { return p_->TakeOutput(); }
  void Kill() override { p_->Kill(); }
  CommandResult Finish(std::chrono::milliseconds grace) override { return p_->FinishWithin(grace); }

 private:
  std::unique_ptr<Process> p_;
};

// A finished run's output handed over through a pipe that holds it all.
class RecordedChild final : public Child {
 public:
  RecordedChild(Fd out, CommandResult result) : out_(std::move(out)), result_(std::move(result)) {}
  int TakeOutput() override { return out_.release(); }
  void Kill() override {}
  CommandResult Finish(std::chrono::milliseconds) override { return result_; }

 private:
  Fd out_;
  CommandResult result_;
};

core::Error ErrSpawnInput() { return core::Invalid("a spawned command reads no input"); }

}  // namespace

core::Result<std::unique_ptr<Child>> SystemRunner::Spawn(const Command& command) {
  if (command.input) {
    return core::Fail(ErrSpawnInput());
  }
  Command untimed = command;
  untimed.timeout = std::chrono::milliseconds(0);
  auto process = Start(untimed);
  if (!process) {
    return core::Fail(process.error());
  }
  return std::unique_ptr<Child>(new SpawnedProcess(std::move(*process)));
}

core::Result<std::unique_ptr<Child>> CommandRunner::Spawn(const Command& command) {
  if (command.input) {
    return core::Fail(ErrSpawnInput());
  }
  auto result = Run(command);
  if (!result) {
    return core::Fail(result.error());
  }
  auto pipe = Pipe();
  if (!pipe) {
    return core::Fail(pipe.error());
  }
  auto& [r, w] = *pipe;
  const std::string output = std::exchange(result->output, std::string());
  if (output.size() > 64 * 1024 && ::fcntl(w.get(), F_SETPIPE_SZ, static_cast<int>(output.size())) < 0) {
    return core::Fail(core::SystemError("fcntl F_SETPIPE_SZ", errno));
  }
  std::size_t written = 0;
  while (written < output.size()) {
    ssize_t n = WriteNoSigpipe(w.get(), output.data() + written, output.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return core::Fail(core::SystemError("write", errno));
    }
    written += static_cast<std::size_t>(n);
  }
  w.reset();
  SetNonBlocking(r.get());
  return std::unique_ptr<Child>(new RecordedChild(std::move(r), std::move(*result)));
}

core::Result<std::unique_ptr<Process>> Start(const Command& command) {
  auto path = LookPath(command.program);
  if (!path) {
    return core::Fail(path.error());
  }
  if (!command.dir.empty()) {
    struct stat st {};
    if (::stat(command.dir.c_str(), &st) != 0) {
      return core::Fail(StartError("chdir", command.dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return core::Fail(StartError("chdir", command.dir, ENOTDIR));
    }
  }

  // Everything the child needs is made here: between the spawn and the exec
  // the child may not allocate.
  std::vector<std::string> env = ChildEnv(command.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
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

  auto out_pipe = Pipe();
  if (!out_pipe) {
    return core::Fail(out_pipe.error());
  }
  auto& [out_r, out_w] = *out_pipe;
  Fd in_r;
  Fd in_w;
  if (command.input) {
    auto in_pipe = Pipe();
    if (!in_pipe) {
      return core::Fail(in_pipe.error());
    }
    in_r = std::move(in_pipe->first);
    in_w = std::move(in_pipe->second);
  }
  Fd null;
  if (!command.input || command.output == Command::Output::kStdout) {
    Fd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!opened.valid()) {
      return core::Fail(core::SystemError("open /dev/null", errno));
    }
    auto raised = Raised(std::move(opened));
    if (!raised) {
      return core::Fail(raised.error());
    }
    null = std::move(*raised);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, command.input ? in_r.get() : null.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, command.output == Command::Output::kStdout ? null.get() : out_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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
    return core::Fail(StartError("fork/exec", *path, err));
  }

  // The child's ends are the child's alone: the output pipe reaches end of
  // file once every writer in the child's family is gone.
  out_w.reset();
  in_r.reset();
  null.reset();

  std::optional<Clock::time_point> deadline;
  if (command.timeout.count() > 0) {
    deadline = Clock::now() + command.timeout;
  }
  auto pump = std::make_unique<Process::Pump>(pid, std::move(out_r), std::move(in_w),
                                              command.input.value_or(std::string()), Fd(OpenPidfd(pid)), deadline);
  return std::unique_ptr<Process>(new Process(pid, std::move(pump)));
}

core::Result<CommandResult> SystemRunner::Run(const Command& command, std::stop_token stop) {
  if (stop.stop_requested()) {
    CommandResult result;
    result.cancelled = true;
    return result;
  }
  auto process = Start(command);
  if (!process) {
    return core::Fail(process.error());
  }
  return (*process)->Wait(std::move(stop));
}

core::Result<CommandResult> SystemRunner::RunLines(const Command& command, const LineSink& sink, std::stop_token stop) {
  if (stop.stop_requested()) {
    CommandResult result;
    result.cancelled = true;
    return result;
  }
  auto process = Start(command);
  if (!process) {
    return core::Fail(process.error());
  }
  return (*process)->WaitLines(sink, std::move(stop));
}

core::Result<CommandResult> CommandRunner::RunLines(const Command& command, const LineSink& sink,
                                                    std::stop_token stop) {
  auto result = Run(command, std::move(stop));
  if (!result) {
    return result;
  }
  std::string_view rest = result->output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    sink(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  result->output.clear();
  return result;
}

core::Result<CommandResult> RunLines(CommandRunner& runner, const Command& command, const LineSink& sink,
                                     std::stop_token stop) {
  return runner.RunLines(command, sink, std::move(stop));
}

CommandRunner& DefaultRunner() {
  static SystemRunner runner;
  return runner;
}

Captured Capture(CommandRunner& runner, const Command& command, std::stop_token stop) {
  Captured c;
  auto result = runner.Run(command, std::move(stop));
  if (!result) {
    c.error = result.error();
    return c;
  }
  c.output = std::move(result->output);
  result->output.clear();
  if (!result->ok()) {
    c.error = core::Error(ExitText(*result));
  }
  c.result = std::move(*result);
  return c;
}

core::Result<std::string> Output(CommandRunner& runner, const Command& command, std::stop_token stop) {
  Captured c = Capture(runner, command, std::move(stop));
  if (c.error) {
    return core::Fail(std::move(*c.error));
  }
  return std::move(c.output);
}

}  // namespace quenzo::host
