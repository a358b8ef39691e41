// Waiting for a file's state and a process's end: the wait ends when the
// thing happens, long before its deadline, whichever way the file comes
// (written in place, renamed into place, a socket bound and listening);
// it ends at the deadline when nothing happens, and at once on a stop.
#include "host/waits.h"

#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/process_control.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "host/unix_socket.h"
#include "testing/temp_dir.h"
#include "testing/unix_listener.h"
#include "testing/wait.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far beyond any delay of a busy machine: a wait that lasted half of it
// waited for the deadline, not for the event.
constexpr auto kLong = 30s;

bool Exists(const fs::path& p) { return fs::exists(p); }

TEST(WaitForFileTest, EndsWhenTheFileComesNotAtTheDeadline) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> ready;
    FileWait how;
  };
  std::unique_ptr<testutil::UnixListener> listener;
  const Case cases[] = {
      {"renamed into place", [](const fs::path& p) { ASSERT_TRUE(WriteFileAtomic(p, "42\n", 0644)); }, Exists, {}},
      {"written in place",
       [](const fs::path& p) {
         std::ofstream out(p);
         out << "42\n";
       },
       [](const fs::path& p) {
         auto text = ReadFile(p);
         return text && *text == std::optional<std::string>("42\n");
       },
       {}},
      {"a socket that listens",
       [&](const fs::path& p) { listener = std::make_unique<testutil::UnixListener>(p); },
       [](const fs::path& p) { return UnixSocketListens(p); },
       {.recheck = 50ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir("waits");
    const fs::path file = dir.path() / "thing";
    const auto start = Clock::now();
    std::jthread maker([&] { c.make(file); });
    EXPECT_TRUE(WaitForFile(
        file, [&] { return c.ready(file); }, start + kLong, {}, c.how));
    EXPECT_LT(Clock::now() - start, kLong / 2);
    maker.join();
    listener.reset();
  }
}

TEST(WaitForFileTest, EndsAtTheDeadlineOrOnAStop) {
  testutil::TempDir dir("waits");
  const fs::path file = dir.path() / "never";
  const auto start = Clock::now();
  EXPECT_FALSE(WaitForFile(
      file, [&] { return Exists(file); }, start + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);

  // An event of another name in the folder does not end the wait.
  std::stop_source stop;
  std::jthread other([&] {
    ASSERT_TRUE(WriteFileAtomic(dir.path() / "other", "x", 0644));
    stop.request_stop();
  });
  const auto stopped = Clock::now();
  EXPECT_FALSE(WaitForFile(
      file, [&] { return Exists(file); }, stopped + kLong, stop.get_token()));
  EXPECT_LT(Clock::now() - stopped, kLong / 2);
}

TEST(WaitForExitTest, EndsWithTheProcess) {
  auto child = Start(Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = (*child)->pid();
  // Still running: the deadline ends the wait.
  EXPECT_FALSE(WaitForExit(pid, Clock::now() + 50ms));

  const auto start = Clock::now();
  std::jthread killer([&] { (*child)->Kill(); });
  EXPECT_TRUE(WaitForExit(pid, start + kLong));
  EXPECT_LT(Clock::now() - start, kLong / 2);
  killer.join();
  (*child)->Wait();
  // Reaped: no such process any more.
  EXPECT_TRUE(WaitForExit(pid, Clock::now() + kLong));
}

// Terminate waits for the end itself: a program that ends at TERM is gone
// long before its grace; one that ignores TERM is killed once the grace
// passed; a pid that is not the program named is never signalled.
TEST(TerminateTest, EndsTheProgramAtTermOrKillAndLeavesOthersAlone) {
  struct Case {
    const char* what;
    const char* shell;
    const char* program;
    std::chrono::milliseconds grace;
    bool ends;
  } cases[] = {
      {"ends at TERM", "exec sleep 30", "sleep", kLong, true},
      {"ignores TERM", "trap '' TERM; exec sleep 30", "sleep", 100ms, true},
      {"another program", "exec sleep 30", "dnsmasq", 100ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = Start(Command{.program = "sh", .args = {"-c", c.shell}});
    ASSERT_TRUE(child) << child.error().Message();
    const pid_t pid = (*child)->pid();
    // Signalled only once the shell became the program (and set what it ignores).
    ASSERT_TRUE(testutil::Eventually([&] { return IsRunning(pid, "sleep"); }));
    const auto start = Clock::now();
    EXPECT_TRUE(Terminate(pid, c.program, c.grace));
    EXPECT_LT(Clock::now() - start, kLong / 2);
    EXPECT_EQ(IsRunning(pid, "sleep"), !c.ends);
    (*child)->Kill();
    (*child)->Wait();
  }
}

}  // namespace
}  // namespace quenzo::host
