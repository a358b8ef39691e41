// The SSH server over loopback, driven by a libssh client.
#include "cli/ssh_server.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/shell_commands.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "test_util.h"
#include "testing/wait.h"

namespace quenzo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct SSHRunning {
  testing::UsersFixture accounts;
  testutil::TempDir dir{"quenzo-cli-ssh"};
  Executor exec;
  std::unique_ptr<SSHServer> server;

  explicit SSHRunning(SSHServerOptions options = {}) {
    auth::AddShellCommands(exec, *accounts.users);
    exec.table().Add({.path = {{"system"}}, .handler = [](const CommandRequest&) {
                        return CommandOutput{YellowLine("System commands: resource print")};
                      }});
    options.server.hostname = [] { return std::string("r1"); };
    options.host_key = dir / "keys" / "ssh_host_ed25519_key";
    server = std::make_unique<SSHServer>("127.0.0.1:0", *accounts.shell, exec, std::move(options));
    server->StartInBackground([](const core::Error& e) { ADD_FAILURE() << e.Message(); });
    testutil::Eventually([&] { return server->Port() != 0; }, 10s);
  }
};

// A libssh client session.
class SSHClient {
 public:
  SSHClient(int port, const std::string& user) : s_(ssh_new()) {
    bool no = false;
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s_, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    connected_ = ssh_connect(s_) == SSH_OK;
  }
  ~SSHClient() {
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  bool connected() const { return connected_; }
  int Password(const std::string& pw) { return ssh_userauth_password(s_, nullptr, pw.c_str()); }
  ssh_session session() { return s_; }

 private:
  ssh_session s_;
  bool connected_ = false;
};

class ClientChannel {
 public:
  explicit ClientChannel(SSHClient& c) : ch_(ssh_channel_new(c.session())) {
    open_ = ssh_channel_open_session(ch_) == SSH_OK;
  }
  ~ClientChannel() {
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
  }
  bool open() const { return open_; }
  ssh_channel get() { return ch_; }
  void Write(std::string_view s) { ssh_channel_write(ch_, s.data(), static_cast<uint32_t>(s.size())); }
  // Reads until the output holds `what` (or the channel ends, or 10 s pass).
  bool ReadUntil(std::string_view what, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      int n = ssh_channel_read_timeout(ch_, buf, sizeof buf, 0, 200);
      if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 || ssh_channel_is_eof(ch_)) {
        break;
      }
    }
    return out_.find(what) != std::string::npos;
  }
  std::string ReadAll() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ssh_channel_is_eof(ch_) && std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      int n = ssh_channel_read_timeout(ch_, buf, sizeof buf, 0, 200);
      if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0) {
        break;
      }
    }
    return out_;
  }
  std::string& out() { return out_; }

 private:
  ssh_channel ch_;
  bool open_ = false;
  std::string out_;
};

// The exit status tells a refused or failed command (1) from one that ran (0).
TEST(SSHServerTest, ExecAnswersWithBareLineEndsAndItsStatus) {
  SSHRunning r;
  ASSERT_NE(r.server->Port(), 0);
  struct Case {
    std::string command;
    std::string want;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"/system", "\x1b[33mSystem commands: resource print\n\x1b[0m", 0},
                                         {"quit", "\x1b[33mConnection closed. Goodbye!\n\x1b[0m", 0},
                                         {"/nosuch",
                                          "\x1b[31mUnknown command or syntax error: \"nosuch\". Type "
                                          "'help' or '?' for command list.\n\x1b[0m",
                                          1}}) {
    SSHClient client(r.server->Port(), "admin");
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.Password("admin-pass"), SSH_AUTH_SUCCESS);
    ClientChannel ch(client);
    ASSERT_TRUE(ch.open());
    ASSERT_EQ(ssh_channel_request_exec(ch.get(), c.command.c_str()), SSH_OK);
    EXPECT_EQ(ch.ReadAll(), c.want) << c.command;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ssh_channel_get_exit_status(ch.get()) == -1 && std::chrono::steady_clock::now() < deadline) {
      char b;
      ssh_channel_read_timeout(ch.get(), &b, 1, 0, 100);
    }
    EXPECT_EQ(ssh_channel_get_exit_status(ch.get()), c.status) << c.command;
  }
}

