#include "client/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/flags.h"

namespace quenzo::client {

namespace {

constexpr std::array<core::FlagSpec, 4> kFlags = {{
    {"addr", "Quenzo CLI server address", kDefaultAddr},
    {"c", "Execute a single command non-interactively and exit", ""},
    {"p", "Password for automatic authentication", ""},
    {"u", "Username for automatic authentication", ""},
}};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = ::write(fd, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The text without ANSI escape sequences, for the login failure message.
std::string WithoutEscapes(std::string_view s) {
  std::string out;
  bool esc = false;
  for (char c : s) {
    if (esc) {
      esc = !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    } else if (c == '\x1b') {
      esc = true;
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// The daemon's bytes, read in pieces, without Telnet commands.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads more; false at end of input, on an error or when the deadline
  // (if any) has passed.
  bool More(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return false;
        }
        timeout = static_cast<int>(left.count()) + 1;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return false;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      buffered_ += stripper_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
  }

  // The next piece up to and including ':' (or all there is at the end).
  std::optional<std::string> Piece() {
    for (;;) {
      if (auto colon = buffered_.find(':'); colon != std::string::npos) {
        std::string piece = buffered_.substr(0, colon + 1);
        buffered_.erase(0, colon + 1);
        return piece;
      }
      if (!More()) {
        return std::nullopt;
      }
    }
  }

  std::string& buffered() { return buffered_; }

 private:
  int fd_;
  TelnetStripper stripper_;
  std::string buffered_;
};

// Reads pieces until one, lower-cased, holds the word.
bool ReadPrompt(Reader& reader, std::string_view word) {
  while (auto piece = reader.Piece()) {
    if (Lower(*piece).find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

enum class LoginOutcome { kIn, kFailed };

// After the password: the daemon either shows its shell prompt (ending in
// "> ") or says the login failed, shows the login prompt again, or closes.
LoginOutcome AwaitLogin(Reader& reader, std::string* failure) {
  const auto deadline = std::chrono::steady_clock::now() + kLoginReplyTimeout;
  for (;;) {
    const std::string& text = reader.buffered();
    const std::string lower = Lower(text);
    if (auto at = lower.find("login failed"); at != std::string::npos) {
      std::string line = text.substr(at);
      auto end = line.find('\n');
      if (end == std::string::npos && reader.More(deadline)) {
        continue;  // the rest of the line
      }
      *failure = WithoutEscapes(line.substr(0, line.find('\n')));
      return LoginOutcome::kFailed;
    }
    if (lower.find("too many failed") != std::string::npos || lower.find("login:") != std::string::npos) {
      *failure = "Login failed";
      return LoginOutcome::kFailed;
    }
    if (text.ends_with("> ")) {
      return LoginOutcome::kIn;
    }
    if (!reader.More(deadline)) {
      *failure = "Login failed: no answer from the daemon";
      return LoginOutcome::kFailed;
    }
  }
}

}  // namespace

Parsed ParseOptions(int argc, char** argv) {
  const std::string program = argc > 0 ? std::string(argv[0]) : "quenzo-cli";
  auto base = program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
  core::ParsedFlags parsed = core::ParseFlags(argc, argv, kFlags);
  if (!parsed.error.empty()) {
    return {std::nullopt, 2, parsed.error + "\n" + UsageText(base)};
  }
  if (parsed.help) {
    return {std::nullopt, 0, UsageText(base)};
  }
  Options opts;
  for (auto [name, value] : parsed.values) {
    if (name == "addr") {
      opts.addr = value;
    } else if (name == "u") {
      opts.user = value;
    } else if (name == "p") {
      opts.password = value;
      // Gone from /proc/PID/cmdline from here on.
      std::memset(value, 0, std::strlen(value));
    } else if (name == "c") {
      opts.command = value;
    }
  }
  return {opts, 0, ""};
}

std::string UsageText(std::string_view program) { return core::FlagUsage(program, kFlags); }

std::string TelnetStripper::Feed(std::string_view in) {
  constexpr unsigned char kIAC = 255;
  constexpr unsigned char kSB = 250;
  constexpr unsigned char kSE = 240;
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::kData:
        if (b == kIAC) {
          state_ = State::kCommand;
        } else {
          out += ch;
        }
        break;
      case State::kCommand:
        if (b == kIAC) {
          out += ch;
          state_ = State::kData;
        } else if (b >= 251) {
          state_ = State::kOption;
        } else if (b == kSB) {
          state_ = State::kSub;
        } else {
          state_ = State::kData;
        }
        break;
      case State::kOption:
        state_ = State::kData;
        break;
      case State::kSub:
        if (b == kIAC) {
          state_ = State::kSubCommand;
        }
        break;
      case State::kSubCommand:
        state_ = b == kSE ? State::kData : State::kSub;
        break;
    }
  }
  return out;
}

int Connect(const std::string& addr, std::chrono::milliseconds timeout) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return -1;
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      continue;
    }
    int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{s, POLLOUT, 0};
      int err = ETIMEDOUT;
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      r = err == 0 ? 0 : -1;
    }
    if (r == 0) {
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
      fd = s;
    } else {
      ::close(s);
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

std::string ConnectFailure(const std::string& addr) {
  return "\x1b[31mError: Could not connect to Quenzo CLI service on " + addr +
         "\x1b[0m\nEnsure norvane-router service is active and listening on port 8282.\n";
}

std::string PlainText::Feed(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (escape_) {
      // A sequence ends at its first letter ("\x1b[31m", "\x1b[2J").
      escape_ = !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    } else if (c == '\x1b') {
      escape_ = true;
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

namespace {

// The automatic login: the user name and the password typed at the daemon's
// prompts. False after a failed login, which is reported on err_fd; what
// came after the password prompt's ':' is left in the reader, as the
// session's.
bool AutoLogin(Reader& reader, int conn, const Options& options, int err_fd) {
  std::string failure = "Login failed: connection closed";
  bool in = ReadPrompt(reader, "login") && WriteAll(conn, options.user + "\n") && ReadPrompt(reader, "password") &&
            WriteAll(conn, options.password + "\n");
  if (in) {
    in = AwaitLogin(reader, &failure) == LoginOutcome::kIn;
  }
  if (!in) {
    WriteAll(err_fd, failure + "\n");
  }
  return in;
}

}  // namespace

int RunOneShot(int conn, const Options& options, int out_fd, int err_fd) {
  Reader reader(conn);
  PlainText plain;
  auto out = [&](std::string_view text) {
    return WriteAll(out_fd, options.plain ? plain.Feed(text) : std::string(text));
  };
  if (!options.user.empty() && !options.password.empty()) {
    if (!AutoLogin(reader, conn, options, err_fd)) {
      return 1;
    }
    out(reader.buffered());
    reader.buffered().clear();
  }
  WriteAll(conn, options.command + "\nquit\n");
  // Nothing more will be sent: the daemon sees the end of input, so a
  // session that is still at its login prompt (the command was taken for a
  // name) ends at once instead of at the login phase's deadline.
  ::shutdown(conn, SHUT_WR);
  out(reader.buffered());
  reader.buffered().clear();
  while (reader.More()) {
    out(reader.buffered());
    reader.buffered().clear();
  }
  return 0;
}

int RunPiped(int conn, const Options& options, int in_fd, int out_fd, int err_fd) {
  std::string session;
  if (!options.user.empty() || !options.password.empty()) {
    if (options.user.empty() || options.password.empty()) {
      // Half a login would type the first line of the input at a prompt.
      std::string line(kHalfLogin);
      line += '\n';  // appended: GCC 12 reports a false out-of-bounds copy in a sum here
      WriteAll(err_fd, line);
      return 2;
    }
    Reader reader(conn);
    if (!AutoLogin(reader, conn, options, err_fd)) {
      return 1;
    }
    session = std::move(reader.buffered());
  }
  Relay(conn, in_fd, out_fd, {.plain = options.plain, .wait_for_answer = true, .first = std::move(session)});
  return 0;
}

void Relay(int conn, int in_fd, int out_fd, RelayOptions options) {
  // Shared with the copiers: the one still blocked when the other has ended
  // outlives this call (it goes with the process, or with its descriptor).
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    void Set() {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    }
  };
  auto state = std::make_shared<Ended>();
  std::thread([conn, out_fd, state, plain_lines = options.plain, first = std::move(options.first)] {
    TelnetStripper stripper;
    PlainText plain;
    if (!first.empty() && !WriteAll(out_fd, plain_lines ? plain.Feed(first) : first)) {
      state->Set();
      return;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      std::string text = stripper.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!WriteAll(out_fd, plain_lines ? plain.Feed(text) : text)) {
        break;
      }
    }
    state->Set();
  }).detach();
  std::thread([conn, in_fd, state, wait = options.wait_for_answer] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 && wait) {
        // Everything was sent: the daemon answers it, then sees the end of
        // input and closes, which ends the other copier.
        ::shutdown(conn, SHUT_WR);
        return;
      }
      if (n <= 0 || !WriteAll(conn, std::string_view(buf, static_cast<std::size_t>(n)))) {
        break;
      }
    }
    state->Set();
  }).detach();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->ended; });
}

}  // namespace quenzo::client
