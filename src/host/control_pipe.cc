#include "host/control_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/format.h"

namespace quenzo::host {
namespace {

// How long a running daemon may take to (re)open its end and read a
// command: xl2tpd closes and opens its pipe again after every writer.
constexpr std::chrono::milliseconds kReaderGrace{1'000};

// The control pipe, opened for reading and writing: the open never waits,
// and a command written while the daemon opens its end again (as xl2tpd
// does after every writer) stays in the pipe until it reads it. A command
// nobody read is gone with the last end's close.
class ControlPipe {
 public:
  ~ControlPipe() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  core::Result<void> Open(const std::filesystem::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      const int err = errno;
      core::Error e = core::SystemError(core::Sprintf("open %s", path.native()), err);
      return core::Fail(err == ENOENT ? std::move(e).WithKind(core::ErrorKind::kUnavailable) : std::move(e));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return core::Fail(core::Errorf("%s is not a pipe", path.native()));
    }
    return {};
  }

  // The text in one write: the daemon reads it as one command.
  core::Result<void> Write(std::string_view text) {
    ssize_t n;
    do {
      n = ::write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) {
      return core::Fail(core::SystemError(core::Sprintf("write %s", path_.native()), n < 0 ? errno : EIO));
    }
    return {};
  }

  // True while bytes written are still in the pipe: no daemon read them.
  bool Unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The answer FIFO of one exchange: made and opened for reading at once,
// removed before it is closed.
class AnswerPipe {
 public:
  explicit AnswerPipe(std::filesystem::path path) : path_(std::move(path)) {}
  ~AnswerPipe() {
    ::unlink(path_.c_str());
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  AnswerPipe(const AnswerPipe&) = delete;
  AnswerPipe& operator=(const AnswerPipe&) = delete;

  core::Result<void> Open() {
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      return core::Fail(core::SystemError(core::Sprintf("mkfifo %s", path_.native()), errno));
    }
    // Without O_NONBLOCK the open would wait for the daemon.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      return core::Fail(core::SystemError(core::Sprintf("open %s", path_.native()), errno));
    }
    return {};
  }

  // Reads until the daemon has closed its end (the whole answer) or the
  // deadline; true when the answer is whole. Before the daemon opens its
  // end a read finds nothing and poll reports nothing; its close is
  // POLLHUP.
  bool Read(std::chrono::steady_clock::time_point deadline) {
    char buf[1024];
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000)));
      if (ready < 0 && errno != EINTR) {
        return false;
      }
      if (ready <= 0) {
        continue;
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 && (p.revents & POLLHUP) != 0) {
        return true;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
  }

  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }

 private:
  const std::filesystem::path path_;
  int fd_ = -1;
  std::string text_;
};

}  // namespace

core::Result<std::string> AskControlPipe(const std::filesystem::path& pipe, std::string_view command,
                                         std::chrono::milliseconds timeout) {
  static std::atomic<std::uint64_t> exchanges = 0;
  const auto start = std::chrono::steady_clock::now();
  ControlPipe control;
  if (auto opened = control.Open(pipe); !opened) {
    return core::Fail(opened.error());
  }
  AnswerPipe answer(pipe.parent_path() / core::Sprintf(".answer-%d-%d", ::getpid(), exchanges.fetch_add(1)));
  if (auto opened = answer.Open(); !opened) {
    return core::Fail(opened.error());
  }
  if (auto sent = control.Write("@" + answer.path().native() + " " + std::string(command) + "\n"); !sent) {
    return core::Fail(sent.error());
  }
  // A running daemon reads the command at once; one that left it unread
  // is not running.
  bool whole = answer.Read(start + std::min(timeout, kReaderGrace));
  if (!whole && control.Unread()) {
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "nothing reads %s", pipe.native()));
  }
  if (!whole && !answer.Read(start + timeout)) {
    return core::Fail(core::Errorf("no answer on %s within %d ms", pipe.native(), timeout.count()));
  }
  return answer.text();
}

}  // namespace quenzo::host
