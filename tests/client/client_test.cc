#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/shell_accounts.h"
#include "auth/users.h"
#include "cli/server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) {
      ptrs.push_back(s.data());
    }
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

TEST(ClientOptionsTest, ParsesExactNames) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    Options want;
  };
  const std::vector<Case> cases = {
      {{"quenzo-cli"}, 0, {}},
      {{"quenzo-cli", "-addr", "10.0.0.1:8282", "-u", "admin", "-p", "pw", "-c", "/interface print"},
       0,
       {"10.0.0.1:8282", "admin", "pw", "/interface print"}},
      {{"quenzo-cli", "--addr=[::1]:2323", "-c=help"}, 0, {"[::1]:2323", "", "", "help"}},
      {{"quenzo-cli", "-ad", "x:1"}, 2, {}},
      {{"quenzo-cli", "-x"}, 2, {}},
      {{"quenzo-cli", "-c"}, 2, {}},
      {{"quenzo-cli", "-h"}, 0, {}},
  };
  for (const auto& c : cases) {
    Argv a(c.argv);
    Parsed p = ParseOptions(a.argc(), a.argv());
    EXPECT_EQ(p.exit_code, c.exit_code) << c.argv.back();
    if (c.exit_code != 0 || c.argv.back() == "-h") {
      EXPECT_FALSE(p.options);
      EXPECT_THAT(p.message, HasSubstr("Usage of quenzo-cli:\n  -addr string\n"));
      continue;
    }
    ASSERT_TRUE(p.options);
    EXPECT_EQ(p.options->addr, c.want.addr);
    EXPECT_EQ(p.options->user, c.want.user);
    EXPECT_EQ(p.options->password, c.want.password);
    EXPECT_EQ(p.options->command, c.want.command);
  }
}

TEST(ClientOptionsTest, ThePasswordLeavesTheArgumentVector) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"quenzo-cli", "-u", "admin", "-p", "s3cret", "-c", "x"},
        std::vector<std::string>{"quenzo-cli", "-p=s3cret", "-c", "x"},
        // Given twice, the later one counts and neither stays readable.
        std::vector<std::string>{"quenzo-cli", "-p", "s3cret-first", "-p", "s3cret"}}) {
    Argv a(words);
    Parsed p = ParseOptions(a.argc(), a.argv());
    ASSERT_TRUE(p.options);
    EXPECT_EQ(p.options->password, "s3cret");
    for (const auto& w : a.words) {
      EXPECT_EQ(std::string(w.c_str()).find("s3cret"), std::string::npos);
    }
  }
}

TEST(TelnetStripperTest, AnySplitYieldsTheBytesOfNoSplit) {
  const std::string stream = std::string(
                                 "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFE\x22Quenzo login: a\xFF\xFF"
                                 "b") +
                             "\xFF\xFA\x18\x01\xFF\xF0"
                             "c\xFF\xF1"
                             "d";
  TelnetStripper whole;
  const std::string want = whole.Feed(stream);
  EXPECT_EQ(want,
            "Quenzo login: a\xFF"
            "bcd");
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    TelnetStripper s;
    std::string got = s.Feed(stream.substr(0, i));
    got += s.Feed(stream.substr(i));
    EXPECT_EQ(got, want) << i;
  }
}

// The client against the real Telnet-style server of the daemon's code.
struct Daemon {
  testutil::TempDir dir{"quenzo-client-test"};
  std::unique_ptr<auth::Manager> users;
  std::unique_ptr<auth::ShellAccounts> accounts;
  cli::Executor exec;
  std::unique_ptr<cli::Server> server;

  Daemon() {
    users = std::make_unique<auth::Manager>(dir / "users.json",
                                            []() -> core::Result<std::string> { return std::string("admin-pass"); });
    accounts = std::make_unique<auth::ShellAccounts>(*users);
    cli::ServerOptions options;
    options.hostname = [] { return std::string("r1"); };
    options.policy.failure_pause = 10ms;
    server = std::make_unique<cli::Server>("127.0.0.1:0", *accounts, exec, options);
    server->StartInBackground(nullptr);
    testutil::Eventually([&] { return server->Port() != 0; }, 10s);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A run of the client given pipes for its output and its errors, both read
// to their ends; `done` closes what the run leaves open (the connection)
// before the output's end is awaited.
Outcome Captured(const std::function<int(int out_fd, int err_fd)>& run, const std::function<void()>& done) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Outcome o;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
      o.out.append(buf, static_cast<std::size_t>(n));
    }
  });
  o.status = run(out[1], err[1]);
  done();
  ::close(out[1]);
  ::close(err[1]);
  reader.join();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
    o.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(err[0]);
  return o;
}

