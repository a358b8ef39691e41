// The /system menu per role, against the identity manager over a recording
// runner and a fixed status.
#include "system/shell_commands.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "system/identity.h"
#include "system/status.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::system {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using cli::GreenLine;
using cli::RedLine;
using cli::YellowLine;
using cli::testing::FakeClock;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;

// Returns the path it wrote, so the file can be created inside a member's initializer.
std::filesystem::path PlainFile(const std::filesystem::path& p) {
  std::ofstream(p) << "x";
  return p;
}

// Members are built in this order, and identity needs it: its initializer writes a file into dir
// and takes runner.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-system-shell"};
  host::FakeRunner runner;
  // The fallback file sits below a plain file: a name that hostnamectl
  // refuses is refused.
  IdentityManager identity{
      runner, {.hostname_file = PlainFile(dir / "plain") / "hostname", .hostname = [] { return std::string("r1"); }}};
  FakeClock clock{false};
  SystemStatus status;

  // The numbers are chosen for the print: 2048 - 512 gives 1536 MiB free, 12.345 is shown as
  // 12.3%, and the .7 of the uptime is dropped.
  Menus() {
    status.hostname = "r1";
    status.os = "Debian GNU/Linux 12 (bookworm)";
    status.kernel = "6.1.0-test";
    status.uptime_seconds = 90061.7;
    status.cpu_pct = 12.345;
    status.cpu_known = true;
    status.cpu_cores = 4;
    status.mem_total_mb = 2048;
    status.mem_used_mb = 512;
    // The status callback returns the member as it is at each call, so a test can change status
    // after construction and the next command shows it. It holds this, so the object must stay
    // where it was built.
    AddShellCommands(exec, {.status = [this]() -> core::Result<SystemStatus> { return status; },
                            .identity = identity,
                            .runner = runner,
                            .clock = clock});
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(SystemMenuTest, LinesPerRole) {
  // The role is checked before the name. For an admin, -x gets the usage line, while bad_name!
  // gets an error from setting the identity. The word identity is taken in any case, but SET is
  // not taken as set and shows the name instead, which a viewer may see.
  const std::vector<LineCase> cases = {
      {"/system", kViewer,
       YellowLine("System commands: resource print, reboot, identity print, identity set name=...")},
      {"/system reboot", kViewer, RedLine("Permission denied: admin role required to reboot")},
      {"/system reboot", kOperator, RedLine("Permission denied: admin role required to reboot")},
      {"/system identity set name=r2", kOperator, RedLine("Permission denied: admin role required")},
      {"/system identity set name=-x", kAdmin, RedLine("Usage: /system identity set name=<new-name>")},
      {"/system identity set", kAdmin, RedLine("Usage: /system identity set name=<new-name>")},
      {"/system identity set name=bad_name!", kAdmin,
       "\x1b[31mError setting identity: invalid host name \"bad_name!\"\x1b[0m\n"},
      {"/system identity SET name=r2", kViewer, "  name: r1\n"},
      {"/system IDENTITY", kViewer, "  name: r1\n"},
      {"/system identity set name=r2", kAdmin, GreenLine("System identity set to \"r2\".")},
      {"/system Frob", kViewer, RedLine("Unknown system subcommand: frob")},
      {"/system resource print", kViewer,
       "                   uptime: 1d 01h 01m 01s\n"
       "                  version: Quenzo 1.0 (Kernel 6.1.0-test)\n"
       "              free-memory: 1536 MiB\n"
       "             total-memory: 2048 MiB\n"
       "                cpu-count: 4\n"
       "                 cpu-load: 12.3%\n"
       "                       os: Debian GNU/Linux 12 (bookworm)\n"},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
    // Only the row whose answer says "set to" may run a command; refusals and views must leave the
    // runner untouched. A new row that changes the host needs those words in its answer or its own
    // exception here.
    if (c.want.find("set to") == std::string::npos) {
      EXPECT_THAT(m.runner.CallLines(), IsEmpty()) << c.line;
    }
  }
}

TEST(SystemMenuTest, IdentityGoesThroughTheIdentityManager) {
  Menus m;
  m.Run("/system identity set name=edge-1");
  // Exactly one command runs: the menu passes the name on and does not read the host back through
  // the runner.
  EXPECT_THAT(m.runner.CallLines(), ElementsAre("hostnamectl set-hostname -- edge-1"));
  // Refused by hostnamectl and by the file it falls back to: the manager's error.
  m.runner.Expect("hostnamectl").Returns("Could not set static hostname: Access denied\n", 1);
  // Only the start is compared, because the rest comes from the failed write of the fallback file.
  EXPECT_THAT(m.Run("/system identity set name=edge-2"),
              StartsWith("\x1b[31mError setting identity: failed to set host name edge-2: "));
  // An empty host name in the status is shown as "Quenzo" rather than as a blank.
  m.status.hostname.clear();
  EXPECT_EQ(m.Run("/system identity"), "  name: Quenzo\n");
}

TEST(SystemMenuTest, RebootStartsOneSecondAfterTheAnswer) {
  Menus m;
  EXPECT_EQ(m.Run("/system reboot"), YellowLine("System reboot initiated! Connection will terminate."));
  // The answer comes back before any command runs, so the user can still read it.
  EXPECT_THAT(m.runner.CallLines(), IsEmpty());
  // The two steps add up to the full 1000 ms on the fake clock, so the test does not have to sleep
  // through them.
  m.clock.Advance(std::chrono::milliseconds(999));
  m.clock.Advance(std::chrono::milliseconds(1));
  // The command may be recorded slightly after the clock moves, so this polls for up to ten real
  // seconds instead of checking once.
  testutil::Eventually([&] { return !m.runner.CallLines().empty(); }, std::chrono::seconds(10));
  EXPECT_THAT(m.runner.CallLines(), ElementsAre("systemctl reboot"));
}

// Days are left out when there are none, but hours and minutes stay, padded to two digits. 90061
// is 86400 + 3600 + 60 + 1, one of each unit.
TEST(SystemMenuTest, UptimeText) {
  EXPECT_EQ(ShellUptime(59), "00h 00m 59s");
  EXPECT_EQ(ShellUptime(90061), "1d 01h 01m 01s");
  EXPECT_EQ(ShellUptime(3 * 86400 + 4 * 3600 + 5 * 60 + 6), "3d 04h 05m 06s");
}

TEST(SystemMenuTest, EveryOfferIsAccepted) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // Several choices give a list and leave the line for the user to finish. Below, resource has
  // just print to offer, so the line itself is completed, with a trailing space.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/system ").list, "\n  identity   reboot     resource\n");
  // The views' print, which the help names, is offered like their other words.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/system identity ").list, "\n  print     set\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/system resource ").line, "/system resource print ");
  // The offered word print gives the same text as the bare identity view.
  EXPECT_EQ(m.Run("/system identity print"), "  name: r1\n");
}

}  // namespace
}  // namespace quenzo::system
