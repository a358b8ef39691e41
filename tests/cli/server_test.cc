// The Telnet-style server over real loopback sockets.
#include "cli/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/shell_commands.h"
#include "auth/users_access.h"
#include "cli/telnet.h"
#include "logging/log_store.h"
#include "test_util.h"
#include "testing/wait.h"

namespace quenzo::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A TCP client of the loopback port.
class Client {
 public:
  // from: the loopback address the client connects from.
  explicit Client(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until the received bytes contain `what`, the peer closes, or 10 s pass.
  bool ReadUntil(std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got_.find(what) == std::string::npos) {
      if (!ReadSome(deadline)) {
        return false;
      }
    }
    return true;
  }
  // Reads until the peer closes; true when it did within 10 s.
  bool ReadToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadSome(deadline)) {
    }
    return closed_;
  }
  const std::string& got() const { return got_; }
  int fd() const { return fd_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

struct Running {
  testing::UsersFixture accounts;
  Executor exec;
  std::unique_ptr<Server> server;

  explicit Running(ServerOptions options = {}) {
    options.hostname = [] { return std::string("r1"); };
    server = std::make_unique<Server>("127.0.0.1:0", *accounts.shell, exec, std::move(options));
    server->StartInBackground([](const core::Error& e) { ADD_FAILURE() << e.Message(); });
    testutil::Eventually([&] { return server->Port() != 0; }, 10s);
  }
  int port() const { return server->Port(); }
};

TEST(TelnetServerTest, NegotiatesLogsInRunsAndClosesAfterQuit) {
  Running r;
  ASSERT_NE(r.port(), 0);
  Client c(r.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.ReadUntil("Quenzo login: "));
  EXPECT_EQ(c.got(), std::string(telnet::kNegotiation) + "Quenzo login: ");
  c.Send("admin\r\n");
  ASSERT_TRUE(c.ReadUntil("Password: "));
  c.Send("admin-pass\r\0"s);
  ASSERT_TRUE(c.ReadUntil("] > "));
  c.Send("quit\r\n");
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_THAT(c.got(), HasSubstr("admin\r\nPassword: \r\n"));
  EXPECT_THAT(c.got(), HasSubstr("\x1b[33mConnection closed. Goodbye!\r\n\x1b[0m"));
  // The shell's login session ends with it.
  testutil::Eventually([&] { return auth::ManagerTestAccess::SessionCount(*r.accounts.users) == 0; }, 10s);
  EXPECT_EQ(auth::ManagerTestAccess::SessionCount(*r.accounts.users), 0u);
}

// Byte for byte, every line of a session (the login, a Tab list, a
// listing, the goodbye) ends in one CR LF: no LF without its CR, no CR
// doubled before it.
TEST(TelnetServerTest, EveryLineEndsInExactlyOneCRLF) {
  Running r;
  ASSERT_NE(r.port(), 0);
  Client c(r.port());
  ASSERT_TRUE(c.ReadUntil("Quenzo login: "));
  c.Send("admin\r\n");
  ASSERT_TRUE(c.ReadUntil("Password: "));
  c.Send("admin-pass\r\n");
  ASSERT_TRUE(c.ReadUntil("] > "));
  c.Send("\t\t");
  ASSERT_TRUE(c.ReadUntil("quit"));
  c.Send("help\r\n");
  ASSERT_TRUE(c.ReadUntil("Disconnect session"));
  c.Send("quit\r\n");
  ASSERT_TRUE(c.ReadToEnd());
  const std::string& got = c.got();
  EXPECT_THAT(got, HasSubstr("admin\r\nPassword: \r\n"));
  EXPECT_THAT(got, HasSubstr("\x1b[33mConnection closed. Goodbye!\r\n\x1b[0m"));
  EXPECT_EQ(got.find("\r\r"), std::string::npos) << ::testing::PrintToString(got);
  for (std::size_t at = got.find('\n'); at != std::string::npos; at = got.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && got[at - 1] == '\r')
        << "a LF without its CR at " << at << ": " << ::testing::PrintToString(got);
  }
}

