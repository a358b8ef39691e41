#include "dnsmasq/controller.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/named_process.h"
#include "testing/temp_dir.h"

namespace quenzo::dnsmasq {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

class ControllerTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return dir_.path() / "dnsmasq.d"; }
  fs::path DropIn() const { return Dir() / "quenzo_dns.conf"; }
  std::string TestLine() const { return "dnsmasq --test -7 " + Dir().native() + ",.dpkg-dist,.dpkg-old,.dpkg-new"; }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  Controller ctl_{runner_, {.conf_dir = Dir()}};
};

TEST_F(ControllerTest, ChecksWhatTheUnitReadsThenRestarts) {
  ASSERT_TRUE(ctl_.Apply(DropIn(), "cache-size=10\n"));
  EXPECT_EQ(Slurp(DropIn()), "cache-size=10\n");
  EXPECT_THAT(runner_.CallLines(), ElementsAre(TestLine(), "systemctl restart dnsmasq"));
  EXPECT_EQ(fs::status(DropIn()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A refused change leaves the drop-ins as they were before (a drop-in that
// did not exist is removed again), whether dnsmasq's check refused it or the
// restart failed; after a failed restart dnsmasq is restarted once more on
// the files put back, so what runs matches them.
TEST_F(ControllerTest, RefusedChangesPutThePreviousDropInsBack) {
  const std::string bad_option = "dnsmasq: bad option at line 1 of " + DropIn().native();
  const std::string job_failed = "Job for dnsmasq.service failed because the control process exited with error code.";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no drop-in yet
    bool check_fails;
    int restarts_failing;  // of the restart and the one on the files put back
    std::string want_error;
    int want_restarts;
  };
  const std::vector<Case> cases = {
      {"check fails, file existed", "cache-size=1\n", true, 0, "dnsmasq configuration test failed: " + bad_option, 0},
      {"check fails, no file before", std::nullopt, true, 0, "dnsmasq configuration test failed: " + bad_option, 0},
      {"restart fails, file existed", "cache-size=1\n", false, 1,
       "failed to restart dnsmasq: exit status 1: " + job_failed, 2},
      {"restart fails, no file before", std::nullopt, false, 1,
       "failed to restart dnsmasq: exit status 1: " + job_failed, 2},
      {"both restarts fail", "cache-size=1\n", false, 2, "failed to restart dnsmasq: exit status 1: " + job_failed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    if (c.before) {
      ASSERT_TRUE(host::WriteFileAtomic(DropIn(), *c.before, 0644));
    }
    const std::string listen_before = RenderListen(std::nullopt, {});
    ASSERT_TRUE(host::WriteFileAtomic(Dir() / kListenDropIn, listen_before, 0644));
    host::FakeRunner runner;
    if (c.check_fails) {
      runner.Expect("dnsmasq", {"--test"}).Returns("\n" + bad_option + "\n", 1);
    }
    int restart = 0;
    std::vector<std::string> dropin_at_restart;
    runner.Expect("systemctl", {"restart"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
      dropin_at_restart.push_back(Slurp(DropIn()));
      const bool fails = restart++ < c.restarts_failing;
      return host::CommandResult{.exit_code = fails ? 1 : 0, .output = fails ? job_failed + "\n" : ""};
    });
    Controller ctl(runner, {.conf_dir = Dir()});
    auto r = ctl.Apply(DropIn(), "bogus-option\n", Listen{.remote_requests = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want_error);
    EXPECT_EQ(Slurp(DropIn()), c.before.value_or("<missing>"));
    EXPECT_EQ(Slurp(Dir() / kListenDropIn), listen_before);
    EXPECT_EQ(runner.Count("systemctl"), static_cast<std::size_t>(c.want_restarts));
    if (c.want_restarts == 2) {
      EXPECT_THAT(dropin_at_restart, ElementsAre("bogus-option\n", c.before.value_or("<missing>")))
          << "the second restart runs on the files put back";
    }
  }
}

// Start-up applies both drop-ins while restarts are held: they are written
// at once, checked together and dnsmasq restarted once at the release (and
// nothing run when nothing asked for it); a refusal at the release checks
// them one at a time so that only the refused one stays out; later changes
// check and restart at once again.
TEST_F(ControllerTest, HeldRestartsRunOnceAtTheRelease) {
  const fs::path other = Dir() / "quenzo_dhcp.conf";
  struct Case {
    std::string name;
    int applies;         // while held
    std::string second;  // the other drop-in's content
    bool restart_fails;
    std::vector<std::string> at_release;
    std::string want_error;
    std::string want_other;  // after the release
  };
  const std::string test = TestLine();
  const std::vector<Case> cases = {
      {"two drop-ins", 2, "cache-size=10\n", false, {test, "systemctl restart dnsmasq"}, "", "cache-size=10\n"},
      {"nothing applied", 0, "", false, {}, "", "<missing>"},
      {"the one restart fails",
       2,
       "cache-size=10\n",
       true,
       {test, "systemctl restart dnsmasq"},
       "failed to restart dnsmasq: exit status 1",
       "cache-size=10\n"},
      {"the check refuses one of them",
       2,
       "bogus-option\n",
       false,
       {test, test, test, "systemctl restart dnsmasq"},
       "dnsmasq configuration test failed: dnsmasq: bad option",
       "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::FakeRunner runner;
    if (c.restart_fails) {
      runner.Expect("systemctl", {"restart"}).Returns("Job for dnsmasq.service failed.\n", 1);
    }
    // dnsmasq refuses the files while the other drop-in holds an unknown option.
    runner.Expect("dnsmasq", {"--test"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
      if (Slurp(other).find("bogus") != std::string::npos) {
        return host::CommandResult{.exit_code = 1, .output = "dnsmasq: bad option at line 1\n"};
      }
      return host::CommandResult{.output = "dnsmasq: syntax check OK.\n"};
    });
    Controller ctl(runner, {.conf_dir = Dir()});
    ctl.HoldRestarts();
    for (int i = 0; i < c.applies; ++i) {
      ASSERT_TRUE(ctl.Apply(i == 0 ? DropIn() : other, i == 0 ? "cache-size=10\n" : c.second));
    }
    EXPECT_THAT(runner.CallLines(), IsEmpty());
    EXPECT_EQ(Slurp(other), c.applies == 2 ? c.second : "<missing>");

    runner.ClearCalls();
    auto released = ctl.ReleaseRestarts();
    EXPECT_THAT(runner.CallLines(), ::testing::ElementsAreArray(c.at_release));
    if (c.want_error.empty()) {
      EXPECT_TRUE(released) << released.error().Message();
    } else {
      ASSERT_FALSE(released);
      EXPECT_THAT(released.error().Message(), ::testing::HasSubstr(c.want_error));
    }
    EXPECT_EQ(Slurp(other), c.want_other);
    if (c.applies > 0) {
      EXPECT_EQ(Slurp(DropIn()), "cache-size=10\n") << "the accepted drop-in stays";
    }

    // A second release has nothing due; a change after it restarts at once.
    runner.ClearCalls();
    EXPECT_TRUE(ctl.ReleaseRestarts());
    EXPECT_THAT(runner.CallLines(), IsEmpty());
    runner.ClearCalls();
    (void)ctl.Apply(DropIn(), "cache-size=20\n");
    std::vector<std::string> want = {test, "systemctl restart dnsmasq"};
    if (c.restart_fails) {
      want.push_back("systemctl restart dnsmasq");  // on the drop-in put back
    }
    EXPECT_THAT(runner.CallLines(), ::testing::ElementsAreArray(want));
    fs::remove_all(Dir());
  }
}

// At start-up the release skips the check and the restart only when the
// dnsmasq that runs already read exactly these drop-ins: the same content,
// left unwritten, and a process (copies of sleep here, so the real /proc
// decides) started after each file was last written.
TEST_F(ControllerTest, ReleaseLeavesADnsmasqThatRunsOnTheSameDropIns) {
  const fs::path dhcp = Dir() / "quenzo_dhcp.conf";
  const fs::path listen = Dir() / kListenDropIn;
  const fs::path pid_file = dir_.path() / "dnsmasq.pid";
  auto dnsmasq = testutil::StartNamed(dir_.path() / "programs", "dnsmasq");
  auto other = testutil::StartNamed(dir_.path() / "programs", "other");
  ASSERT_TRUE(dnsmasq && other);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  enum class Pid { kNone, kDnsmasq, kOther };
  struct Case {
    const char* name;
    Pid pid;
    fs::file_time_type written;     // the drop-ins' time of writing before the start
    std::string dns;                // the DNS drop-in written at the start
    std::optional<bool> remote;     // the DNS part's listen setting at the start
    bool other_file;                // another file dnsmasq reads was written
    std::vector<std::string> want;  // at the release
  };
  const std::string test = TestLine();
  const std::vector<std::string> restart = {test, "systemctl restart dnsmasq"};
  const std::vector<Case> cases = {
      {"the same drop-ins, read by the dnsmasq that runs",
       Pid::kDnsmasq,
       long_ago,
       "cache-size=10\n",
       false,
       false,
       {}},
      {"no dnsmasq runs", Pid::kNone, long_ago, "cache-size=10\n", false, false, restart},
      {"the pid of another program", Pid::kOther, long_ago, "cache-size=10\n", false, false, restart},
      {"written after that dnsmasq started", Pid::kDnsmasq, later, "cache-size=10\n", false, false, restart},
      {"a drop-in changed", Pid::kDnsmasq, long_ago, "cache-size=20\n", false, false, restart},
      {"the listen drop-in changed", Pid::kDnsmasq, long_ago, "cache-size=10\n", true, false, restart},
      {"another file it reads was written", Pid::kDnsmasq, long_ago, "cache-size=10\n", false, true, restart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::remove(pid_file);
    host::FakeRunner runner;
    {
      // What the previous run of the daemon left.
      Controller before(runner, {.conf_dir = Dir(), .pid_file = pid_file});
      ASSERT_TRUE(before.Apply(DropIn(), "cache-size=10\n", {.remote_requests = false}));
      ASSERT_TRUE(before.Apply(dhcp, "dhcp-range=lan1,10.0.0.10,10.0.0.20\n", {.dhcp_links = {{"lan1"}}}));
    }
    for (const fs::path& f : {DropIn(), dhcp, listen}) {
      fs::last_write_time(f, c.written);
    }
    if (c.pid != Pid::kNone) {
      const pid_t pid = (c.pid == Pid::kDnsmasq ? dnsmasq : other)->pid();
      ASSERT_TRUE(host::WriteFileAtomic(pid_file, std::to_string(pid) + "\n", 0644));
    }
    runner.ClearCalls();
    Controller ctl(runner, {.conf_dir = Dir(), .pid_file = pid_file});
    ctl.HoldRestarts();
    ASSERT_TRUE(ctl.Apply(dhcp, "dhcp-range=lan1,10.0.0.10,10.0.0.20\n", {.dhcp_links = {{"lan1"}}}));
    ASSERT_TRUE(ctl.Apply(DropIn(), c.dns, {.remote_requests = c.remote}));
    if (c.other_file) {
      ctl.FileChanged();
    }
    EXPECT_THAT(runner.CallLines(), IsEmpty());
    EXPECT_TRUE(ctl.ReleaseRestarts());
    EXPECT_THAT(runner.CallLines(), ::testing::ElementsAreArray(c.want));
    EXPECT_EQ(Slurp(DropIn()), c.dns);
    EXPECT_EQ(fs::last_write_time(dhcp), c.written) << "an unchanged drop-in is left unwritten";
  }
}

TEST_F(ControllerTest, WriteFailureRunsNothing) {
  ASSERT_TRUE(host::WriteFileAtomic(dir_.path() / "file", "x", 0644));
  auto r = ctl_.Apply(dir_.path() / "file" / "quenzo_dns.conf", "cache-size=10\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to write "));
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
}

// dnsmasq has one list of links for DNS and DHCP: the listen drop-in names
// the DHCP links only while remote requests are refused (or not said yet),
// so a DHCP server never takes DNS away from the other links. A refused
// change leaves the listen drop-in and the parts as they were.
TEST_F(ControllerTest, ListenDropInFollowsBothParts) {
  const fs::path dhcp = Dir() / "quenzo_dhcp.conf";
  const fs::path listen = Dir() / kListenDropIn;
  struct Step {
    std::string name;
    fs::path dropin;
    Listen part;
    bool check_fails;
    std::vector<std::string> want_lines;  // the interface= lines of the listen drop-in
  };
  using Links = std::vector<std::string>;
  const std::vector<Step> steps = {
      {"DHCP first, remote requests not said yet", dhcp, {.dhcp_links = Links{"lan1"}}, false, {"interface=lan1"}},
      {"remote requests allowed: no list at all", DropIn(), {.remote_requests = true}, false, {}},
      {"a second DHCP link changes nothing then", dhcp, {.dhcp_links = Links{"lan1", "lan2"}}, false, {}},
      {"remote requests refused: the DHCP links",
       DropIn(),
       {.remote_requests = false},
       false,
       {"interface=lan1", "interface=lan2"}},
      {"a refused change keeps the listen drop-in",
       DropIn(),
       {.remote_requests = true},
       true,
       {"interface=lan1", "interface=lan2"}},
      {"and the parts", dhcp, {}, false, {"interface=lan1", "interface=lan2"}},
      {"no DHCP link left", dhcp, {.dhcp_links = Links{}}, false, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    runner_.ClearCalls();
    auto& check = runner_.Expect("dnsmasq", {"--test"}).Once();
    if (step.check_fails) {
      check.Returns("dnsmasq: bad option\n", 1);
    } else {
      check.Returns("dnsmasq: syntax check OK.\n", 0);
    }
    auto r = ctl_.Apply(step.dropin, "# test\n", step.part);
    EXPECT_EQ(r.has_value(), !step.check_fails);
    std::vector<std::string> lines;
    std::istringstream in(Slurp(listen));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("interface=")) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, step.want_lines) << Slurp(listen);
  }
}

TEST_F(ControllerTest, ReloadAndStatusGoThroughTheUnit) {
  runner_.Expect("systemctl", {"is-active"}).Returns("", 3);
  runner_.Expect("systemctl", {"reload"}).Returns("dnsmasq.service is not active, cannot reload.\n", 1);
  auto r = ctl_.Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to reload dnsmasq: exit status 1: dnsmasq.service is not active, cannot reload.");
  EXPECT_FALSE(ctl_.IsActive());
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl reload dnsmasq", "systemctl is-active --quiet dnsmasq"));
}

}  // namespace
}  // namespace quenzo::dnsmasq
