/*
 * Reads and writes a descriptor so that waiting happens in poll rather than in read, which lets a
 * deadline or a stop token end it. Read goes through ReadSome, which calls WaitReadable before
 * each read(2); Write hands the data to WriteAll. SetWake links the token to an eventfd watched by
 * the same poll. The deadline and wake state have no lock, so they must not be changed while a
 * read is running.
 */
#include "cli/terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace quenzo::cli {

const core::Error& ErrDeadline() {
  static const core::Error e = core::Error::Sentinel("read deadline exceeded");
  return e;
}

const core::Error& ErrEndOfInput() {
  static const core::Error e = core::Error::Sentinel("end of input");
  return e;
}

const core::Error& ErrWoken() {
  static const core::Error e = core::Error::Sentinel("woken");
  return e;
}

struct FdTerminal::Wake {
  struct Signal {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof(one));
    }
  };
  std::stop_callback<Signal> callback;
  Wake(std::stop_token token, int fd) : callback(std::move(token), Signal{fd}) {}
};

FdTerminal::FdTerminal(int fd) : fd_(fd) {}

FdTerminal::~FdTerminal() {
  // Destroying the callback waits for one running on another thread, so it cannot write to the
  // descriptor after the close below.
  wake_.reset();
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
  }
}

void FdTerminal::SetWake(std::stop_token token) {
  wake_.reset();  // waits for a callback running on another thread
  if (wake_fd_ >= 0) {
    // Resets the counter left by an earlier token; otherwise poll would keep returning at once for
    // a token nobody has requested.
    std::uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof(drained));
  }
  wake_token_ = token;
  if (!token.stop_possible()) {
    return;
  }
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  if (wake_fd_ >= 0) {
    wake_ = std::make_unique<Wake>(std::move(token), wake_fd_);
  }
}

core::Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = ::write(fd, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // On a non-blocking descriptor this waits without limit: the read deadline does not cover
        // writes.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return core::Fail(core::SystemError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> FdTerminal::WaitReadable() {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      // With 250.7 ms left the cast gives 250 and poll gets 251; less than a whole millisecond
      // counts as passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return core::Fail(ErrDeadline());
      }
      // Round up, so that the wait never ends just before the deadline.
      timeout = left.count() >= INT_MAX ? INT_MAX : static_cast<int>(left.count()) + 1;
    }
    // A stop requested just after this check is not lost: the callback makes the eventfd readable
    // and poll returns.
    if (wake_token_.stop_requested()) {
      return core::Fail(ErrWoken());
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = wake_ && wake_fd_ >= 0 ? 2 : 1;
    int r = ::poll(p, count, timeout);
    // Hang-up and error events count too, so that the read reports them.
    if (r > 0 && p[0].revents != 0) {
      return {};
    }
    if (r > 0) {
      continue;  // the wake: its token is requested now
    }
    if (r < 0 && errno != EINTR) {
      return core::Fail(core::SystemError("poll", errno));
    }
  }
}

core::Result<std::size_t> FdTerminal::ReadSome(char* buf, std::size_t size) {
  for (;;) {
    if (auto ready = WaitReadable(); !ready) {
      return core::Fail(ready.error());
    }
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR || errno == EAGAIN) {
      continue;
    }
    return core::Fail(core::SystemError("read", errno));
  }
}

core::Result<std::size_t> FdTerminal::Read(char* buf, std::size_t size) { return ReadSome(buf, size); }

core::Result<void> FdTerminal::Write(std::string_view data) { return WriteAll(fd_, data); }

}  // namespace quenzo::cli