TEST(TelnetServerTest, StopRefusesNewConnectionsAndOpenSessionsGoOn) {
  Running r;
  const int port = r.port();
  Client c(port);
  ASSERT_TRUE(c.ReadUntil("Quenzo login: "));
  c.Send("admin\nadmin-pass\n");
  ASSERT_TRUE(c.ReadUntil("] > "));
  r.server->Stop();
  EXPECT_FALSE(r.server->Running());
  Client refused(port);
  EXPECT_FALSE(refused.connected());
  c.Send("help\n");
  EXPECT_TRUE(c.ReadUntil("Command Directory"));
  // Started again, on the same port.
  r.server->SetAddr("127.0.0.1:" + std::to_string(port));
  r.server->StartInBackground(nullptr);
  testutil::Eventually([&] { return r.server->Port() != 0; }, 10s);
  Client again(port);
  EXPECT_TRUE(again.connected());
  EXPECT_TRUE(again.ReadUntil("Quenzo login: "));
}

// A client whose input ends during the login phase (a one-shot client whose
// command was taken for a name, a script that gave up) is let go at once,
// not held until the login deadline; the shell is never reached.
TEST(TelnetServerTest, InputEndingDuringTheLoginEndsTheSession) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"at the name prompt", ""},
      {"at the password prompt", "admin\n"},
      {"after a failed login", "help\nquit\n"},
      {"within a half-typed name", "adm"},
  };
  ServerOptions options;
  options.policy.failure_pause = 10ms;
  options.policy.deadline = 10min;  // far beyond the reads' 10 s
  Running r(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(r.port());
    ASSERT_TRUE(client.ReadUntil("Quenzo login: "));
    if (!c.sent.empty()) {
      client.Send(c.sent);
    }
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    EXPECT_TRUE(client.ReadToEnd()) << client.got();
    EXPECT_THAT(client.got(), ::testing::Not(HasSubstr("] > ")));
  }
  EXPECT_EQ(auth::ManagerTestAccess::SessionCount(*r.accounts.users), 0u);
}

// One address holding every login slot must not keep anyone else out: a new
// connection displaces the oldest one still logging in of its own address,
// or at the total bound one of the address that holds the most.
TEST(TelnetServerTest, LoginSlotsAreSharedFairlyBetweenAddresses) {
  ServerOptions options;
  options.listener.max_pending_logins = 4;
  options.listener.max_pending_logins_per_peer = 2;
  Running r(options);
  Client a1(r.port(), "127.0.0.2");
  ASSERT_TRUE(a1.ReadUntil("login: "));
  Client a2(r.port(), "127.0.0.2");
  ASSERT_TRUE(a2.ReadUntil("login: "));
  // A third from the same address: its oldest goes.
  Client a3(r.port(), "127.0.0.2");
  ASSERT_TRUE(a3.ReadUntil("login: "));
  EXPECT_TRUE(a1.ReadToEnd());
  Client b1(r.port(), "127.0.0.3");
  ASSERT_TRUE(b1.ReadUntil("login: "));
  Client b2(r.port(), "127.0.0.3");
  ASSERT_TRUE(b2.ReadUntil("login: "));
  // Four are logging in: a newcomer displaces the oldest of a busiest
  // address, and logs in.
  Client c(r.port(), "127.0.0.4");
  ASSERT_TRUE(c.ReadUntil("login: "));
  EXPECT_TRUE(a2.ReadToEnd());
  c.Send("admin\nadmin-pass\n");
  ASSERT_TRUE(c.ReadUntil("] > "));
  // A logged-in session holds no login slot: one more fits beside a3, b1
  // and b2 without displacing any of them.
  Client c2(r.port(), "127.0.0.4");
  ASSERT_TRUE(c2.ReadUntil("login: "));
  a3.Send("admin\n");
  EXPECT_TRUE(a3.ReadUntil("Password: "));
  c.Send("help\n");
  EXPECT_TRUE(c.ReadUntil("Command Directory"));
}

