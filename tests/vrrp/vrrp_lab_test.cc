// VRRP between two router sandboxes on one veth segment, each running the
// real keepalived through the lab's systemctl stand-in. vrrp_lab_tool runs
// the manager inside a sandbox, one operation per run; the VIP is read back
// with ip, the state files and the stand-in's call log with the sandbox's
// own tools.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "lab/lab.h"
#include "lab/targets.h"
#include "testing/wait.h"
#include "vrrp/config.h"

namespace quenzo::vrrp {
namespace {

using core::json::Value;
using lab::Sandbox;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kVIP = "10.7.0.100";

class VRRPLab : public lab::LabTest {};

// Runs one manager operation inside the sandbox.
lab::Answer Tool(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), VRRP_LAB_TOOL);
  return lab::RunTool(box, args);
}

bool HasVIP(const Sandbox& box) {
  auto r = box.Exec({"ip", "-j", "-4", "addr", "show", "dev", "eth0"});
  auto v = core::json::Parse(r.output);
  if (!v) {
    return false;
  }
  for (const auto& link : *v) {
    for (const auto& a : link.value("addr_info", Value::array())) {
      if (a.value("local", "") == kVIP) {
        return true;
      }
    }
  }
  return false;
}

Value Instance(int priority) {
  return Value{{"name", "edge"},
               {"interface", "eth0"},
               {"vrid", 42},
               {"priority", priority},
               {"preempt", true},
               {"version", 2},
               {"virtual_ips", {"10.7.0.100/24"}},
               {"auth_type", "pass"},
               {"auth_password", "s3cret"}};
}

