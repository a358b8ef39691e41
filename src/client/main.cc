// quenzo-cli: the client of the daemon's command port.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "client/client.h"

namespace {

// The terminal state before raw mode; restored once, by whichever of the
// main thread and the signal watcher gets there first.
struct TerminalState {
  std::mutex mu;
  bool raw = false;
  termios saved{};

  void Restore() {
    std::lock_guard lock(mu);
    if (raw) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      raw = false;
    }
  }
};

TerminalState g_terminal;

void MakeRaw() {
  if (::isatty(STDIN_FILENO) == 0) {
    return;
  }
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) {
    return;
  }
  termios raw = t;
  ::cfmakeraw(&raw);
  std::lock_guard lock(g_terminal.mu);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    g_terminal.saved = t;
    g_terminal.raw = true;
  }
}

int Interactive(int conn, bool plain) {
  // The signals go to the watcher alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  MakeRaw();
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_terminal.Restore();
    std::fflush(stdout);
    ::_exit(0);
  }).detach();
  // The user answers the daemon's login prompts; -u and -p are not used.
  quenzo::client::Relay(conn, STDIN_FILENO, STDOUT_FILENO, {.plain = plain});
  g_terminal.Restore();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  auto parsed = quenzo::client::ParseOptions(argc, argv);
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_code;
  }
  auto opts = *parsed.options;
  // Output that is no terminal gets plain lines: no colours, no carriage returns.
  opts.plain = ::isatty(STDOUT_FILENO) == 0;
  int conn = quenzo::client::Connect(opts.addr, quenzo::client::kConnectTimeout);
  if (conn < 0) {
    std::fputs(quenzo::client::ConnectFailure(opts.addr).c_str(), stderr);
    return 1;
  }
  int status = 0;
  if (!opts.command.empty()) {
    status = quenzo::client::RunOneShot(conn, opts, STDOUT_FILENO, STDERR_FILENO);
  } else if (::isatty(STDIN_FILENO) == 0) {
    // Lines from a pipe or a file, after the automatic login when asked for.
    status = quenzo::client::RunPiped(conn, opts, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  } else {
    status = Interactive(conn, opts.plain);
  }
  ::close(conn);
  // Copiers still blocked on a read go with the process.
  std::fflush(stdout);
  ::_exit(status);
}