// 24 logins from one address at once, past its bound of 8: each reaches the
// shell or is closed within 5 s, and a displaced one is told why before it
// is closed, so that its client knows to try again.
TEST(TelnetServerTest, ConcurrentLoginsFromOneAddressNeverHang) {
  Running r;
  constexpr int kLogins = 24;
  struct Outcome {
    bool prompt = false;
    bool closed = false;
    std::chrono::steady_clock::duration took{};
    std::string got;
  };
  std::vector<Outcome> outcomes(kLogins);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kLogins; ++i) {
      clients.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        Client c(r.port(), "127.0.0.9");
        Outcome& o = outcomes[i];
        if (c.ReadUntil("login: ")) {
          c.Send("admin\r\n");
          if (c.ReadUntil("Password: ")) {
            c.Send("admin-pass\r\n");
            o.prompt = c.ReadUntil("] > ");
          }
        }
        o.closed = !o.prompt && c.ReadToEnd();
        o.took = std::chrono::steady_clock::now() - start;
        o.got = c.got();
      });
    }
  }
  int prompts = 0;
  for (const Outcome& o : outcomes) {
    EXPECT_TRUE(o.prompt || o.closed) << o.got;
    EXPECT_LT(o.took, 5s) << o.got;
    if (o.prompt) {
      ++prompts;
    } else {
      EXPECT_THAT(o.got, HasSubstr("Login closed: too many logins in progress from your address; try again\r\n"))
          << o.got;
    }
  }
  EXPECT_GE(prompts, 8);
}

// A client that floods option requests and typed bytes (each echoed) and
// never reads what comes back cannot hold its connection past the login
// deadline: options are answered once each, and writes are held to the
// deadline too.
TEST(TelnetServerTest, FloodWithoutReadingEndsAtTheLoginDeadline) {
  ServerOptions options;
  options.policy.deadline = 2s;
  Running r(options);
  Client flood(r.port());
  ASSERT_TRUE(flood.connected());
  std::string burst;
  for (int i = 0; i < 4096; ++i) {
    burst += "\xFF\xFD";
    burst += static_cast<char>(i % 256);
    burst += "aaaaaaaaaaaaa";
  }
  // Sent without reading anything back, until the server closes.
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    if (::send(flood.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
      closed = true;
    }
    pollfd p{flood.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
  // The admin from elsewhere logs in.
  Client admin(r.port(), "127.0.0.5");
  ASSERT_TRUE(admin.ReadUntil("login: "));
  admin.Send("admin\nadmin-pass\n");
  EXPECT_TRUE(admin.ReadUntil("] > "));
}

// With descriptors exhausted, every accept fails at once while the
// connection stays pending: the loop must wait between tries instead of
// spinning. The one-second window below is the measurement itself (the CPU
// the process spends while the loop cannot accept), not a wait for an event.
TEST(TelnetServerTest, AcceptErrorsDoNotSpin) {
  // The sanitizer runtime needs free descriptors for its first check of an
  // object's dynamic type and reports a bogus "invalid vptr" without them, so
  // nothing may do first-time work while they are exhausted. The server's
  // start-up thread still logs its listening line after Port() is set, and
  // the first line sets up the process's log: set the log up here and wait
  // for that line before the descriptors go.
  auto newest_listening = [] {
    auto last = logging::GetLogger().List(1, "CLI server listening on");
    return last.empty() ? std::int64_t{0} : last.back().id;
  };
  const std::int64_t before_start = newest_listening();
  Running r;
  testutil::Eventually([&] { return newest_listening() != before_start; }, 10s);
  ASSERT_GT(newest_listening(), before_start);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor is left free: the next accept fails with EMFILE.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      highest = fd;
    }
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // every free number below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(r.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  auto cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  const auto used = cpu() - before;
  for (int fd : fillers) {
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(used, 200ms);
  // Once descriptors are free again, the waiting connections are served.
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(fd);
  }
}

TEST(TelnetServerTest, BindFailureIsReported) {
  Running r;
  testing::UsersFixture accounts;
  Executor exec;
  Server second("127.0.0.1:" + std::to_string(r.port()), *accounts.shell, exec);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(),
              HasSubstr("failed to bind CLI server on 127.0.0.1:" + std::to_string(r.port()) + ": listen tcp"));
  EXPECT_FALSE(second.Running());
}

TEST(ListenTest, PeerHostDropsThePort) {
  EXPECT_EQ(PeerHost("192.0.2.7:51234"), "192.0.2.7");
  EXPECT_EQ(PeerHost("[2001:db8::7]:51234"), "2001:db8::7");
  EXPECT_EQ(PeerHost("unknown"), "unknown");
}

}  // namespace
}  // namespace quenzo::cli