// The one listed instance of a sandbox.
Value Listed(const Sandbox& box) {
  auto r = Tool(box, {"list"});
  EXPECT_EQ(r.exit, 0) << r.raw;
  EXPECT_EQ(r.json.size(), 1U) << r.raw;
  return r.json.size() == 1 ? r.json[0] : Value();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

TEST_F(VRRPLab, TheMasterHoldsTheVIPAndHandsItOver) {
  Sandbox r1("vr1");
  Sandbox r2("vr2");
  ASSERT_TRUE(r1.Link("eth0", r2, "eth0", "10.7.0.1/24", "10.7.0.2/24").Ok());

  auto saved = Tool(r1, {"save", Instance(200).dump()});
  ASSERT_EQ(saved.exit, 0) << saved.raw;
  EXPECT_EQ(saved.json.value("id", ""), "vrrp-edge");
  EXPECT_EQ(saved.json.value("interval", 0), 1);
  ASSERT_EQ(Tool(r2, {"save", Instance(100).dump()}).exit, 0);
  ASSERT_TRUE(testutil::Eventually([&] { return HasVIP(r1) && !HasVIP(r2); }))
      << r1.ReadFile("/run/systemctl-shim/keepalived.log").value_or("")
      << r2.ReadFile("/run/systemctl-shim/keepalived.log").value_or("");

  // The notify script reported both roles; the lists agree.
  ASSERT_TRUE(testutil::Eventually([&] {
    return r1.ReadFile("/run/norvane-router/vrrp/edge.state").value_or("").starts_with("MASTER ") &&
           r2.ReadFile("/run/norvane-router/vrrp/edge.state").value_or("").starts_with("BACKUP ");
  }));
  Value master = Listed(r1);
  EXPECT_EQ(master.value("state", ""), "MASTER");
  EXPECT_TRUE(master.value("running", false));
  EXPECT_EQ(master.value("virtual_mac", ""), "00:00:5E:00:01:2A");
  Value backup = Listed(r2);
  EXPECT_EQ(backup.value("state", ""), "BACKUP");
  EXPECT_TRUE(backup.value("running", false));
  const std::string state_file = Trim(r2.ReadFile("/run/norvane-router/vrrp/edge.state").value_or(""));
  auto listed_time = core::Time::ParseRFC3339(backup.value("last_transition", ""));
  auto file_time = core::Time::ParseRFC3339(state_file.substr(state_file.find(' ') + 1));
  ASSERT_TRUE(listed_time.has_value() && file_time.has_value()) << backup.dump() << state_file;
  EXPECT_EQ(*listed_time, *file_time);
  EXPECT_FALSE(listed_time->IsZero());
  auto summary = Tool(r2, {"summary"});
  EXPECT_EQ(summary.json.value("backup_instances", -1), 1) << summary.raw;

  // The generated files stay inside: the notify script under the sandbox's
  // /usr/local, the password-bearing files private.
  EXPECT_EQ(r1.ReadFile(kNotifyScriptPath).value_or(""), kNotifyScript);
  EXPECT_FALSE(std::filesystem::exists(kNotifyScriptPath));
  EXPECT_EQ(Trim(r1.Exec({"stat", "-c", "%a", "/etc/keepalived/keepalived.conf"}).output), "600");
  EXPECT_EQ(Trim(r1.Exec({"stat", "-c", "%a", "/etc/norvane-router/vrrp.json"}).output), "600");
  EXPECT_THAT(r1.ReadFile("/etc/keepalived/keepalived.conf").value_or(""), HasSubstr("        auth_pass s3cret\n"));

  // Disabling the master's instance stops its keepalived and removes its
  // configuration; the VIP moves to the backup.
  r1.ClearSystemctlCalls();
  auto off = Tool(r1, {"toggle", "vrrp-edge", "1"});
  ASSERT_EQ(off.exit, 0) << off.raw;
  EXPECT_THAT(r1.SystemctlCalls(), Contains("systemctl stop keepalived"));
  EXPECT_FALSE(r1.FileExists("/etc/keepalived/keepalived.conf"));
  EXPECT_EQ(Trim(r1.Exec({"systemctl", "is-active", "keepalived"}).output), "inactive");
  ASSERT_TRUE(testutil::Eventually([&] { return HasVIP(r2) && !HasVIP(r1); }));
  EXPECT_EQ(Listed(r1).value("state", ""), "DISABLED");
  EXPECT_EQ(Listed(r2).value("state", ""), "MASTER");

  // Enabled again, it takes the VIP back (preempt, the higher priority).
  r1.ClearSystemctlCalls();
  ASSERT_EQ(Tool(r1, {"toggle", "vrrp-edge", "0"}).exit, 0);
  EXPECT_THAT(r1.SystemctlCalls(), Contains("systemctl restart keepalived"));
  ASSERT_TRUE(testutil::Eventually([&] { return HasVIP(r1) && !HasVIP(r2); }));
  EXPECT_EQ(Listed(r1).value("state", ""), "MASTER");
}

TEST_F(VRRPLab, ADamagedFileIsKeptAsideAndKeepalivedLeftRunning) {
  Sandbox r1("vr1");
  Sandbox peer("peer");
  ASSERT_TRUE(r1.Link("eth0", peer, "eth0", "10.7.0.1/24", "10.7.0.2/24").Ok());
  ASSERT_EQ(Tool(r1, {"save", Instance(200).dump()}).exit, 0);
  ASSERT_TRUE(testutil::Eventually([&] { return HasVIP(r1); }));
  const std::string conf = r1.ReadFile("/etc/keepalived/keepalived.conf").value_or("");

  ASSERT_TRUE(r1.WriteFile("/etc/norvane-router/vrrp.json", "{\"instances\": [{\"id\": ", 0600));
  r1.ClearSystemctlCalls();
  auto start = Tool(r1, {"start"});
  ASSERT_EQ(start.exit, 0) << start.raw;
  EXPECT_THAT(r1.SystemctlCalls(), Not(Contains(StartsWith("systemctl stop"))));
  EXPECT_THAT(r1.SystemctlCalls(), Not(Contains(StartsWith("systemctl restart"))));
  EXPECT_EQ(Trim(r1.Exec({"systemctl", "is-active", "keepalived"}).output), "active");
  EXPECT_TRUE(HasVIP(r1));
  EXPECT_EQ(r1.ReadFile("/etc/keepalived/keepalived.conf").value_or(""), conf);
  EXPECT_EQ(Tool(r1, {"list"}).json, Value::array());

  // The next save keeps the damaged bytes aside.
  Value other = Instance(150);
  other["name"] = "core";
  other["vrid"] = 43;
  other["virtual_ips"] = {"10.7.0.101"};
  ASSERT_EQ(Tool(r1, {"save", other.dump()}).exit, 0);
  auto aside = r1.Exec({"sh", "-c", "cat /etc/norvane-router/vrrp.json.bad-*"});
  EXPECT_EQ(aside.output, "{\"instances\": [{\"id\": ");
}

}  // namespace
}  // namespace quenzo::vrrp
