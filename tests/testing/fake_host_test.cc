/*
 * Drives the fake host with `ip` command lines and checks both the answers and the state they
 * leave behind in the fake netlink and the sysfs folder. RunIp sends each command through the fake
 * runner. The first test walks a table whose order matters, since later steps rely on links and
 * addresses left by earlier ones; the second puts a scripted rule in front of the fake kernel.
 */
#include "testing/fake_host.h"

#include <linux/if.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The index is not set here, as AddLink assigns one to a link whose index is 0.
Link Veth(std::string name) {
  Link l;
  l.name = std::move(name);
  l.kind = "veth";
  l.flags = IFF_UP | IFF_BROADCAST;
  l.mtu = 1500;
  return l;
}

CommandResult RunIp(FakeHost& fake, std::vector<std::string> args) {
  auto r = fake.runner.Run(Command{.program = "ip", .args = std::move(args)});
  // A missing result marks the test as failed without ending it; the default answer below lets the
  // caller's comparisons still run.
  EXPECT_TRUE(r.has_value());
  return r.value_or(CommandResult{});
}

// One `ip` command after another, each answered as the kernel would and
// leaving its effect for the next.
TEST(FakeHostTest, IpCommandsChangeTheLinksNetlinkReports) {
  testutil::TempDir dir;
  FakeHost fake({.sysfs_root = dir.path() / "sys"});
  fake.netlink.AddLink(Veth("eth1"));
  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string output;
  };
  // Exit codes tell the refusals apart: 2 for an errno from the kernel, 255 for a bad argument
  // value (br9 as master), 1 for a device that is not there (eth9).
  const std::vector<Step> steps = {
      {{"link", "add", "br0", "type", "bridge", "vlan_filtering", "0"}, 0, ""},
      {{"link", "add", "br0", "type", "bridge"}, 2, "RTNETLINK answers: File exists\n"},
      {{"link", "set", "eth1", "master", "br0"}, 0, ""},
      {{"link", "set", "eth1", "master", "br9"}, 255, "Error: argument \"br9\" is wrong: Device does not exist\n"},
      {{"link", "set", "eth9", "up"}, 1, "Cannot find device \"eth9\"\n"},
      {{"link", "set", "br0", "type", "bridge", "vlan_filtering", "1"}, 0, ""},
      {{"link", "set", "dev", "br0", "up", "mtu", "9000"}, 0, ""},
      {{"addr", "add", "10.0.0.1/24", "dev", "br0"}, 0, ""},
      {{"addr", "add", "10.0.0.1/24", "dev", "br0"}, 2, "RTNETLINK answers: File exists\n"},
      {{"addr", "add", "fd00::1/64", "dev", "br0"}, 0, ""},
      {{"addr", "del", "10.9.9.9/24", "dev", "br0"}, 2, "RTNETLINK answers: Cannot assign requested address\n"},
      {{"addr", "del", "fd00::1/64", "dev", "br0"}, 0, ""},
      {{"addr", "add", "10.0.0.2/24", "dev", "eth9"}, 1, "Cannot find device \"eth9\"\n"},
      {{"link", "set", "br0", "down", "name", "lan0"}, 0, ""},
  };
  for (const auto& s : steps) {
    // All steps fail on the same source lines, so the trace names the one at fault.
    SCOPED_TRACE(::testing::PrintToString(s.args));
    CommandResult r = RunIp(fake, s.args);
    EXPECT_EQ(r.exit_code, s.exit);
    EXPECT_EQ(r.output, s.output);
  }
  // The last step renamed the bridge, so its state must now be found under the new name only.
  EXPECT_FALSE(fake.netlink.Find("br0"));
  auto lan0 = fake.netlink.Find("lan0");
  ASSERT_TRUE(lan0);
  EXPECT_EQ(lan0->kind, "bridge");
  EXPECT_EQ(lan0->mtu, 9000);
  EXPECT_EQ(lan0->flags & IFF_UP, 0u);
  // Six bytes as two hex digits each plus five colons make 17, so the bridge got an address though
  // no command gave one.
  EXPECT_EQ(lan0->MAC().size(), 17u);
  EXPECT_EQ(fake.netlink.Find("eth1")->master_index, lan0->index);
  EXPECT_THAT(fake.netlink.AddressesOf("lan0"), ElementsAre("10.0.0.1/24"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sys/class/net/lan0/bridge"));
  EXPECT_THAT(fake.netlink.Changes(), IsEmpty()) << "effects are no netlink requests";

  // Deleting the bridge frees its port and takes its addresses and folder.
  EXPECT_EQ(RunIp(fake, {"link", "del", "lan0"}).exit_code, 0);
  EXPECT_EQ(RunIp(fake, {"link", "del", "lan0"}).output, "Cannot find device \"lan0\"\n");
  EXPECT_FALSE(fake.netlink.Find("lan0"));
  EXPECT_EQ(fake.netlink.Find("eth1")->master_index, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sys/class/net/lan0"));
  // Releasing a port that has no master any more still succeeds.
  EXPECT_EQ(RunIp(fake, {"link", "set", "eth1", "nomaster"}).exit_code, 0);
}

// A rule of the test answers instead of the fake kernel, and nothing happens.
TEST(FakeHostTest, ATestRuleReplacesTheAnswerAndTheEffect) {
  FakeHost fake;
  // The three-argument prefix covers br0 only, so br1 below still reaches the fake kernel.
  fake.runner.Expect("ip", {"link", "add", "br0"}).Returns("RTNETLINK answers: Operation not supported\n", 2);
  EXPECT_EQ(RunIp(fake, {"link", "add", "br0", "type", "bridge"}).exit_code, 2);
  EXPECT_FALSE(fake.netlink.Find("br0"));
  EXPECT_EQ(RunIp(fake, {"link", "add", "br1", "type", "bridge"}).exit_code, 0);
  EXPECT_TRUE(fake.netlink.Find("br1"));
  EXPECT_THAT(fake.runner.CallLines(), ElementsAre("ip link add br0 type bridge", "ip link add br1 type bridge"));
}

}  // namespace
}  // namespace quenzo::host
