// The order in which the areas learn of an interface rename. Each area names
// its rank in its component.h; this is where the ranks meet: joined in the
// daemon's build order, the areas are told bridges first and the VPN area
// last, the DHCP clients before the DHCP servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/component.h"
#include "dhcp/component.h"
#include "firewall/component.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "routing/component.h"
#include "testing/fake_host.h"
#include "testing/fake_netlink.h"
#include "testing/temp_dir.h"
#include "vpn/component.h"
#include "vrrp/component.h"

namespace quenzo::daemon {
namespace {

TEST(RenameOrder, AreasAreToldInTheirOrder) {
  host::FakeNetlink netlink;
  netlink.AddLink(host::UpVeth("eth1"));
  testutil::TempDir dir("rename-order");
  network::MetadataManager metadata((dir.path() / "metadata.json").string());
  network::Manager interfaces(metadata, netlink, network::Manager::Options{.start_tasks = false});
  ops::InterfaceOps ops(interfaces, nullptr);

  // As the daemon builds them.
  const std::vector<std::pair<std::string, ops::RenameRank>> built = {
      {"vpn", vpn::kRenameRank},
      {"firewall", firewall::kRenameRank},
      {"static routing", routing::kRenameRank},
      {"bridges", bridge::kRenameRank},
      {"dhcp clients", dhcp::kClientRenameRank},
      {"dhcp servers", dhcp::kServerRenameRank},
      {"vrrp", vrrp::kRenameRank},
  };
  std::vector<std::string> told;
  for (const auto& [area, rank] : built) {
    auto joined =
        ops.JoinRename(rank, area, [&told, area](std::string_view, std::string_view) { told.push_back(area); });
    ASSERT_TRUE(joined.has_value()) << joined.error().Message();
  }
  ASSERT_TRUE(ops.Rename("eth1", "wan1").has_value());
  EXPECT_THAT(told, ::testing::ElementsAre("bridges", "dhcp clients", "dhcp servers", "vrrp", "static routing",
                                           "firewall", "vpn"));
}

}  // namespace
}  // namespace quenzo::daemon
