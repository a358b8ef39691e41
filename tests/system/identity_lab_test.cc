// The identity manager against the lab's hostnamectl and timedatectl
// stand-ins: identity_lab_tool runs it inside a sandbox (one operation per
// run), and the results are checked with the sandbox's own tools and files.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/strings.h"
#include "lab/lab.h"
#include "lab/targets.h"

namespace quenzo::system {
namespace {

using core::json::Value;
using ::testing::Contains;
using ::testing::Not;

class IdentityLab : public lab::LabTest {};

// Runs one operation of the identity lab tool inside the sandbox.
lab::Answer Tool(const lab::Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(QUENZO_IDENTITY_LAB_TOOL)};
  argv.insert(argv.end(), args.begin(), args.end());
  return lab::RunTool(box, argv);
}

std::string Trimmed(const lab::ExecResult& r) { return std::string(core::TrimSpace(r.output)); }

TEST_F(IdentityLab, ReadsChangesAndReportsWhatTheHostHas) {
  lab::Sandbox box;
  // What the host has at first: the sandbox's name and the stand-in's zone.
  auto first = Tool(box, {"get"});
  ASSERT_EQ(first.exit, 0) << first.raw;
  EXPECT_EQ(first.json.value("hostname", ""), box.HostName());
  EXPECT_EQ(first.json.value("timezone", ""), Trimmed(box.Exec({"timedatectl", "show", "-p", "Timezone", "--value"})));

  // A change: the answer is read back from the host.
  auto saved = Tool(box, {"save", "--hostname", " edge-1 ", "--timezone", "Europe/Berlin"});
  ASSERT_EQ(saved.exit, 0) << saved.raw;
  EXPECT_EQ(saved.json, (Value{{"hostname", "edge-1"}, {"timezone", "Europe/Berlin"}}));
  EXPECT_EQ(Trimmed(box.Exec({"hostname"})), "edge-1");
  EXPECT_EQ(box.ReadFile("/etc/hostname"), "edge-1\n");
  EXPECT_EQ(box.ReadFile("/etc/timezone"), "Europe/Berlin\n");
  auto calls = box.SystemctlCalls();
  EXPECT_THAT(calls, Contains("hostnamectl set-hostname -- edge-1"));
  EXPECT_THAT(calls, Contains("timedatectl set-timezone -- Europe/Berlin"));

  // Refusals change nothing and run nothing.
  box.ClearSystemctlCalls();
  auto unknown = Tool(box, {"save", "--timezone", "Mars/Olympus"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.json.value("error", ""), "unknown timezone \"Mars/Olympus\"");
  auto bad = Tool(box, {"save", "--hostname", "-rf"});
  EXPECT_EQ(bad.json.value("error", ""), "invalid hostname \"-rf\"");
  EXPECT_THAT(box.SystemctlCalls(), Not(Contains(::testing::StartsWith("timedatectl set"))));
  EXPECT_THAT(box.SystemctlCalls(), Not(Contains(::testing::StartsWith("hostnamectl set"))));

  // A zone that timedatectl refuses is an error, not an echo of the request.
  ASSERT_TRUE(box.SetSystemctlFault("timedatectl", "set-timezone", "Access denied by the lab"));
  auto refused = Tool(box, {"save", "--timezone", "Asia/Tokyo"});
  EXPECT_EQ(refused.exit, 1) << refused.raw;
  EXPECT_EQ(refused.json.value("error", ""),
            "failed to set time zone Asia/Tokyo: Access denied by the lab: exit status 1");
  EXPECT_EQ(box.ReadFile("/etc/timezone"), "Europe/Berlin\n");
  ASSERT_TRUE(box.ClearSystemctlFault("timedatectl", "set-timezone"));

  // Reading without timedatectl's answer: the zone file, then UTC.
  ASSERT_TRUE(box.SetSystemctlFault("timedatectl", "show"));
  ASSERT_TRUE(box.WriteFile("/etc/timezone", "Asia/Tokyo\n"));
  EXPECT_EQ(Tool(box, {"get"}).json.value("timezone", ""), "Asia/Tokyo");
  ASSERT_TRUE(box.RemoveFile("/etc/timezone"));
  EXPECT_EQ(Tool(box, {"get"}).json.value("timezone", ""), "UTC");
  ASSERT_TRUE(box.ClearSystemctlFault("timedatectl", "show"));

  // A name that hostnamectl refuses goes to /etc/hostname for the next boot;
  // the answer shows the running name, which it did not replace.
  ASSERT_TRUE(box.SetSystemctlFault("hostnamectl", "set-hostname"));
  auto waiting = Tool(box, {"save", "--hostname", "edge-2"});
  ASSERT_EQ(waiting.exit, 0) << waiting.raw;
  EXPECT_EQ(waiting.json.value("hostname", ""), "edge-1");
  EXPECT_EQ(Trimmed(box.Exec({"hostname"})), "edge-1");
  EXPECT_EQ(box.ReadFile("/etc/hostname"), "edge-2\n");
}

TEST_F(IdentityLab, TheToolRefusesToRunOnTheHost) {
  auto r = lab::HostExec({QUENZO_IDENTITY_LAB_TOOL, "get"});
  EXPECT_EQ(r.exit, 97) << r.Describe();
}

}  // namespace
}  // namespace quenzo::system
