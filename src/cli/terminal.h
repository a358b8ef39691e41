// The byte streams a line editor runs over: a Telnet-style connection, or
// the socket pair that carries one SSH channel to its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "cli/clock.h"
#include "core/error.h"

namespace quenzo::cli {

// "read deadline exceeded": a read that waited past the stream's deadline.
const core::Error& ErrDeadline();
// "end of input": the peer closed its side (or Ctrl-D on an empty line).
const core::Error& ErrEndOfInput();
// "woken": a read ended because the wake token was requested.
const core::Error& ErrWoken();

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Waits for input and returns at least one byte; 0 means end of input.
  // Fails with ErrDeadline once the read deadline has passed.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // Writes all of data.
  virtual core::Result<void> Write(std::string_view data) = 0;
  // Reads after this point in time fail with ErrDeadline; nullopt: none.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  // A read waiting for input, or starting after stop was requested on the
  // token, fails with ErrWoken; a default token clears it. Terminals whose
  // reads never wait may ignore it.
  virtual void SetWake(std::stop_token) {}
};

// A Terminal over a connected stream socket or pipe end, which it neither
// owns nor closes. Deadlines are on the system's steady clock.
class FdTerminal : public Terminal {
 public:
  explicit FdTerminal(int fd);
  ~FdTerminal() override;
  FdTerminal(const FdTerminal&) = delete;
  FdTerminal& operator=(const FdTerminal&) = delete;
  core::Result<std::size_t> Read(char* buf, std::size_t size) override;
  core::Result<void> Write(std::string_view data) override;
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  void SetWake(std::stop_token token) override;
  int fd() const { return fd_; }

 protected:
  // Waits until fd is readable, within the deadline.
  core::Result<void> WaitReadable();
  // read(2) with EINTR retried.
  core::Result<std::size_t> ReadSome(char* buf, std::size_t size);

 private:
  struct Wake;
  int fd_;
  std::optional<Clock::time_point> deadline_;
  // An eventfd the wake token's callback writes, made on first use.
  int wake_fd_ = -1;
  std::stop_token wake_token_;
  std::unique_ptr<Wake> wake_;
};

// Writes all of data to fd (EINTR and partial writes handled); MSG_NOSIGNAL
// for sockets.
core::Result<void> WriteAll(int fd, std::string_view data);

}  // namespace quenzo::cli
