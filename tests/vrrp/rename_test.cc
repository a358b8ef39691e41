// An interface rename through the operations layer reaches the VRRP
// instances once the VRRP component's participant joined: the instance
// follows the link and keepalived gets the new configuration.
#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings_file.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "ops/interfaces_access.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "vrrp/component.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A single Rename on the operations layer has to travel through the network manager and the joined
// VRRP participant into the stored instance, the keepalived file and a service restart. The
// instance is saved under the old name first, and the test then checks each of those ends in turn.
TEST(VRRPRename, ARenameReachesTheInstancesAndKeepalived) {
  testutil::TempDir tmp("vrrp-rename");
  host::FakeNetlink nl;
  host::FakeRunner runner;
  host::Link eth0;
  eth0.name = "eth0";
  eth0.flags = IFF_UP;
  eth0.operstate = static_cast<std::uint8_t>(host::OperState::kUp);
  nl.AddLink(eth0);
  network::MetadataManager metadata((tmp.path() / "metadata.json").string());
  network::Manager interfaces(metadata, nl, network::Manager::Options{.start_tasks = false});
  ops::InterfaceOps ops(interfaces, nullptr);
  const ManagerOptions options{.store_path = tmp.path() / "vrrp.json",
                               .keepalived_conf = tmp.path() / "keepalived.conf",
                               .notify_script = tmp.path() / "vrrp-notify.sh",
                               .state_dir = tmp.path() / "state"};
  Manager vrrp(runner, nl, options);
  // Joining has to come before the rename, since only participants known by then are told of it.
  ASSERT_TRUE(JoinInterfaceOps(ops, vrrp).has_value());
  EXPECT_THAT(ops::InterfaceOpsTestAccess::RenameParticipants(ops), Contains("vrrp"));
  ASSERT_TRUE(vrrp.Save({.name = "edge", .interface = "eth0", .vrid = 42, .virtual_ips = {"192.0.2.1/24"}}));

  // Save has already restarted keepalived for the new instance. Without clearing, the last check
  // could pass on that earlier restart.
  runner.ClearCalls();
  ASSERT_TRUE(ops.Rename("eth0", "lan0").has_value());
  EXPECT_EQ(vrrp.List().at(0).interface, "lan0");
  auto conf = host::ReadFile(options.keepalived_conf);
  // Both layers are checked before the double dereference below: the read worked and the file
  // exists.
  ASSERT_TRUE(conf && conf->has_value());
  EXPECT_THAT(**conf, HasSubstr("    interface lan0\n"));
  EXPECT_THAT(**conf, HasSubstr("        192.0.2.1/24 dev lan0\n"));
  // The interface name is written in more than one place, at least the interface line and each
  // address's dev part, so no trace of the old one may remain.
  EXPECT_THAT(**conf, Not(HasSubstr("eth0")));
  EXPECT_THAT(runner.CallLines("systemctl"), Contains("systemctl restart keepalived"));
}

}  // namespace
}  // namespace quenzo::vrrp
