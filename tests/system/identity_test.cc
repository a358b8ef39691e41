/*
 * Checks how the identity manager reads and changes the host name and time zone, with the
 * commands, files and running name of the host replaced. The fixture's variables play the host:
 * command handlers read or change them, and two more variables make a chosen command fail. A case
 * sets these, opens a manager over them and calls it, then compares the answer with the variables,
 * the recorded commands and the files in a temporary directory. The fixture lasts for a whole
 * test, so each loop must reset what an earlier case could have left behind.
 */
#include "system/identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::system {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file that is absent or cannot be read gives "<missing>", which keeps it apart from an empty
// file.
std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// A host whose systemd tools are stand-ins over two variables: the running
// host name and the zone. A tool can be made to refuse (exit 1) or to be
// missing (it cannot start).
class IdentityTest : public ::testing::Test {
 protected:
  // Builds a small zone database. Europe is a folder as well as the parent of a zone, which the
  // refusal of "Europe" needs, and GMT+5 has a plus sign that a valid zone name may contain.
  void SetUp() override {
    fs::create_directories(Zoneinfo() / "Europe");
    fs::create_directories(Zoneinfo() / "Etc");
    std::ofstream(Zoneinfo() / "Europe" / "Berlin") << "TZif";
    std::ofstream(Zoneinfo() / "Etc" / "GMT+5") << "TZif";
    std::ofstream(Zoneinfo() / "UTC") << "TZif";
    // The new value is the last argument: from set-hostname, --, edge the handler takes edge.
    runner_.Expect("hostnamectl", {"set-hostname"}).Calls([this](const host::Command& c) {
      return Tool("hostnamectl", c, [&] { running_ = c.args.back(); });
    });
    runner_.Expect("timedatectl", {"show"}).Calls([this](const host::Command& c) {
      return Tool(
          "timedatectl", c, [] {}, zone_ + "\n");
    });
    runner_.Expect("timedatectl", {"set-timezone"}).Calls([this](const host::Command& c) {
      return Tool("timedatectl", c, [&] { zone_ = c.args.back(); });
    });
  }

  // Both failures return before effect runs, so a failed command leaves running_ and zone_ as they
  // were. A missing program is a failed result, while a refusal is a result that succeeded in
  // running and carries exit code 1.
  core::Result<host::CommandResult> Tool(const std::string& program, const host::Command& c,
                                         const std::function<void()>& effect, std::string output = {}) {
    if (missing_ == program) {
      return core::Fail(core::Error("exec: \"" + program + "\": executable file not found in $PATH"));
    }
    // The verb is part of the match, so "timedatectl set-timezone" can refuse while "timedatectl
    // show" still answers. missing_ names just the program and stops all its verbs.
    if (refusing_ == program + " " + c.args[0]) {
      host::CommandResult refused;
      refused.exit_code = 1;
      refused.output = "Failed to " + c.args[0] + ": Access denied\n";
      return refused;
    }
    effect();
    host::CommandResult done;
    done.output = std::move(output);
    return done;
  }

  fs::path Zoneinfo() const { return dir_ / "zoneinfo"; }

  // The host name is read from running_ at the time of the call, so a manager sees the change its
  // own Save made. The lambda holds this, so the manager must not outlive the fixture.
  IdentityManager Open() {
    return IdentityManager(runner_, {.hostname_file = dir_ / "etc" / "hostname",
                                     .timezone_file = dir_ / "etc" / "timezone",
                                     .zoneinfo_dir = Zoneinfo(),
                                     .hostname = [this] { return running_; }});
  }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  std::string running_ = "router";
  // Differs from the manager's last resort, "UTC", so a test can tell an answer from timedatectl
  // from the fallback.
  std::string zone_ = "Etc/UTC";
  std::string missing_;   // a program that cannot start
  std::string refusing_;  // "program verb" that exits 1
};

