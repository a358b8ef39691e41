// quenzo-cli-lab: the client side of the command-line lab tests, run inside
// a peer sandbox. It plays a script against a TCP connection or against a
// program in a pseudo-terminal and prints what it saw.
//
//   quenzo-cli-lab tcp HOST PORT SCRIPT
//   quenzo-cli-lab pty SCRIPT [--size COLSxROWS] [--env K=V]... -- PROGRAM ARGS...
//
// SCRIPT is a file ("-": standard input) of one command per line; TEXT is
// C-escaped (\r \n \t \e \\ \xHH):
//   send TEXT           write the bytes
//   send-hex HEX        write the bytes given in hex
//   expect TEXT         wait until the output since the last expect holds TEXT
//   sleep-ms N          pause (only to make separate writes into separate segments)
//   wait-file PATH      wait until the file exists (the test's go-ahead)
//   timeout S           the limit of every later wait (default 20)
//   wait-close          read until the peer closes / the program exits
//   signal INT|TERM     (pty) send the signal to the program
//   termios-check       (pty) print whether the terminal's settings equal
//                       those before the program started
//   cmdline             (pty) print the program's /proc/PID/cmdline, NULs as blanks
//   echo TEXT           print TEXT
// At the end it prints "exit N" (pty: the program's status, or "signal N")
// and "received HEX" with every byte read. A failed expect prints "expect
// failed: TEXT", the received bytes, and exits 3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class Session {
 public:
  virtual ~Session() = default;
  int fd = -1;
  std::string received;
  std::size_t mark = 0;
  std::chrono::seconds limit{20};

  // Reads what is there within the wait; false at end of input.
  bool ReadSome(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) {
      return true;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    received.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool Expect(const std::string& what) {
    const auto deadline = Clock::now() + limit;
    bool open = true;
    for (;;) {
      if (auto at = received.find(what, mark); at != std::string::npos) {
        mark = at + what.size();
        return true;
      }
      if (!open || Clock::now() >= deadline) {
        return false;
      }
      open = ReadSome(100);
    }
  }
  void Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) {
        return;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  virtual std::string WaitClose() = 0;
  virtual void Signal(int) {}
  virtual std::string TermiosCheck() { return "termios n/a"; }
  virtual std::string Cmdline() { return "cmdline n/a"; }
};

class TcpSession final : public Session {
 public:
  TcpSession(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
      std::fprintf(stderr, "cannot resolve %s\n", host.c_str());
      std::exit(2);
    }
    fd = ::socket(res->ai_family, SOCK_STREAM, 0);
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      std::printf("connect failed: %s\n", std::strerror(errno));
      std::exit(4);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    ::freeaddrinfo(res);
  }
  std::string WaitClose() override {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!ReadSome(100)) {
        return "exit 0";
      }
    }
    return "still open";
  }
};

class PtySession final : public Session {
 public:
  PtySession(int cols, int rows, const std::vector<std::string>& env, const std::vector<std::string>& argv) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    int slave = -1;
    if (::openpty(&fd, &slave, nullptr, nullptr, &ws) != 0) {
      std::perror("openpty");
      std::exit(2);
    }
    ::tcgetattr(slave, &before_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fd);
      ::login_tty(slave);
      for (const auto& kv : env) {
        ::putenv(const_cast<char*>(kv.c_str()));
      }
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      std::perror("exec");
      ::_exit(127);
    }
    slave_ = slave;  // kept to read the terminal's settings
  }
  std::string WaitClose() override {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      ReadSome(50);
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        while (ReadSome(50) && HasMore()) {
        }
        exited_ = true;
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
      }
    }
    return "still running";
  }
  void Signal(int sig) override { ::kill(pid_, sig); }
  std::string TermiosCheck() override {
    termios now{};
    ::tcgetattr(slave_, &now);
    bool same = now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag && now.c_cflag == before_.c_cflag &&
                now.c_lflag == before_.c_lflag && std::memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
    return same ? "termios same" : "termios changed";
  }
  std::string Cmdline() override {
    std::string s;
    const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        s.append(buf, n);
      }
      std::fclose(f);
    }
    for (char& c : s) {
      if (c == '\0') {
        c = ' ';
      }
    }
    return "cmdline: " + s;
  }
  ~PtySession() override {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  bool HasMore() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  pid_t pid_ = -1;
  int slave_ = -1;
  bool exited_ = false;
  termios before_{};
};

int RunScript(Session& s, std::istream& script) {
  std::string line;
  std::string status = "exit ?";
  while (std::getline(script, line)) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd.empty() || cmd[0] == '#') {
      continue;
    }
    if (cmd == "send") {
      s.Send(Unescape(arg));
    } else if (cmd == "send-hex") {
      s.Send(FromHex(arg));
    } else if (cmd == "expect") {
      if (!s.Expect(Unescape(arg))) {
        std::printf("expect failed: %s\nreceived %s\n", arg.c_str(), Hex(s.received).c_str());
        return 3;
      }
    } else if (cmd == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (cmd == "wait-file") {
      const auto deadline = Clock::now() + s.limit;
      struct stat st {};
      while (::stat(arg.c_str(), &st) != 0 && Clock::now() < deadline) {
        s.ReadSome(50);
      }
    } else if (cmd == "timeout") {
      s.limit = std::chrono::seconds(std::stoi(arg));
    } else if (cmd == "wait-close") {
      status = s.WaitClose();
    } else if (cmd == "signal") {
      s.Signal(arg == "INT" ? SIGINT : SIGTERM);
    } else if (cmd == "termios-check") {
      std::printf("%s\n", s.TermiosCheck().c_str());
    } else if (cmd == "cmdline") {
      std::printf("%s\n", s.Cmdline().c_str());
    } else if (cmd == "echo") {
      std::printf("%s\n", arg.c_str());
    } else {
      std::fprintf(stderr, "unknown script command %s\n", cmd.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  std::printf("%s\nreceived %s\n", status.c_str(), Hex(s.received).c_str());
  return 0;
}

int RunWith(Session& s, const std::string& script_path) {
  if (script_path == "-") {
    return RunScript(s, std::cin);
  }
  std::ifstream in(script_path);
  return RunScript(s, in);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "tcp") {
    TcpSession s(args[1], args[2]);
    return RunWith(s, args[3]);
  }
  if (args.size() >= 4 && args[0] == "pty") {
    int cols = 80;
    int rows = 24;
    std::vector<std::string> env;
    std::size_t i = 2;
    for (; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--size" && i + 1 < args.size()) {
        std::sscanf(args[++i].c_str(), "%dx%d", &cols, &rows);
      } else if (args[i] == "--env" && i + 1 < args.size()) {
        env.push_back(args[++i]);
      }
    }
    std::vector<std::string> program(args.begin() + static_cast<long>(std::min(i + 1, args.size())), args.end());
    if (program.empty()) {
      std::fprintf(stderr, "no program\n");
      return 2;
    }
    PtySession s(cols, rows, env, program);
    return RunWith(s, args[1]);
  }
  std::fprintf(stderr,
               "usage: quenzo-cli-lab tcp HOST PORT SCRIPT | pty SCRIPT [--size CxR] [--env K=V] -- PROGRAM...\n");
  return 2;
}