Outcome OneShot(const Daemon& d, const Options& options) {
  int conn = Connect(d.addr(), kConnectTimeout);
  EXPECT_GE(conn, 0);
  return Captured([&](int out_fd, int err_fd) { return RunOneShot(conn, options, out_fd, err_fd); },
                  [&] { ::close(conn); });
}

TEST(ClientOneShotTest, LogsInRunsTheCommandAndEndsWithTheDaemon) {
  Daemon d;
  Outcome o = OneShot(d, {d.addr(), "admin", "admin-pass", "help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, StartsWith(" \r\n\r\n\x1b[36m"));  // from the blank after "Password:"
  EXPECT_THAT(o.out, HasSubstr("] > help\r\n\x1b[36m\x1b[1mQuenzo CLI Command Directory:"));
  EXPECT_THAT(o.out, HasSubstr("] > quit\r\n\x1b[33mConnection closed. Goodbye!"));
  EXPECT_EQ(o.out.find('\xFF'), std::string::npos);
  EXPECT_EQ(o.out.find("login"), std::string::npos);
}

TEST(ClientOneShotTest, AFailedLoginSendsNothingMoreAndExitsOne) {
  Daemon d;
  Outcome o = OneShot(d, {d.addr(), "admin", "wrong", "/system reboot"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Login failed: invalid username or password\n");
  EXPECT_EQ(o.out, "");
}

TEST(ClientOneShotTest, WithoutBothNameAndPasswordTheCommandGoesFirst) {
  Daemon d;
  // The daemon takes the command as the login name and "quit" as its password.
  Outcome o = OneShot(d, {d.addr(), "admin", "", "help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, StartsWith("Quenzo login: help\r\nPassword: \r\n\x1b[31mLogin failed"));
}

// After the command and "quit" the client has nothing more to say: the
// daemon must see the end of its input (a session still at its login prompt
// ends on it), while the client still reads everything until the close.
TEST(ClientOneShotTest, TheEndOfInputFollowsTheCommand) {
  int conn[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn), 0);
  std::string got;
  bool ended = false;
  std::thread daemon([&, fd = conn[1]] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[64];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string bye = "Goodbye!\r\n";
    EXPECT_EQ(::write(fd, bye.data(), bye.size()), static_cast<ssize_t>(bye.size()));
    ::close(fd);
  });
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(RunOneShot(conn[0], {"", "", "", "help"}, out[1], err[1]), 0);
  daemon.join();
  EXPECT_EQ(got, "help\nquit\n");
  EXPECT_TRUE(ended) << "the daemon never saw the end of input";
  ::close(out[1]);
  char buf[64] = {};
  EXPECT_EQ(::read(out[0], buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf), "Goodbye!\r\n");
  for (int fd : {conn[0], out[0], err[0], err[1]}) {
    ::close(fd);
  }
}

TEST(ClientRelayTest, EndsWhenInputEndsEvenIfTheDaemonIsSilent) {
  int conn[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn), 0);
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "help\n", 5), 5);
  ::close(in[1]);
  Relay(conn[0], in[0], out[1]);
  char buf[16] = {};
  EXPECT_EQ(::read(conn[1], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "help\n");
  // The copier still reading the connection ends with it. conn[0] stays
  // open: that copier may read it yet, and a number reused by a later test
  // would hand that test's bytes to it.
  ::close(conn[1]);
}

TEST(ClientOneShotTest, OutputThatIsNoTerminalGetsPlainLines) {
  Daemon d;
  Options options{d.addr(), "admin", "admin-pass", "help"};
  options.plain = true;
  Outcome o = OneShot(d, options);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find('\r'), std::string::npos);
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(o.out, HasSubstr("] > help\nQuenzo CLI Command Directory:\n"));
  EXPECT_THAT(o.out, HasSubstr("] > quit\nConnection closed. Goodbye!\n"));
}

TEST(ClientPlainTextTest, DropsEscapesAndCarriageReturnsAcrossPieces) {
  const std::string stream = "\x1b[36m\x1b[1mTitle\x1b[0m\r\r\nrow 1\r\n\x1b[2J\x1b[Hdone\n";
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    PlainText p;
    std::string got = p.Feed(stream.substr(0, i));
    got += p.Feed(stream.substr(i));
    EXPECT_EQ(got, "Title\nrow 1\ndone\n") << i;
  }
}

TEST(ClientRelayTest, FedFromAPipeItWaitsForTheAnswers) {
  int conn[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn), 0);
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "help\n", 5), 5);
  ::close(in[1]);
  // The daemon: answers the line some time after it came (long after the
  // input ended), then reads to the end of its input and closes.
  std::thread daemon([fd = conn[1]] {
    std::string got;
    char buf[64];
    ssize_t n;
    while (got.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(100ms);
    const std::string answer = "\x1b[33m" + got + "\x1b[0m\r\r\n";
    EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  Relay(conn[0], in[0], out[1], {.plain = true, .wait_for_answer = true});
  ::shutdown(conn[0], SHUT_RDWR);  // a relay that ended early leaves the daemon no reader
  daemon.join();
  ::close(out[1]);
  char buf[64] = {};
  EXPECT_EQ(::read(out[0], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "help\n\n");
  ::close(conn[0]);
  ::close(out[0]);
}

// The client fed from a pipe without -c: the input written and closed, the
// daemon's answers read until it closes.
Outcome Piped(const Daemon& d, const Options& options, const std::string& input) {
  int conn = Connect(d.addr(), kConnectTimeout);
  EXPECT_GE(conn, 0);
  int in[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Outcome o = Captured([&](int out_fd, int err_fd) { return RunPiped(conn, options, in[0], out_fd, err_fd); },
                       [&] { ::shutdown(conn, SHUT_RDWR); });  // a relay copier may still hold it
  ::close(in[0]);
  return o;
}

// Lines from a pipe: -u and -p log in first, so the lines are commands, not
// answers to the login prompt; without them the input answers the prompts
// itself; one of them alone is refused before anything is typed.
TEST(ClientPipedTest, LogsInWithTheOptionsOrLeavesTheLoginToTheInput) {
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    std::string input;
    int status;
    std::string err;
    std::string out_has;  // empty: no output at all
  };
  const std::vector<Case> cases = {
      {"both given", "admin", "admin-pass", "help\n", 0, "", "] > help\nQuenzo CLI Command Directory:\n"},
      {"the login in the input", "", "", "admin\nadmin-pass\nhelp\n", 0, "",
       "] > help\nQuenzo CLI Command Directory:\n"},
      {"a wrong password", "admin", "wrong", "help\n", 1, "Login failed: invalid username or password\n", ""},
      {"the name alone", "admin", "", "help\n", 2, std::string(kHalfLogin) + "\n", ""},
      {"the password alone", "", "admin-pass", "help\n", 2, std::string(kHalfLogin) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    Options options{d.addr(), c.user, c.password, ""};
    options.plain = true;
    const Outcome o = Piped(d, options, c.input);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    if (c.out_has.empty()) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_THAT(o.out, HasSubstr(c.out_has));
      EXPECT_EQ(o.out.find("Login failed"), std::string::npos);
    }
  }
}

TEST(ClientConnectTest, RefusedPortFails) {
  Daemon d;
  const std::string addr = d.addr();
  d.server->Stop();
  EXPECT_LT(Connect(addr, kConnectTimeout), 0);
  EXPECT_EQ(ConnectFailure("10.0.0.9:2323"),
            "\x1b[31mError: Could not connect to Quenzo CLI service on 10.0.0.9:2323\x1b[0m\n"
            "Ensure norvane-router service is active and listening on port 8282.\n");
}

}  // namespace
}  // namespace quenzo::client
