// The shell's bandwidth test: its usage line, what the request carries
// (direction words, protocol, the duration's whole seconds), how long the
// shell waits, the refusal while a test runs, and the lines it prints; with
// the /tool menu listing it after the tools' own rows.
#include "bwtest/shell_commands.h"

#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bwtest/manager.h"
#include "bwtest/server.h"
#include "cli/args.h"
#include "host/net_socket.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/manager.h"
#include "tools/shell_commands.h"

namespace quenzo::bwtest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using cli::testing::kViewer;
using cli::testing::Plain;

// The bandwidth test's rows beside the tools' own, as the /tool menu has
// them; every user may run them.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir;
  Manager manager{dir.path() / "bwtest.json"};
  tools::Manager tools;
  cli::testing::FakeClock clock;  // the shell's waits pass at once

  Menus() {
    typed_by = kViewer;
    tools::AddShellCommands(exec, tools);
    AddShellCommands(exec, manager, clock, &tools.Runs());
  }
  ~Menus() { manager.Stop(); }
  // Waits until the test that the last line started has ended.
  TestStatus Ended() {
    testutil::Eventually([&] { return !manager.GetTestStatus().running; });
    return manager.GetTestStatus();
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(BwTestShellTest, RequestWaitAndAnswer) {
  Menus m;
  EXPECT_EQ(m.Run("/tool"), "\x1b[33mTools available: ping, traceroute, bandwidth-test\n\x1b[0m");
  EXPECT_THAT(Plain(m.Run("/tool bandwidth-test")), StartsWith("Usage: /tool bandwidth-test <target-ip> "));
  cli::testing::ExpectEveryOfferAccepted(m.exec, kViewer);
  cli::testing::ExpectUnknownParametersRefused(m.exec, kViewer);
  cli::testing::ExpectEveryAcceptedOffered(m.exec, kViewer);

  struct Case {
    std::string line;
    std::string direction, protocol;
    int duration;
    std::chrono::milliseconds wait;
  };
  constexpr int kMaxSeconds = std::numeric_limits<int>::max();
  // The shell's tests go to the client's default port, where nothing of
  // this test listens: each ends at once with its connection error.
  const std::vector<Case> cases = {
      {"/tool bandwidth-test 127.0.0.1", "both", "udp", 5, 5500ms},
      {"/tool bwtest 127.0.0.1 duration=500ms direction=transmit", "tx", "udp", 5, 5500ms},
      {"/tool bwtest 127.0.0.1 duration=2.9s direction=receive protocol=tcp", "rx", "tcp", 2, 3400ms},
      {"/tool bwtest 127.0.0.1 direction=sideways duration=1m30s", "both", "udp", 90, 90500ms},
      // Longer than the request's seconds can hold: the longest they can,
      // and the shell waits for what the test runs.
      {"/tool bwtest 127.0.0.1 duration=3000000000s", "both", "udp", kMaxSeconds,
       std::chrono::seconds(kMaxSeconds) + 500ms},
      {"/tool bwtest 127.0.0.1 duration=2500000h", "both", "udp", kMaxSeconds,
       std::chrono::seconds(kMaxSeconds) + 500ms},
  };
  for (const Case& c : cases) {
    const std::size_t sleeps = m.clock.Sleeps().size();
    const std::string out = m.Run(c.line);
    TestStatus st = m.Ended();
    EXPECT_EQ(st.direction, c.direction) << c.line;
    EXPECT_EQ(st.protocol, c.protocol) << c.line;
    EXPECT_EQ(st.duration, c.duration) << c.line;
    EXPECT_EQ(st.port, 2000) << "the client's default port";
    ASSERT_GT(m.clock.Sleeps().size(), sleeps);
    EXPECT_EQ(m.clock.Sleeps()[sleeps], c.wait) << c.line;
    EXPECT_THAT(Plain(out), StartsWith("Bandwidth test to 127.0.0.1 completed:\n")) << out;
  }
}

// A server slow to answer (a busy router) holds the test past its span: the
// shell reports the test once it has ended, not while it runs. It listens on
// an address of its own in 127/8, so the other tests' connections to
// 127.0.0.1 are still refused while it runs beside them.
TEST(BwTestShellTest, TheReportWaitsForTheTestsEnd) {
  Menus m;
  auto listener = host::ListenTCP(*host::SocketAddress::FromLiteral("127.0.0.77", 2000));
  if (!listener) {
    GTEST_SKIP() << "the shell's default port is taken here: " << listener.error().Message();
  }
  std::jthread slow_server([&] {
    auto conn = host::Accept(*listener);
    if (!conn) {
      return;
    }
    std::array<char, 512> request;
    (void)conn->Read(request);
    // It answers nothing for a while, then hangs up.
    std::this_thread::sleep_for(500ms);
  });
  const std::string out = Plain(m.Run("/tool bwtest 127.0.0.77 duration=1s protocol=tcp"));
  const TestStatus st = m.manager.GetTestStatus();
  EXPECT_FALSE(st.running) << out;
  EXPECT_FALSE(st.error.empty());
  EXPECT_THAT(out, StartsWith("Bandwidth test to 127.0.0.77 completed:\n  Error    : ")) << out;
}

// The shell waits for a test's span on its clock, but a test that ends
// before it is reported at once: here the clock never moves, so only the
// test's end can answer the line. A refused connection ends the first at
// once; the second runs until its server stops (is disabled) under it, and
// says that the server ended it and when.
TEST(BwTestShellTest, ATestThatEndsBeforeItsSpanIsReportedAtOnce) {
  testutil::TempDir dir;
  Manager manager{dir.path() / "bwtest.json"};
  cli::testing::FakeClock clock(false);
  cli::Executor exec;
  AddShellCommands(exec, manager, clock, nullptr);
  // On the shell's port, at an address of its own in 127/8; nothing
  // listens at the other.
  Server peer(ServerConfig{.enabled = true, .port = 2000, .listen_addr = "127.0.0.79", .allow_anonymous = true});
  if (auto started = peer.Start(); !started) {
    GTEST_SKIP() << "the shell's default port is taken here: " << started.error().Message();
  }
  struct Case {
    std::string line;
    bool stop_server;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/tool bwtest 127.0.0.80 duration=1h", false, "Bandwidth test to 127.0.0.80 completed:\n  Error    : "},
      {"/tool bwtest 127.0.0.79 duration=1h protocol=tcp direction=transmit", true,
       "Bandwidth test to 127.0.0.79 ended early:\n"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> answered{false};
    std::string out;
    std::jthread shell([&] {
      out = Plain(exec.Execute(c.line, kViewer).text);
      answered = true;
    });
    if (c.stop_server) {
      EXPECT_TRUE(testutil::Eventually([&] { return peer.Status().active_sessions == 1; }, 10s));
      peer.Stop();
    }
    const bool at_once = testutil::Eventually([&] { return answered.load(); }, 10s);
    if (!at_once) {
      clock.Advance(std::chrono::hours(2));  // lets the shell go, so that the test can fail
    }
    shell.join();
    EXPECT_TRUE(at_once) << c.line << " waited for its span";
    EXPECT_THAT(out, StartsWith(c.want)) << out;
    if (c.stop_server) {
      EXPECT_THAT(out, ::testing::ContainsRegex("Note     : .*the server ended the test after [0-9.]+ s\n")) << out;
    }
  }
}

TEST(BwTestShellTest, RefusedWhileATestRuns) {
  Menus m;
  Server peer(ServerConfig{.enabled = true, .listen_addr = "127.0.0.1", .allow_anonymous = true});
  ASSERT_TRUE(peer.Start().has_value());
  // A test from elsewhere (the API) is running: the shell's is refused.
  ASSERT_TRUE(m.manager.StartTest(SessionRequest{.target = "127.0.0.1", .port = peer.BoundPort(), .duration = 0}));
  EXPECT_EQ(m.Run("/tool bwtest 10.0.0.9"),
            "\x1b[31mFailed to initiate bandwidth test: a bandwidth test is already in progress\x1b[0m\n");
  m.manager.StopTest();
  EXPECT_FALSE(m.Ended().running);
}

// A test of the shell holds a place among the diagnostics running at once,
// as the shell's ping does and the API's test does: beyond the session's
// bound or the router's, it is refused and starts nothing. A target that is
// no host is refused too.
TEST(BwTestShellTest, RefusalsStartNothing) {
  const cli::Actor viewer{"viewer", "read", "tok-viewer", ""};
  const std::string session_full =
      "\x1b[31mError: too many diagnostics running for this session; wait for one to end (at most 4 at "
      "once)\x1b[0m\n";
  const std::string router_full =
      "\x1b[31mError: too many diagnostics running on the router; try again when one has ended (at most 32 at "
      "once)\x1b[0m\n";
  struct Case {
    std::string name;
    std::size_t own;     // places the typing session holds already
    std::size_t others;  // places other sessions hold
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the session's places taken", 4, 0, "/tool bwtest 127.0.0.1", session_full},
      {"the router's places taken", 0, 32, "/tool bwtest 127.0.0.1", router_full},
      {"the router's places taken: ping too", 0, 32, "ping 127.0.0.1", router_full},
      {"an option for a target", 0, 0, "/tool bwtest -oProxyCommand",
       "\x1b[31mFailed to initiate bandwidth test: invalid target \"-oProxyCommand\": must be a host name or an IP "
       "address\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Menus m;
    std::vector<tools::RunLimit::Slot> taken;
    for (std::size_t i = 0; i < c.own + c.others; ++i) {
      auto slot = m.tools.Runs().Acquire(i < c.own ? viewer.token : "tok-other-" + std::to_string(i));
      ASSERT_TRUE(slot.has_value());
      taken.push_back(std::move(*slot));
    }
    EXPECT_EQ(m.Run(c.line, viewer), c.want);
    EXPECT_EQ(m.manager.GetTestStatus().session_id, "") << "no test was started";
    taken.clear();
    EXPECT_EQ(m.tools.Runs().Running(), 0U);
  }
}

// A test of the shell keeps its place while it runs, and gives it back at
// its end.
TEST(BwTestShellTest, ATestHoldsItsPlaceWhileItRuns) {
  Menus m;
  Server peer(ServerConfig{.enabled = true, .port = 2000, .listen_addr = "127.0.0.78", .allow_anonymous = true});
  if (auto started = peer.Start(); !started) {
    GTEST_SKIP() << "the shell's default port is taken here: " << started.error().Message();
  }
  const cli::Actor viewer{"viewer", "read", "tok-viewer", ""};
  std::jthread shell([&] { m.Run("/tool bwtest 127.0.0.78 protocol=tcp duration=1h", viewer); });
  ASSERT_TRUE(testutil::Eventually([&] { return m.manager.GetTestStatus().running; }, 10s));
  EXPECT_EQ(m.tools.Runs().Running(), 1U);
  m.manager.StopTest();
  shell.join();
  EXPECT_TRUE(testutil::Eventually([&] { return m.tools.Runs().Running() == 0; }, 10s));
}

TEST(ShellDuration, ReadsTypedSpans) {
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::int64_t kS = 1000 * kMs;
  struct Case {
    std::string text;
    std::optional<std::int64_t> ns;
  };
  const std::vector<Case> cases = {
      {"5s", 5 * kS},       {"1500ms", 1500 * kMs}, {"1m30s", 90 * kS},         {"2.9s", 2900 * kMs},
      {"1h", 3600 * kS},    {"1.5\xC2\xB5s", 1500}, {"10us", 10'000},           {"-1m", -60 * kS},
      {".5s", 500 * kMs},   {"5", std::nullopt},    {"", std::nullopt},         {"s", std::nullopt},
      {"5x", std::nullopt}, {"5 s", std::nullopt},  {"9999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::ParseDuration(c.text), c.ns) << c.text;
  }
}

}  // namespace
}  // namespace quenzo::bwtest
