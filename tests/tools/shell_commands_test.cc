// The shell's ping and traceroute over a recording runner: usage and
// missing-target lines, the count's bounds, the program's output handed back
// (made printable), the tracepath fallback and the failure block; every user
// may run them.
#include "tools/shell_commands.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "tools/manager.h"

namespace quenzo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using cli::testing::kAdmin;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// Every user may run the tools: a line names the viewer unless it says.
struct Menus : cli::testing::Shell<Menus> {
  host::FakeRunner fake;
  Manager manager{fake};

  Menus() {
    typed_by = kViewer;
    AddShellCommands(exec, manager);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(ToolsShellTest, RefusalsRunNothing) {
  Menus m;
  const std::vector<LineCase> cases = {
      {"ping", kViewer, "\x1b[31mUsage: ping <host> [count=4]\n\x1b[0m"},
      {"ping count=3", kViewer, "\x1b[31mMissing host target for ping\n\x1b[0m"},
      {"ping -f", kViewer, "\x1b[31mMissing host target for ping\n\x1b[0m"},
      {"/tool ping --help", kViewer, "\x1b[31mMissing host target for ping\n\x1b[0m"},
      {"ping a;b", kViewer, "\x1b[31mInvalid host target for ping: invalid target host format\x1b[0m\n"},
      {"traceroute", kViewer, "\x1b[31mUsage: traceroute <host>\n\x1b[0m"},
      {"traceroute -I", kViewer, "\x1b[31mMissing host target for traceroute\n\x1b[0m"},
      {"/tool", kViewer, "\x1b[33mTools available: ping, traceroute\n\x1b[0m"},
      {"/tool Foo", kViewer, "\x1b[31mUnknown tool: foo\n\x1b[0m"},
  };
  cli::testing::ExpectLinesInTurn(m, cases);
  EXPECT_THAT(m.fake.CallLines(), IsEmpty());
}

// The shell's runs count in the same bound as the API's, per session: a
// session whose runs are all taken is told so and runs nothing, while
// another session's ping runs.
TEST(ToolsShellTest, ASessionBeyondItsBoundRunsNothing) {
  Menus m;
  const cli::Actor viewer{"viewer", "read", "tok-viewer", ""};
  const cli::Actor admin{"admin", "full", "tok-admin", ""};
  std::vector<RunLimit::Slot> taken;
  for (std::size_t i = 0; i < m.manager.Runs().options().per_session; ++i) {
    auto slot = m.manager.Runs().Acquire(viewer.token);
    ASSERT_TRUE(slot.has_value());
    taken.push_back(std::move(*slot));
  }
  const std::string refusal =
      "\x1b[31mError: too many diagnostics running for this session; wait for one to end (at most 4 at "
      "once)\x1b[0m\n";
  EXPECT_EQ(m.Run("ping 10.0.0.2", viewer), refusal);
  EXPECT_EQ(m.Run("traceroute 10.0.0.2", viewer), refusal);
  EXPECT_THAT(m.fake.CallLines(), IsEmpty());
  m.fake.Expect("ping").Returns("1 packets transmitted, 1 received\n");
  EXPECT_EQ(m.Run("ping 10.0.0.2 count=1", admin), "1 packets transmitted, 1 received\n");
  taken.clear();
  EXPECT_EQ(m.manager.Runs().Running(), 0U);
}

TEST(ToolsShellTest, PingHandsBackWhatThePingPrinted) {
  Menus m;
  m.fake.Expect("ping").Returns("PING 10.0.0.2 (10.0.0.2) 56(84) bytes of data.\n\x1b]0;owned\a\n", 1);
  EXPECT_EQ(m.Run("ping 10.0.0.2 count=1000"), "PING 10.0.0.2 (10.0.0.2) 56(84) bytes of data.\n\\x1b]0;owned\\a\n")
      << "a failing ping's output is the answer, made printable";
  m.Run("/tool ping 10.0.0.2 count=0");
  m.Run("ping 10.0.0.2 count=abc", kAdmin);
  m.Run("ping 2001:db8::2 count=2");
  EXPECT_THAT(m.fake.CallLines(), ElementsAre("ping -c 30 -- 10.0.0.2", "ping -c 4 -- 10.0.0.2",
                                              "ping -c 4 -- 10.0.0.2", "ping -c 2 -- 2001:db8::2"));
  for (const host::Command& c : m.fake.Calls()) {
    EXPECT_GT(c.timeout.count(), 0);
  }
  // Ended by Ctrl-C before it printed anything: a notice, not a failure.
  m.fake.Expect("ping").Returns(host::CommandResult{.cancelled = true}).Once();
  EXPECT_EQ(m.Run("ping 10.0.0.2"), "\x1b[33mPing interrupted.\n\x1b[0m");
  m.fake.Expect("ping").Fails(core::Error("exec: \"ping\": executable file not found in $PATH"));
  EXPECT_EQ(Plain(m.Run("ping 10.0.0.2")),
            "Ping execution failed: exec: \"ping\": executable file not found in $PATH\n");
}

TEST(ToolsShellTest, TracerouteThenTracepath) {
  Menus m;
  m.fake.Expect("traceroute").Returns("traceroute to 10.0.0.2\n 1  10.0.0.2  0.1 ms\n");
  EXPECT_EQ(m.Run("traceroute 10.0.0.2"), "traceroute to 10.0.0.2\n 1  10.0.0.2  0.1 ms\n");
  m.fake.Expect("traceroute").Fails(core::Error("exec: \"traceroute\": executable file not found in $PATH"));
  m.fake.Expect("tracepath").Returns(" 1:  10.0.0.2  0.1ms reached\n");
  EXPECT_EQ(m.Run("/tool traceroute 10.0.0.2"), " 1:  10.0.0.2  0.1ms reached\n");
  m.fake.Expect("traceroute").Returns("traceroute: unknown host\n", 2);
  m.fake.Expect("tracepath").Returns("no reply\n", 1);
  EXPECT_EQ(m.Run("traceroute nowhere.lab"),
            "\x1b[31mTraceroute failed: exit status 2\ntraceroute: unknown host\n\x1b[0m\n");
  EXPECT_THAT(m.fake.CallLines(), ElementsAre("traceroute -n -m 15 -- 10.0.0.2", "traceroute -n -m 15 -- 10.0.0.2",
                                              "tracepath -n -- 10.0.0.2", "traceroute -n -m 15 -- nowhere.lab",
                                              "tracepath -n -- nowhere.lab"));
  cli::testing::ExpectEveryOfferAccepted(m.exec, kViewer);
  cli::testing::ExpectUnknownParametersRefused(m.exec, kViewer);
  cli::testing::ExpectEveryAcceptedOffered(m.exec, kViewer);
}

// Where the host is to be typed, Tab completes no parameter in its place
// (a second Tab lists them); after the host, and on a key begun, it does.
TEST(ToolsShellTest, TabLeavesTheHostToBeTyped) {
  Menus m;
  const std::vector<cli::testing::TabCase> cases = {
      {"ping ", "ping ", "\n  count=\n"},
      {"/tool ping ", "/tool ping ", "\n  count=\n"},
      {"ping 10.0.0.2 ", "ping 10.0.0.2 count=", ""},
      {"ping c", "ping count=", ""},
      {"/tool ping 10.0.0.2 co", "/tool ping 10.0.0.2 count=", ""},
      {"traceroute ", "traceroute ", ""},
  };
  cli::testing::ExpectTabs(m.exec, cases);
  EXPECT_THAT(m.fake.CallLines(), IsEmpty());
}

}  // namespace
}  // namespace quenzo::tools
