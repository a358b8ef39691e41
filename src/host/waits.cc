#include "host/waits.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace quenzo::host {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes.
class Closer {
 public:
  explicit Closer(int fd) : fd_(fd) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds from now to the deadline, rounded up, for poll.
int MillisUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// An eventfd that a stop request makes readable, so a poll that watches it
// ends at once.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(stop), [this] { Wake(); }) {}
  int fd() const { return fd_.get(); }

 private:
  void Wake() const {
    const std::uint64_t one = 1;
    if (fd_.get() >= 0) {
      (void)!::write(fd_.get(), &one, sizeof one);
    }
  }
  Closer fd_;
  std::stop_callback<std::function<void()>> callback_;
};

// Whether the events read from an inotify descriptor name the entry.
bool NamesEntry(int inotify_fd, const std::string& name) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool named = false;
  while (true) {
    const ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
    if (n <= 0) {
      // EAGAIN: drained. An overflow or read error counts as a change.
      return named || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
      if ((ev->mask & IN_Q_OVERFLOW) != 0 || (ev->len > 0 && name == ev->name)) {
        named = true;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // the descriptor is close-on-exec
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool WaitForFile(const std::filesystem::path& path, const std::function<bool()>& ready, Clock::time_point deadline,
                 std::stop_token stop, FileWait how) {
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const std::string name = path.filename().native();
  // Watched before the first test, so a change between the test and the
  // wait is not missed.
  Closer watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const bool watching = watch.get() >= 0 && ::inotify_add_watch(watch.get(), folder.c_str(),
                                                                IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO |
                                                                    IN_MOVED_FROM | IN_DELETE | IN_ATTRIB) >= 0;
  StopWake wake(stop);
  bool test = true;
  while (true) {
    if (test && ready()) {
      return true;
    }
    if (stop.stop_requested() || Clock::now() >= deadline) {
      return false;
    }
    int wait_ms = MillisUntil(deadline);
    if (how.recheck.count() > 0) {
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::min<long long>(how.recheck.count(), 1 << 30)));
    }
    std::array<pollfd, 2> fds{pollfd{wake.fd(), POLLIN, 0}, pollfd{watching ? watch.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      // Nothing left to wait on: one last test at the deadline's end.
      return ready();
    }
    // A time-out tests again when rechecks were asked for, or at the
    // deadline (ready() may have turned true without an event).
    test = n == 0 || (fds[1].revents != 0 && NamesEntry(watch.get(), name));
  }
}

bool WaitForExit(pid_t pid, Clock::time_point deadline, std::stop_token stop) {
  if (pid <= 0) {
    return true;
  }
  Closer pidfd(OpenPidfd(pid));
  if (pidfd.get() < 0 && errno == ESRCH) {
    return true;
  }
  StopWake wake(stop);
  std::array<pollfd, 2> fds{pollfd{wake.fd(), POLLIN, 0}, pollfd{pidfd.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    const int n = ::poll(fds.data(), fds.size(), MillisUntil(deadline));
    if (n > 0 && fds[1].revents != 0) {
      return true;
    }
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
  }
  if (pidfd.get() >= 0) {
    return false;
  }
  // Without a pidfd: whether the process is gone now.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace quenzo::host
