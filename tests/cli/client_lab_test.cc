// quenzo-cli from a peer sandbox against the real daemon.
#include "cli_lab.h"

namespace quenzo::cli::labtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ClientLab : public CliLab {
 protected:
  std::string Addr() const { return std::string(kRouter) + ":" + std::to_string(kTelnetPort); }
};

TEST_F(ClientLab, OneShotPrintsTheSessionAndExitsZero) {
  // Into a pipe: plain lines, no colours and no carriage returns.
  auto r = Client({"-addr", Addr(), "-u", "admin", "-p", kAdminPassword, "-c", "/interface print"});
  EXPECT_EQ(r.exit, 0) << r.Describe() << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_THAT(r.output, StartsWith(" \n\n"));
  EXPECT_THAT(r.output, HasSubstr("] > /interface print\n FLAGS  NAME "));
  EXPECT_THAT(r.output, HasSubstr("10.77.0.1/24"));
  EXPECT_THAT(r.output, EndsWith("] > quit\nConnection closed. Goodbye!\n"));
  EXPECT_EQ(r.output.find('\r'), std::string::npos);
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.output.find('\xFF'), std::string::npos);
  EXPECT_EQ(r.output.find('"'), std::string::npos);  // nothing of the negotiation
}

TEST_F(ClientLab, OneShotOnATerminalKeepsTheColours) {
  const std::string script = "expect Goodbye\nwait-close\n";
  auto r = Pty(script, {ClientBinary(), "-addr", Addr(), "-u", "admin", "-p", kAdminPassword, "-c", "/ip"});
  ASSERT_TRUE(r.Ok()) << r.output;
  EXPECT_THAT(Received(r), HasSubstr("\x1b[33mIP subsystem. Available: address, route, dhcp-client, dhcp-server, "
                                     "dns, firewall, service"));
}

TEST_F(ClientLab, WrongPasswordExitsOneAndSendsNoCommand) {
  router_->ClearSystemctlCalls();
  auto r = Client({"-addr", Addr(), "-u", "admin", "-p", "not-the-password", "-c", "/system reboot"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.error, "Login failed: invalid username or password\n");
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(router_->SystemctlCalls(), Not(::testing::Contains("systemctl reboot")));
}

TEST_F(ClientLab, DaemonDownGivesTheTwoLines) {
  StopDaemon();
  for (const std::string& addr : {Addr(), std::string(kRouter) + ":2323"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Client({"-addr", addr, "-c", "/system"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.error, "\x1b[31mError: Could not connect to Quenzo CLI service on " + addr +
                           "\x1b[0m\nEnsure norvane-router service is active and listening on port 8282.\n");
  }
}

TEST_F(ClientLab, BadOptionExitsTwo) {
  auto r = Client({"-adr", Addr()});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.error, HasSubstr("flag provided but not defined: -adr"));
}

TEST_F(ClientLab, InteractiveThroughAPty) {
  // Ctrl-C reaches the daemon as a byte (its editor abandons the line);
  // SIGTERM restores the terminal and ends the client with status 0. The
  // password given with -p is not in the process's command line.
  const std::string script =
      "expect Quenzo login: \n"
      "cmdline\n"
      "termios-check\n"
      "send admin\\r\n"
      "expect Password: \n"
      "send " +
      std::string(kAdminPassword) +
      "\\r\n"
      "expect ] > \n"
      "send /interface pr\\x03\n"
      "expect ^C\n"
      "expect ] > \n"
      "send /system\\r\n"
      "expect System commands\n"
      "signal TERM\n"
      "wait-close\n"
      "termios-check\n";
  auto r = Pty(script, {ClientBinary(), "-addr", Addr(), "-u", "admin", "-p", "secret-in-argv"});
  ASSERT_TRUE(r.Ok()) << r.output;
  EXPECT_THAT(r.output, HasSubstr("cmdline: " + ClientBinary() + " -addr " + Addr() + " -u admin -p "));
  EXPECT_THAT(r.output, Not(HasSubstr("secret-in-argv")));
  // Raw while running, as before once ended; the status comes last.
  EXPECT_THAT(r.output, HasSubstr("\ntermios changed\ntermios same\nexit 0\n"));
  EXPECT_EQ(Received(r).find('\xFF'), std::string::npos);
}

TEST_F(ClientLab, InteractiveWithStdinFromAPipe) {
  // No terminal, no raw mode; the client sends its input, waits for the
  // daemon's answers and ends when the daemon, having read the end of its
  // input, closes.
  const auto start = std::chrono::steady_clock::now();
  auto r =
      Client({"-addr", Addr()}, "admin\n" + std::string(kAdminPassword) + "\n/ip route table\n/ip service print\n");
  EXPECT_EQ(r.exit, 0) << r.Describe() << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.error, "");
  EXPECT_THAT(r.output, HasSubstr("] > /ip route table\n #  NAME "));
  EXPECT_THAT(r.output, HasSubstr(" main "));
  EXPECT_THAT(r.output, HasSubstr("] > /ip service print\n NAME     PORT "));
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
}

// Lines from a pipe with -u and -p: the client logs in first and the lines
// run as commands, not as a user name at the login prompt; one of the two
// alone is refused before anything is typed.
TEST_F(ClientLab, PipedLinesLogInWithTheOptions) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Client({"-addr", Addr(), "-u", "admin", "-p", kAdminPassword}, "/ip address print\n/system identity\n");
  EXPECT_EQ(r.exit, 0) << r.Describe() << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.error, "");
  EXPECT_THAT(r.output, HasSubstr("] > /ip address print\n"));
  EXPECT_THAT(r.output, HasSubstr("10.77.0.1/24"));
  EXPECT_THAT(r.output, HasSubstr("] > /system identity\n  name: "));
  EXPECT_THAT(r.output, Not(HasSubstr("Login failed")));
  EXPECT_THAT(r.output, Not(HasSubstr("login:")));

  auto half = Client({"-addr", Addr(), "-u", "admin"}, "/ip address print\n");
  EXPECT_EQ(half.exit, 2) << half.Describe();
  EXPECT_EQ(half.error, "Error: -u and -p log in together: give both, or neither and put the login in the input\n");
  EXPECT_EQ(half.output, "");

  auto wrong = Client({"-addr", Addr(), "-u", "admin", "-p", "not-the-password"}, "/ip address print\n");
  EXPECT_EQ(wrong.exit, 1) << wrong.Describe();
  EXPECT_EQ(wrong.error, "Login failed: invalid username or password\n");
  EXPECT_EQ(wrong.output, "");
}

}  // namespace
}  // namespace quenzo::cli::labtest