TEST(SSHServerTest, ShellFollowsTheTerminalSize) {
  // The prompt "[admin@r1] > " takes 13 cells: on an 80-column terminal a
  // typed line wraps after 67 characters, on 120 columns after 107.
  struct Case {
    std::string name;
    int cols;
    int rows;
    std::optional<std::pair<int, int>> change;
    std::size_t wraps_after;  // 0: no wrap within 150 characters
  };
  const std::vector<Case> cases = {
      {"80 by 24", 80, 24, std::nullopt, 67},
      {"10 columns gives 120", 10, 24, std::nullopt, 107},
      {"window change to 200", 80, 24, std::pair{200, 50}, 0},
      {"window change to 15 ignored", 80, 24, std::pair{15, 50}, 67},
  };
  for (const auto& c : cases) {
    SSHRunning r;
    SSHClient client(r.server->Port(), "admin");
    ASSERT_EQ(client.Password("admin-pass"), SSH_AUTH_SUCCESS);
    ClientChannel ch(client);
    ASSERT_EQ(ssh_channel_request_pty_size(ch.get(), "xterm-256color", c.cols, c.rows), SSH_OK) << c.name;
    ASSERT_EQ(ssh_channel_request_shell(ch.get()), SSH_OK);
    ASSERT_TRUE(ch.ReadUntil("] > ")) << c.name << ch.out();
    if (c.change) {
      ssh_channel_change_pty_size(ch.get(), c.change->first, c.change->second);
    }
    ch.out().clear();
    ch.Write(std::string(150, 'x'));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::count(ch.out().begin(), ch.out().end(), 'x') < 150 && std::chrono::steady_clock::now() < deadline) {
      ch.ReadUntil("never", 200ms);  // reads what comes for a while
    }
    ASSERT_EQ(std::count(ch.out().begin(), ch.out().end(), 'x'), 150) << c.name;
    const auto wrap = ch.out().find("\r\n");
    if (c.wraps_after == 0) {
      EXPECT_EQ(wrap, std::string::npos) << c.name;
    } else {
      EXPECT_EQ(wrap, c.wraps_after) << c.name;
    }
  }
}

