// The SSH port of the real daemon, from OpenSSH's client in a peer sandbox.
#include "cli_lab.h"
#include "testing/wait.h"

namespace quenzo::cli::labtest {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class SSHLab : public CliLab {};

// The rows of a log table that carry `what`: other areas log their own
// successes and failures at start, so only the SSH lines are counted.
std::size_t Rows(const std::string& table, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = table.find(what); at != std::string::npos; at = table.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// A script tells a refused or failed command by the exit status.
TEST_F(SSHLab, ExecAnswersWithBareLineEndsAndItsStatus) {
  auto print = Ssh("admin", kAdminPassword, {"/interface print"});
  EXPECT_EQ(print.exit, 0) << print.Describe() << print.error;
  EXPECT_THAT(print.output, StartsWith("\x1b[36m\x1b[1m FLAGS  NAME "));
  EXPECT_THAT(print.output, HasSubstr(" v0 "));
  EXPECT_THAT(print.output, HasSubstr("10.77.0.1/24"));
  EXPECT_EQ(print.output.find('\r'), std::string::npos);

  auto quit = Ssh("admin", kAdminPassword, {"quit"});
  EXPECT_EQ(quit.exit, 0);
  EXPECT_EQ(quit.output, "\x1b[33mConnection closed. Goodbye!\n\x1b[0m");

  auto failing = Ssh("admin", kAdminPassword, {"/interface set nosuch mtu=1400"});
  EXPECT_EQ(failing.exit, 1);
  EXPECT_THAT(failing.output, StartsWith("\x1b[31mError setting MTU: link not found"));

  auto unknown = Ssh("admin", kAdminPassword, {"/no such command"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_THAT(unknown.output, StartsWith("\x1b[31mUnknown command or syntax error"));

  AddUser("viewer", "viewer-pass", "read");
  auto refused = Ssh("viewer", "viewer-pass", {"/interface set v0 mtu=1400"});
  EXPECT_EQ(refused.exit, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("Permission denied"));
  auto allowed = Ssh("viewer", "viewer-pass", {"/interface print"});
  EXPECT_EQ(allowed.exit, 0) << allowed.output;
}

TEST_F(SSHLab, SubsystemsAndForwardingAreRefused) {
  auto sftp = Ssh("admin", kAdminPassword, {"-s", "sftp"});
  EXPECT_EQ(sftp.exit, 255);
  EXPECT_THAT(sftp.error, HasSubstr("subsystem request failed"));

  // A direct-tcpip channel: libssh 0.10 can only refuse it with its default
  // reason, administratively prohibited (1), not "unknown channel type" (3).
  auto direct = peer_->Exec(
      [&] {
        auto argv = SshCommand("admin", {"-v", "-W", "127.0.0.1:8080"});
        return argv;
      }(),
      {.timeout = 60s,
       .merge_stderr = false,
       .env = {{"SSH_ASKPASS", kAskpass}, {"SSH_ASKPASS_REQUIRE", "force"}, {"QUENZO_LAB_PASSWORD", kAdminPassword}}});
  EXPECT_EQ(direct.exit, 255);
  EXPECT_THAT(direct.error, HasSubstr("open failed: administratively prohibited"));

  // A remote forward is a global request, answered false.
  auto remote = Ssh("admin", kAdminPassword, {"-R", "6000:127.0.0.1:22", "-o", "ExitOnForwardFailure=yes", "/system"});
  EXPECT_EQ(remote.exit, 255);
  EXPECT_THAT(remote.error, HasSubstr("remote port forwarding failed for listen port 6000"));
}

TEST_F(SSHLab, TwoChannelsOnOneConnection) {
  auto env = SshEnv(kAdminPassword);
  lab::Env env_map;
  for (const auto& kv : env) {
    env_map[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  // The master: one connection, one login.
  auto master = peer_->Exec(SshCommand("admin", {"-M", "-S", "/tmp/cm", "-o", "ControlPersist=yes", "-f", "-N"}),
                            {.timeout = 60s, .env = env_map});
  ASSERT_TRUE(master.Ok()) << master.Describe();
  auto mux = [&](std::vector<std::string> extra) {
    auto argv = SshCommand("admin", {"-S", "/tmp/cm"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  // A shell on one channel stays open at its prompt while exec requests
  // run on others.
  auto shell = Background(
      "expect ] > \n"
      "echo shell-open\n"
      "wait-file /tmp/go\n"
      "send /system\\r\n"
      "expect System commands\n"
      "send quit\\r\n"
      "wait-close\n",
      mux({"-tt"}), env);
  ASSERT_TRUE(shell->WaitForOutput("shell-open", 30s)) << shell->Output();
  auto exec = peer_->Exec(mux({"/system identity"}), {.timeout = 60s});
  EXPECT_EQ(exec.output, "  name: " + router_->HostName() + "\n") << exec.Describe();
  auto logins = peer_->Exec(mux({"/log print where=successful"}), {.timeout = 60s});
  EXPECT_EQ(Rows(logins.output, "SSH login successful for user"), 1u) << logins.output;
  GoAhead("/tmp/go");
  lab::ExecResult r{.exit = 0, .output = Finish(*shell)};
  EXPECT_THAT(Received(r), HasSubstr("System commands"));
  peer_->Exec(mux({"-O", "exit"}));
}

TEST_F(SSHLab, HostKeyMatchesTheFileAndIsMadeAgainWhenDeleted) {
  const std::string key_file = "/etc/norvane-router/ssh_host_ed25519_key";
  auto scan = [&] {
    auto r =
        peer_->Exec({"ssh-keyscan", "-p", std::to_string(kSSHPort), "-t", "ed25519", kRouter}, {.merge_stderr = false});
    // "[10.77.0.1]:2222 ssh-ed25519 AAAA..."
    auto at = r.output.find("ssh-ed25519 ");
    return at == std::string::npos ? std::string("<none>") : r.output.substr(at, r.output.find('\n', at) - at);
  };
  auto from_file = [&] {
    auto r = router_->Exec({"ssh-keygen", "-y", "-f", key_file}, {.merge_stderr = false});
    EXPECT_TRUE(r.Ok()) << r.Describe() << r.error;
    std::string k = r.output.substr(0, r.output.find('\n'));
    // ssh-keygen appends the (empty) comment after a blank.
    while (!k.empty() && k.back() == ' ') {
      k.pop_back();
    }
    return k;
  };
  const std::string first = scan();
  EXPECT_EQ(first, from_file());
  auto mode = router_->Exec({"stat", "-c", "%a", key_file});
  EXPECT_EQ(mode.output, "600\n");
  auto head = router_->Exec({"head", "-1", key_file});
  EXPECT_EQ(head.output, "-----BEGIN OPENSSH PRIVATE KEY-----\n");

  ASSERT_TRUE(router_->RemoveFile(key_file));
  ASSERT_EQ(Api("POST", "/api/system/services/ssh", R"({"port":2222,"disabled":false})").status, 200);
  // The restart rewrites the key file.
  testutil::Eventually([&] { return router_->FileExists(key_file); }, 20s);
  ASSERT_TRUE(router_->WaitForPort(kSSHPort));
  const std::string second = scan();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, from_file());
}

TEST_F(SSHLab, ThreeWrongPasswordsCloseAndAreLogged) {
  auto r = Ssh("admin", "wrong-pass", {"-o", "NumberOfPasswordPrompts=5", "/system"});
  EXPECT_EQ(r.exit, 255);
  EXPECT_THAT(r.error, ContainsRegex("closed|disconnect|Permission denied"));
  auto log = Run("/log print where=failed");
  EXPECT_EQ(Rows(log, "SSH login failed for user"), 3u) << log;
  EXPECT_THAT(log, HasSubstr("SSH login failed for user 'admin' from 10.77.0.2:"));
  EXPECT_THAT(log, HasSubstr(": invalid username or password"));
  EXPECT_THAT(log, HasSubstr("auth,warning"));
  auto ok = Run("/log print where=successful");
  EXPECT_THAT(ok, HasSubstr("SSH login successful for user 'admin' from 10.77.0.2:"));
  EXPECT_THAT(ok, HasSubstr("(role: full)"));
}

TEST_F(SSHLab, InteractiveShellThroughAPty) {
  const std::string script =
      "expect ] > \n"
      "send /interface print\\r\n"
      "expect 10.77.0.1/24\n"
      "expect ] > \n"
      "send /ip\\t\\t\n"
      "expect /ip\n"
      "send \\x15\n"
      "send /int\\t\n"
      "expect /interface \n"
      "send \\t\\t\n"
      "expect vlan\n"
      "send \\x15\\e[A\\e[A\\r\n"
      "expect 10.77.0.1/24\n"
      "expect ] > \n"
      "send /systm\\e[De\\r\n"
      "expect System commands\n"
      "send password\\r\n"
      "expect Current password: \n"
      "send " +
      std::string(kAdminPassword) +
      "\\r\n"
      "expect New password: \n"
      "send abc\\r\n"
      "expect Password must be at least 4 characters\n"
      "send quit\\r\n"
      "expect Goodbye\n"
      "wait-close\n";
  auto r = Pty(
      script, [&] { return SshCommand("admin", {"-tt"}); }(), SshEnv(kAdminPassword));
  ASSERT_TRUE(r.Ok()) << r.output << "\n" << Show(Received(r));
  EXPECT_THAT(Received(r), Not(HasSubstr(kAdminPassword)));
}

TEST_F(SSHLab, ShellEndsWhenTheAccountIsDisabled) {
  ASSERT_EQ(Api("POST", "/api/users", R"({"username":"ops","password":"ops-pass-1","role":"full"})").status, 201);
  auto shell = Background(
      "expect ] > \n"
      "echo logged-in\n"
      "wait-file /tmp/go\n"
      "send /system\\r\n"
      "wait-close\n",
      [&] { return SshCommand("ops", {"-tt"}); }(), SshEnv("ops-pass-1"));
  ASSERT_TRUE(shell->WaitForOutput("logged-in", 30s)) << shell->Output();
  ASSERT_EQ(Api("PUT", "/api/users/ops", R"({"role":"full","comment":"","disabled":true})").status, 200);
  GoAhead("/tmp/go");
  lab::ExecResult r{.exit = 0, .output = Finish(*shell)};
  EXPECT_THAT(Received(r), HasSubstr("Session ended: user account is disabled"));
  EXPECT_THAT(Received(r), Not(HasSubstr("System commands")));
}

// The address's bound (8 logins in progress) filled by connections held
// before their handshake: a further login from the address gets in, and the
// oldest held one is sent the reason in a disconnect message (readable, as
// no keys are agreed yet) and closed, at once rather than at the 60 s login
// limit. (The limit below only tells the two apart on a loaded machine; how
// fast logins end is measured by the shell benchmark.)
TEST_F(SSHLab, ALoginDisplacedByTheAddressBoundIsToldWhyAtOnce) {
  constexpr int kBound = 8;
  std::vector<std::unique_ptr<lab::Process>> held;
  for (int i = 0; i < kBound; ++i) {
    held.push_back(
        Background("timeout 60\n"
                   "expect SSH-2.0-\n"
                   "echo held\n"
                   "expect try again\n"
                   "echo displaced\n"
                   "wait-close\n",
                   {}, {}, kSSHPort));
    // One at a time, so that the first is the oldest.
    ASSERT_TRUE(held.back()->WaitForOutput("held", 30s)) << held.back()->Output();
  }
  const auto start = std::chrono::steady_clock::now();
  auto further = Ssh("admin", kAdminPassword, {"quit"});
  EXPECT_EQ(further.exit, 0) << further.Describe() << further.error;
  EXPECT_THAT(further.output, HasSubstr("Goodbye"));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max<std::chrono::steady_clock::duration>(30s - (std::chrono::steady_clock::now() - start), 0s));
  EXPECT_TRUE(held.front()->WaitForOutput("displaced", left)) << held.front()->Output();
  lab::ExecResult oldest{.exit = 0, .output = Finish(*held.front())};
  EXPECT_THAT(Received(oldest), HasSubstr("Login closed: too many logins in progress from your address; try again"));
  // The others still hold their places.
  for (int i = 1; i < kBound; ++i) {
    EXPECT_THAT(held[i]->Stdout(), Not(HasSubstr("displaced"))) << i;
  }
}

// 24 ssh logins from one address at once, three times its bound: each gets
// in (and runs its command) or is closed well before the 60 s login limit,
// and a closed one's ssh prints the reason, so that a script knows to try
// again.
TEST_F(SSHLab, ConcurrentLoginsFromOneAddressGetInOrAreToldWhy) {
  constexpr int kLogins = 24;
  std::string ssh;
  for (const auto& a : SshCommand("admin")) {
    ssh += a + " ";
  }
  // Each login: its output in out.N, its exit status and time (ms) in rc.N.
  const std::string script =
      "cd \"$(mktemp -d)\"; for i in $(seq " + std::to_string(kLogins) + "); do ( s=$(date +%s%N); " + ssh +
      "quit </dev/null >out.$i 2>&1; echo \"$? $(( ($(date +%s%N) - s) / 1000000 ))\" >rc.$i ) & "
      "done; wait; for i in $(seq " +
      std::to_string(kLogins) + "); do echo \"== $(cat rc.$i)\"; cat out.$i; done";
  lab::Env env;
  for (const auto& kv : SshEnv(kAdminPassword)) {
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  auto r = peer_->Exec({"bash", "-c", script}, {.timeout = 120s, .env = env});
  ASSERT_TRUE(r.Ok()) << r.Describe();
  int in = 0;
  int told = 0;
  std::size_t at = 0;
  for (int i = 0; i < kLogins; ++i) {
    at = r.output.find("== ", at);
    ASSERT_NE(at, std::string::npos) << r.output;
    const auto next = r.output.find("== ", at + 3);
    const std::string one = r.output.substr(at, next == std::string::npos ? std::string::npos : next - at);
    int status = -1;
    long ms = -1;
    ASSERT_EQ(std::sscanf(one.c_str(), "== %d %ld", &status, &ms), 2) << one;
    EXPECT_LT(ms, 30000) << one;
    if (status == 0 && one.find("Goodbye") != std::string::npos) {
      ++in;
    } else {
      EXPECT_THAT(one, HasSubstr("Login closed: too many logins in progress from your address; try again")) << one;
      ++told;
    }
    at = next;
  }
  EXPECT_EQ(in + told, kLogins);
  // The last 8 accepted are never displaced.
  EXPECT_GE(in, 8) << r.output;
}

}  // namespace
}  // namespace quenzo::cli::labtest
