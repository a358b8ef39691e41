/*
 * Plays the daemon's end of a control pipe on a background thread, which polls the FIFO, records
 * each command, asks the answer function and writes the reply to the path the command named. The
 * test thread and the reader share the answer function and the command list under one mutex. The
 * descriptor needs no lock, being opened before the thread starts and closed after it is joined.
 */
#include "testing/fake_control_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quenzo::testutil {

FakeControlPipe::FakeControlPipe(std::filesystem::path path, Open open)
    : path_(std::move(path)), answer_([](const std::string&) { return std::optional<std::string>("00 OK\n"); }) {
  if (open == kMakeIt) {
    std::filesystem::create_directories(path_.parent_path());
    ::unlink(path_.c_str());
    ::mkfifo(path_.c_str(), 0600);
  }
  // Read and write: the pipe never reads as ended between two writers.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  reader_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

FakeControlPipe::~FakeControlPipe() {
  reader_.request_stop();
  reader_.join();
  ::unlink(path_.c_str());
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void FakeControlPipe::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<std::string> FakeControlPipe::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void FakeControlPipe::ClearCommands() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

void FakeControlPipe::Serve(std::stop_token stop) {
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The 20 ms limit is what lets the loop notice a stop request while no command comes.
    if (::poll(&p, 1, 20) <= 0) {
      continue;
    }
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      continue;
    }
    std::string text(buf, static_cast<std::size_t>(n));
    if (text.ends_with('\n')) {
      text.pop_back();
    }
    std::string answer_path;
    if (text.starts_with('@')) {
      const std::size_t space = text.find(' ');
      // For "@/tmp/a d hq" the space is at 7, so the path is the 6 characters "/tmp/a" and the
      // command "d hq". Without a space the command is empty.
      answer_path = text.substr(1, space == std::string::npos ? std::string::npos : space - 1);
      text = space == std::string::npos ? std::string() : text.substr(space + 1);
    }
    std::optional<std::string> answer;
    {
      // The answer function runs with the mutex held, so it must not call SetAnswer, Commands or
      // ClearCommands on this pipe: that would deadlock.
      std::lock_guard lock(mu_);
      commands_.push_back(text);
      answer = answer_(text);
    }
    if (answer_path.empty() || !answer) {
      continue;
    }
    // Nonblocking, so an answer FIFO nobody reads fails to open at once instead of hanging the
    // thread. The file is not created here; the sender has to make it first.
    const int out = ::open(answer_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out >= 0) {
      (void)!::write(out, answer->data(), answer->size());
      ::close(out);
    }
    ::unlink(answer_path.c_str());
  }
}

}  // namespace quenzo::testutil