TEST(SSHServerTest, TwoChannelsAreTwoShells) {
  SSHRunning r;
  SSHClient client(r.server->Port(), "ops");
  ASSERT_EQ(client.Password("secret1"), SSH_AUTH_SUCCESS);
  ClientChannel a(client);
  ClientChannel b(client);
  ASSERT_TRUE(a.open() && b.open());
  ASSERT_EQ(ssh_channel_request_pty_size(a.get(), "xterm", 80, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(a.get()), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(b.get()), SSH_OK);
  ASSERT_TRUE(a.ReadUntil("[\x1b[32m\x1b[1mops\x1b[0m@"));
  ASSERT_TRUE(b.ReadUntil("] > "));
  a.Write("/system\r");
  ASSERT_TRUE(a.ReadUntil("System commands"));
  EXPECT_THAT(b.out(), Not(HasSubstr("System commands")));
  a.Write("quit\r");
  EXPECT_TRUE(a.ReadUntil("Goodbye"));
  a.ReadAll();
  EXPECT_TRUE(ssh_channel_is_eof(a.get()));
  // The other shell goes on after the first has ended.
  b.Write("help\r");
  EXPECT_TRUE(b.ReadUntil("Command Directory"));
}

TEST(SSHServerTest, ALongCommandStallsNoOtherChannel) {
  SSHRunning r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  r.exec.table().Add({.path = {{"slow"}}, .handler = [released](const CommandRequest&) {
                        released.wait();
                        return CommandOutput{"slow done\n"};
                      }});
  SSHClient client(r.server->Port(), "admin");
  ASSERT_EQ(client.Password("admin-pass"), SSH_AUTH_SUCCESS);
  ClientChannel slow(client);
  ClientChannel quick(client);
  ASSERT_EQ(ssh_channel_request_exec(slow.get(), "slow"), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(quick.get(), "/system"), SSH_OK);
  EXPECT_THAT(quick.ReadAll(), HasSubstr("System commands"));
  EXPECT_FALSE(ssh_channel_is_eof(slow.get()));
  release.set_value();
  EXPECT_EQ(slow.ReadAll(), "slow done\n");
}

TEST(SSHServerTest, RequestsOtherThanShellAndExecAreRefused) {
  SSHRunning r;
  SSHClient client(r.server->Port(), "admin");
  ASSERT_EQ(client.Password("admin-pass"), SSH_AUTH_SUCCESS);
  ClientChannel ch(client);
  EXPECT_EQ(ssh_channel_request_env(ch.get(), "LANG", "C"), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_subsystem(ch.get(), "sftp"), SSH_ERROR);
  ClientChannel sh(client);
  ASSERT_EQ(ssh_channel_request_shell(sh.get()), SSH_OK);
  EXPECT_EQ(ssh_channel_request_exec(sh.get(), "/system"), SSH_ERROR);  // one program per channel
  // Forwarding: libssh 0.10 cannot choose the refusal's reason code and
  // answers with its default (administratively prohibited).
  ssh_channel fwd = ssh_channel_new(client.session());
  EXPECT_EQ(ssh_channel_open_forward(fwd, "127.0.0.1", 22, "127.0.0.1", 5000), SSH_ERROR);
  ssh_channel_free(fwd);
  EXPECT_EQ(ssh_channel_listen_forward(client.session(), "127.0.0.1", 9000, nullptr), SSH_ERROR);
}

TEST(SSHServerTest, ThreeWrongPasswordsCloseTheConnectionAndAreLogged) {
  SSHRunning r;
  SSHClient client(r.server->Port(), "admin");
  ASSERT_TRUE(client.connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Password("wrong1"), SSH_AUTH_DENIED);
  EXPECT_EQ(client.Password("wrong2"), SSH_AUTH_DENIED);
  EXPECT_NE(client.Password("wrong3"), SSH_AUTH_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);  // at least two pauses of 2 s
  EXPECT_NE(client.Password("admin-pass"), SSH_AUTH_SUCCESS);
  auto entries = logging::GetLogger().List(0, "SSH login failed for user 'admin' from 127.0.0.1:");
  EXPECT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.back().topics, "auth,warning");
  EXPECT_THAT(entries.back().message, HasSubstr(": invalid username or password"));
}

TEST(SSHServerTest, TheLoginPhaseHasADeadline) {
  SSHServerOptions options;
  options.server.policy.deadline = 1500ms;
  SSHRunning r(options);
  // A client that never starts the handshake, and one that never logs in.
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(r.server->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSHClient idle(r.server->Port(), "admin");
  ASSERT_TRUE(idle.connected());
  // The server closes the raw connection: reads end (after its banner).
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{raw, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      closed = ::read(raw, buf, sizeof buf) <= 0;
    }
  }
  ::close(raw);
  EXPECT_TRUE(closed);
  // The idle client's connection is closed at its deadline as well. What
  // the server sends before the close (what followed the handshake, then
  // the disconnect message) is read past: a client that answered it would
  // race the deadline rather than test it.
  const int fd = ssh_get_fd(idle.session());
  bool idle_closed = false;
  while (!idle_closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      idle_closed = ::read(fd, buf, sizeof buf) <= 0;
    }
  }
  EXPECT_TRUE(idle_closed);
}