// An answer from timedatectl wins even when empty; the zone file counts only if the command fails,
// and UTC only if the file is absent too. Asia/Tokyo is not in the small database, so a zone that
// is read is not checked against it.
TEST_F(IdentityTest, ReadingTheZoneAndItsFallbacks) {
  struct Case {
    const char* name;
    std::string missing;
    std::string refusing;
    std::optional<std::string> zone_file;
    std::string zone;  // what timedatectl shows
    std::string want;
  };
  const Case cases[] = {
      {"timedatectl answers", "", "", "Asia/Tokyo\n", "Europe/Berlin", "Europe/Berlin"},
      {"an empty answer counts", "", "", "Asia/Tokyo\n", "", ""},
      {"timedatectl refuses: the zone file", "", "timedatectl show", " Asia/Tokyo \n", "Europe/Berlin", "Asia/Tokyo"},
      {"no timedatectl: the zone file", "timedatectl", "", "Asia/Tokyo\n", "Europe/Berlin", "Asia/Tokyo"},
      {"neither", "timedatectl", "", std::nullopt, "Europe/Berlin", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    missing_ = c.missing;
    refusing_ = c.refusing;
    zone_ = c.zone;
    // Without this the "neither" case would find the zone file of the case before it.
    fs::remove_all(dir_ / "etc");
    if (c.zone_file) {
      ASSERT_TRUE(host::WriteFileAtomic(dir_ / "etc" / "timezone", *c.zone_file, 0644));
    }
    EXPECT_EQ(Open().GetSettings(), (SystemSettings{"router", c.want}));
  }
  // --value makes timedatectl print the bare zone, without "Timezone=" before it.
  EXPECT_THAT(runner_.CallLines("timedatectl"), ::testing::Each("timedatectl show --property=Timezone --value"));
}

// The answer is what the host has afterwards, read back, not the request.
TEST_F(IdentityTest, SaveChangesAndReadsBack) {
  struct Case {
    const char* name;
    SystemSettings request;
    std::string refusing;
    SystemSettings want;
    std::vector<std::string> calls;  // the changing calls
    std::string hostname_file;       // what the fallback wrote
  };
  // An empty field means leave that setting alone. The last case must stay last: it is the one
  // that writes the hostname file, whose mode is checked after the loop.
  const Case cases[] = {
      {"name, trimmed",
       {" edge-router ", ""},
       "",
       {"edge-router", "Etc/UTC"},
       {"hostnamectl set-hostname -- edge-router"},
       "<missing>"},
      {"zone only",
       {"", "Europe/Berlin"},
       "",
       {"router", "Europe/Berlin"},
       {"timedatectl set-timezone -- Europe/Berlin"},
       "<missing>"},
      {"both, name first",
       {"edge", " Etc/GMT+5"},
       "",
       {"edge", "Etc/GMT+5"},
       {"hostnamectl set-hostname -- edge", "timedatectl set-timezone -- Etc/GMT+5"},
       "<missing>"},
      {"nothing", {"", ""}, "", {"router", "Etc/UTC"}, {}, "<missing>"},
      {"hostnamectl refuses: the name waits in the file for the next boot",
       {"edge", ""},
       "hostnamectl set-hostname",
       {"router", "Etc/UTC"},
       {"hostnamectl set-hostname -- edge"},
       "edge\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = "router";
    zone_ = "Etc/UTC";
    refusing_ = c.refusing;
    fs::remove_all(dir_ / "etc");
    runner_.ClearCalls();
    auto saved = Open().Save(c.request);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(*saved, c.want);
    std::vector<std::string> changing;
    for (const auto& line : runner_.CallLines()) {
      // Save also reads the zone back with "timedatectl show"; the filter keeps just the set-
      // commands, in the order they ran.
      if (line.find(" set-") != std::string::npos) {
        changing.push_back(line);
      }
    }
    EXPECT_EQ(changing, c.calls);
    EXPECT_EQ(Slurp(dir_ / "etc" / "hostname"), c.hostname_file);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "etc" / "hostname").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(IdentityTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    SystemSettings request;
    std::string refusing;
    std::string error;
    std::vector<std::string> calls;
  };
  // Both fields are checked before either is changed: "edge" is a valid name, yet with
  // Mars/Olympus no command runs and the host stays "router".
  const Case cases[] = {
      {"a name that is none", {"bad name!", ""}, "", "invalid hostname \"bad name!\"", {}},
      {"a name like an option", {"-h", ""}, "", "invalid hostname \"-h\"", {}},
      {"a name of blanks", {"   ", ""}, "", "invalid hostname \"   \"", {}},
      {"an unknown zone", {"edge", "Mars/Olympus"}, "", "unknown timezone \"Mars/Olympus\"", {}},
      {"a zone leaving the database", {"", "../../etc/passwd"}, "", "unknown timezone \"../../etc/passwd\"", {}},
      {"an absolute zone", {"", "/usr/share/zoneinfo/UTC"}, "", "unknown timezone \"/usr/share/zoneinfo/UTC\"", {}},
      {"a folder of zones", {"", "Europe"}, "", "unknown timezone \"Europe\"", {}},
      {"timedatectl refuses",
       {"", "Europe/Berlin"},
       "timedatectl set-timezone",
       "failed to set time zone Europe/Berlin: Failed to set-timezone: Access denied: exit status 1",
       {"timedatectl set-timezone -- Europe/Berlin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusing_ = c.refusing;
    runner_.ClearCalls();
    auto saved = Open().Save(c.request);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), c.error);
    // The whole list is compared here, so a failed Save may not even read the settings back.
    EXPECT_EQ(runner_.CallLines(), c.calls);
    EXPECT_EQ(running_, "router");
    EXPECT_EQ(zone_, "Etc/UTC");
  }

  // hostnamectl refuses and the fallback file cannot be written either.
  refusing_ = "hostnamectl set-hostname";
  fs::remove_all(dir_ / "etc");
  // A plain file named etc makes creating the folder for the hostname file fail.
  std::ofstream(dir_ / "etc") << "a file where the folder should be";
  auto name = Open().SetHostname("edge");
  ASSERT_FALSE(name.has_value());
  EXPECT_THAT(name.error().Message(), ::testing::StartsWith("failed to set host name edge: mkdir "));
  EXPECT_EQ(running_, "router");
}

}  // namespace
}  // namespace quenzo::system
