// The diagnostic commands of the shell in the real daemon: a ping across
// two sandboxes, Ctrl-C during a 30-probe ping to an address that never
// answers (the ping ends at once, its program is gone and the session goes
// on), traceroute, and a bandwidth test against the daemon's own server,
// also with a login.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_lab.h"
#include "testing/wait.h"
#include "tools/child_processes.h"

namespace quenzo::cli::labtest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ToolsShellLab : public CliLab {};

TEST_F(ToolsShellLab, PingAcrossSandboxesAndCtrlCEndsAPingAtOnce) {
  // 10.78.0.9 goes to the peer, which forwards nothing: no answer, ever.
  ASSERT_TRUE(router_->Exec({"ip", "route", "add", "10.78.0.0/24", "via", "10.77.0.2"}).Ok());
  auto session = Background(
      "expect Quenzo login: \n"
      "send admin\\r\\n\n"
      "expect Password: \n"
      "send " +
          std::string(kAdminPassword) +
          "\\r\\n\n"
          "expect ] > \n"
          "send ping 10.77.0.2 count=2\\r\\n\n"
          "expect packet loss\n"
          "expect ] > \n"
          "send ping 10.78.0.9 count=30\\r\\n\n"
          "wait-file /tmp/go-ctrl-c\n"
          "send \\x03\n"
          "expect ] > \n"
          "send /tool\\r\\n\n"
          "expect ] > \n"
          "send quit\\r\\n\n"
          "wait-close\n",
      {});
  std::vector<pid_t> ping;
  ASSERT_TRUE(testutil::Eventually(
      [&] { return (ping = tools::testing::Children(daemon_->Pid(), "ping", "10.78.0.9")).size() == 1; }, 30s))
      << session->Output();
  GoAhead("/tmp/go-ctrl-c");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(testutil::Eventually([&] { return tools::testing::Gone(ping[0]); }, 5s)) << "the ping outlived Ctrl-C";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "Ctrl-C stops it at once, not after 30 probes";
  const std::string out = Finish(*session);
  const std::string got = Received(lab::ExecResult{.exit = 0, .output = out});
  EXPECT_THAT(got, HasSubstr("2 packets transmitted, 2 received, 0% packet loss")) << Show(got);
  // What the killed ping had printed (it keeps its first lines in its
  // buffer until it flushes), or the notice.
  const auto interrupted = ::testing::AnyOf(HasSubstr("count=30\r\n^C\r\n\x1b[33mPing interrupted.\r\n\x1b[0m["),
                                            HasSubstr("^C\r\nPING 10.78.0.9"));
  EXPECT_THAT(got, interrupted) << Show(got);
  EXPECT_THAT(got, HasSubstr("Tools available: ping, traceroute, bandwidth-test")) << "the session goes on";
  EXPECT_THAT(out, HasSubstr("exit 0"));
}

TEST_F(ToolsShellLab, TracerouteAndBandwidthTest) {
  EXPECT_THAT(Run("traceroute 10.77.0.2"), HasSubstr(" 1  10.77.0.2 "));
  EXPECT_THAT(Run("/tool traceroute -n"), HasSubstr("Missing host target for traceroute"));
  // The daemon's own server listens on port 2000 by default.
  const std::string bw = Run("/tool bwtest 10.77.0.1 duration=2s protocol=tcp");
  EXPECT_THAT(bw, HasSubstr("Bandwidth test to 10.77.0.1 completed:")) << Show(bw);
  EXPECT_THAT(bw, HasSubstr("  Tx Avg   : ")) << Show(bw);
  EXPECT_THAT(bw, HasSubstr("  Jitter   : ")) << Show(bw);
  // The test is the API's current test, and in its history.
  auto history = core::json::Parse(Api("GET", "/api/tools/bwtest/history").body);
  ASSERT_TRUE(history && history->size() == 1) << Api("GET", "/api/tools/bwtest/history").body;
  EXPECT_EQ((*history)[0]["protocol"], "tcp");
}

// With anonymous tests off, the shell's bandwidth test passes the login it
// is given (user=, password=) and never shows the password.
TEST_F(ToolsShellLab, TheBandwidthTestTakesALogin) {
  ASSERT_EQ(Api("POST", "/api/tools/bwtest/server", R"({"enabled":true,"allow_anonymous":false})").status, 200);
  const std::string test = "/tool bwtest 10.77.0.1 duration=1s protocol=tcp direction=transmit";
  struct Case {
    std::string login;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "  Error    : Server rejected test: Authentication required"},
      {" user=admin password=not-the-password", "  Error    : Server rejected test: Authentication failed"},
      {" user=admin password=" + std::string(kAdminPassword), "  Tx Avg   : "},
  };
  for (const Case& c : cases) {
    const std::string out = Run(test + c.login);
    EXPECT_THAT(out, HasSubstr(c.want)) << c.login << "\n" << Show(out);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("not-the-password"))) << Show(out);
    EXPECT_THAT(out, ::testing::Not(HasSubstr(kAdminPassword))) << Show(out);
  }
}

}  // namespace
}  // namespace quenzo::cli::labtest
