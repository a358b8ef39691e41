// The system settings endpoints, the host name's fallback, the www switch
// and malformed bodies across every write route.
#include <net/if.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/endpoints_test_support.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "core/json.h"
#include "http/test_server.h"
#include "network/api_handlers.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "system/api_handlers.h"
#include "system/identity.h"
#include "system/status.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"

namespace quenzo::api {
namespace {

using testing::Call;
using testing::Headers;
namespace fs = std::filesystem;

using testutil::TempDir;

using endpoints_test::Endpoints;
using endpoints_test::Json;
using endpoints_test::MakeLink;
using endpoints_test::ReadAll;
using endpoints_test::WriteAll;

// The cases share one fixture and run in order, each setup scripting the next answer to
// `timedatectl show`. A successful run is believed even when it prints nothing, so its zone stays
// empty; the file is read only once the command has failed, and UTC is the last resort.
TEST_F(Endpoints, SystemSettingsRead) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string zone;
  };
  const std::vector<Case> cases = {
      {"tool answers", [&] { runner_.Expect("timedatectl", {"show"}).Returns("Europe/Berlin\n"); }, "Europe/Berlin"},
      {"tool answers empty", [&] { runner_.Expect("timedatectl", {"show"}).Returns(""); }, ""},
      {"tool fails, file read",
       [&] {
         // Exit status 1 sends the read to the file, whose blanks and newline are trimmed: "
         // America/New_York\n" is answered as "America/New_York".
         runner_.Expect("timedatectl", {"show"}).Returns("", 1);
         WriteAll(dir_ / "timezone", "  America/New_York\n");
       },
       "America/New_York"},
      {"tool missing, no file",
       [&] {
         // The file left by the case before has to go, or its America/New_York would be answered
         // instead of UTC. Here the command cannot be started at all, unlike the exit status 1
         // above.
         fs::remove(dir_ / "timezone");
         runner_.Expect("timedatectl", {"show"}).Fails(core::Error("exec: \"timedatectl\": executable file not found"));
       },
       "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto w = As(viewer_, "GET", "/api/system/settings");
    EXPECT_EQ(w.status, 200);
    // The whole body is compared, so member order and the closing newline count too.
    EXPECT_EQ(w.body, "{\"hostname\":\"router-1\",\"timezone\":\"" + c.zone + "\"}\n");
  }
  EXPECT_THAT(runner_.CallLines().front(), "timedatectl show --property=Timezone --value");
}

// The answer tells what the host has after the change, read back from it:
// a setting that did not take effect shows there.
TEST_F(Endpoints, SystemSettingsChange) {
  // A zone is known when a regular file under zoneinfo carries its name. Europe/Empty is a
  // directory, so that a check for mere existence would wrongly accept it.
  WriteAll(dir_ / "zoneinfo" / "Europe" / "Berlin", "TZif2");
  fs::create_directories(dir_ / "zoneinfo" / "Europe" / "Empty");
  // Stands for the host's time zone: the scripted set-timezone writes it and the scripted show
  // reads it, so an answer can carry the new zone only if the change went through the command.
  std::string zone = "UTC";
  runner_.Expect("hostnamectl", {"set-hostname"})
      .Calls([&](const host::Command& c) -> core::Result<host::CommandResult> {
        // The name is the last argument, after the "--" that keeps a value from being taken as an
        // option.
        hostname_ = c.args.back();
        return host::CommandResult{};
      });
  runner_.Expect("timedatectl", {"set-timezone"})
      .Calls([&](const host::Command& c) -> core::Result<host::CommandResult> {
        zone = c.args.back();
        return host::CommandResult{};
      });
  runner_.Expect("timedatectl", {"show"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
    host::CommandResult r;
    r.output = zone + "\n";
    return r;
  });
  const std::string show = "timedatectl show --property=Timezone --value";
  // An empty answer leaves the body unchecked; an empty command list demands that nothing ran.
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> commands;
  };
  // Order matters, since accepted changes persist: "{}" still answers edge-router and
  // Europe/Berlin from the cases above it. A host name of blanks is refused, while a missing one
  // means no change. Both settings are checked before either is applied, so ok-name is not set
  // when Mars/Base is unknown.
  const std::vector<Case> cases = {
      {"{\"hostname\":\" edge-router \"}",
       200,
       "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"UTC\"}\n",
       {"hostnamectl set-hostname -- edge-router", show}},
      {"{\"timezone\":\"Europe/Berlin\"}",
       200,
       "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n",
       {"timedatectl set-timezone -- Europe/Berlin", show}},
      {"{\"timezone\":\" Europe/Berlin \"}",
       200,
       "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n",
       {"timedatectl set-timezone -- Europe/Berlin", show}},
      {"{}", 200, "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n", {show}},
      {"not json", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n", {}},
      {"{\"hostname\":5}", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n", {}},
      // Refused before any command runs.
      {"{\"hostname\":\"-rf\"}", 400, "{\"error\":true,\"message\":\"invalid hostname \\\"-rf\\\"\"}\n", {}},
      {"{\"hostname\":\"bad_name\",\"timezone\":\"Europe/Berlin\"}", 400, "", {}},
      {"{\"hostname\":\"a\\nb\"}", 400, "", {}},
      {"{\"hostname\":\"   \"}", 400, "", {}},
      {"{\"hostname\":\"ok-name\",\"timezone\":\"Mars/Base\"}",
       400,
       "{\"error\":true,\"message\":\"unknown timezone \\\"Mars/Base\\\"\"}\n",
       {}},
      {"{\"timezone\":\"../../etc/passwd\"}", 400, "", {}},
      {"{\"timezone\":\"Europe/Empty\"}", 400, "", {}},
      {"{\"timezone\":\"/Europe/Berlin\"}", 400, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops only the recorded calls, so each case is compared with its own commands; the scripted
    // answers stay in force.
    runner_.ClearCalls();
    auto w = As(admin_, "POST", "/api/system/settings", c.body);
    EXPECT_EQ(w.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
    EXPECT_EQ(runner_.CallLines(), c.commands);
  }
  // Every hostnamectl run above succeeded, so the fallback file must not have been written.
  EXPECT_FALSE(fs::exists(dir_ / "hostname"));
  // The administrator got 200 for this same body, so the 403 comes from the viewer's role.
  EXPECT_EQ(As(viewer_, "POST", "/api/system/settings", "{}").status, 403);

  // A zone timedatectl refuses is the change's error, not an echo of the request.
  runner_.Expect("timedatectl", {"set-timezone"}).Returns("Failed to set time zone: Access denied\n", 1);
  // The host is already on Europe/Berlin, so reading the zone back would look like success; the
  // command's exit status has to decide.
  auto refused = As(admin_, "POST", "/api/system/settings", "{\"timezone\":\"Europe/Berlin\"}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("failed to set time zone Europe/Berlin"));
}

// A failing hostnamectl does not fail the request: the name goes to the file and the answer is
// still 200. The scripted failure leaves `hostname_` alone, which is why the answer keeps
// router-1.
TEST_F(Endpoints, HostNameFallsBackToTheFile) {
  runner_.Expect("hostnamectl", {"set-hostname"}).Returns("Could not set hostname\n", 1);
  auto w = As(admin_, "POST", "/api/system/settings", "{\"hostname\":\"core-1\"}");
  EXPECT_EQ(w.status, 200);
  // The running name is unchanged; the file carries the new one for the next boot.
  EXPECT_EQ(w.body, "{\"hostname\":\"router-1\",\"success\":true,\"timezone\":\"\"}\n");
  EXPECT_EQ(ReadAll(dir_ / "hostname"), "core-1\n");
  // The `struct` keyword is needed because the function `stat` hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "hostname").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner writes, everyone reads.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The flag means disabled: true turns the login away with 503, false lets requests through again.
// "www" and "web" reach the same switch, as turning it off under one name is undone under the
// other.
TEST_F(Endpoints, WwwSwitchComesFromTheServicesManager) {
  ASSERT_TRUE(services_->SetServiceState("www", true));
  auto w = Call(*server_, "POST", "/api/auth/login", {}, "{\"username\":\"admin\",\"password\":\"admin-pass-1\"}");
  EXPECT_EQ(w.status, 503);
  ASSERT_TRUE(services_->SetServiceState("web", false));
  EXPECT_EQ(As(admin_, "GET", "/api/auth/me").status, 200);
}

// Were the logout swept too, routes after it would be refused for want of a session, and their
// handling of bad bodies would go untested.
TEST_F(Endpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere, with
  // the administrator's session (which the logout would end).
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_, {}, {"POST /api/auth/logout"}, {}, admin_),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::api