// A password that reaches the server once the login phase is over, by its
// deadline or by a newer login from the same address taking its place, is
// refused, also when the poll that reads it began before. (That the
// displaced client is told why is for the lab's OpenSSH client to show:
// libssh's client reports the closed socket instead of the message.)
TEST(SSHServerTest, APasswordAfterTheLoginPhaseIsRefused) {
  struct Case {
    const char* name;
    bool displace;  // else the deadline passes
  };
  for (const Case& c : {Case{"deadline", false}, Case{"displaced", true}}) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock(/*auto_advance=*/false);
    SSHServerOptions options;
    options.server.clock = &clock;
    options.server.listener.max_pending_logins_per_peer = 1;
    const auto limit = options.server.policy.deadline;
    SSHRunning r(options);
    SSHClient client(r.server->Port(), "admin");
    ASSERT_TRUE(client.connected());
    // libssh's client can wait for good on a connection closed under a
    // request it sent: this bounds the wait, and any answer but a login ends
    // it as the test expects.
    long bound = 20;
    ssh_options_set(client.session(), SSH_OPTIONS_TIMEOUT, &bound);
    std::optional<SSHClient> newer;
    if (c.displace) {
      // Its handshake needs its thread, which starts after the older
      // connection was marked displaced.
      newer.emplace(r.server->Port(), "admin");
      ASSERT_TRUE(newer->connected());
    } else {
      // The service request and a "none" login first, so that the password
      // comes in one message, read in the poll that was waiting when the
      // deadline passed.
      ASSERT_EQ(ssh_userauth_none(client.session(), nullptr), SSH_AUTH_DENIED);
      clock.Advance(limit);
    }
    EXPECT_NE(client.Password("admin-pass"), SSH_AUTH_SUCCESS);
    if (newer) {
      EXPECT_EQ(newer->Password("admin-pass"), SSH_AUTH_SUCCESS);
    }
  }
}

TEST(SSHServerTest, HostKeyIsMadeOnceAndKept) {
  SSHRunning r;
  const auto key = r.dir / "keys" / "ssh_host_ed25519_key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = host::ReadFile(key);
  ASSERT_TRUE(read && read->has_value());
  const std::string text = **read;
  EXPECT_THAT(text, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

  auto fingerprint = [&] {
    SSHClient client(r.server->Port(), "admin");
    ssh_key pub = nullptr;
    EXPECT_EQ(ssh_get_server_publickey(client.session(), &pub), SSH_OK);
    unsigned char* hash = nullptr;
    size_t len = 0;
    ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    std::string fp(reinterpret_cast<char*>(hash), len);
    ssh_clean_pubkey_hash(&hash);
    EXPECT_EQ(ssh_key_type(pub), SSH_KEYTYPE_ED25519);
    ssh_key_free(pub);
    return fp;
  };
  const std::string before = fingerprint();
  r.server->Stop();
  r.server->StartInBackground(nullptr);
  auto wait = [&] { testutil::Eventually([&] { return r.server->Port() != 0; }, 10s); };
  r.server->SetAddr("127.0.0.1:0");
  wait();
  EXPECT_EQ(fingerprint(), before);  // read again, the same key
  r.server->Stop();
  std::filesystem::remove(key);
  r.server->StartInBackground(nullptr);
  wait();
  EXPECT_NE(fingerprint(), before);  // a new key
}

TEST(SSHServerTest, PtyAndWindowSizes) {
  EXPECT_EQ(PtyRequestSize(80, 24), std::pair(80, 24));
  EXPECT_EQ(PtyRequestSize(20, 24), std::pair(120, 40));
  EXPECT_EQ(PtyRequestSize(80, 5), std::pair(120, 40));
  EXPECT_EQ(PtyRequestSize(0, 0), std::pair(120, 40));
  EXPECT_EQ(WindowChangeSize({80, 24}, 200, 50), std::pair(200, 50));
  EXPECT_EQ(WindowChangeSize({80, 24}, 15, 50), std::pair(80, 24));
  EXPECT_EQ(WindowChangeSize({80, 24}, 100, 5), std::pair(80, 24));
}

}  // namespace
}  // namespace quenzo::cli
