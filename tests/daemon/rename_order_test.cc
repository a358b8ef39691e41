// The order in which the daemon's areas learn of an interface rename. Each
// area names its rank in its component.h and declares it on its component;
// here the ranks of the areas the daemon adds (src/daemon/areas.cc, read
// without building them) meet in the fan-out, which must tell them in the
// order the rename endpoint answers for: the bridges, the DHCP clients and
// servers, VRRP, static routing, the firewall, and the VPN area (its PPPoE
// clients) last. A new area that joins the rename fails here until its rank
// places it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/assembly_access.h"
#include "app/component.h"
#include "daemon/areas.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "testing/fake_host.h"
#include "testing/fake_netlink.h"
#include "testing/temp_dir.h"

namespace quenzo::daemon {
namespace {

TEST(RenameOrder, TheDaemonsAreasAreToldInTheEndpointsOrder) {
  host::FakeNetlink netlink;
  netlink.AddLink(host::UpVeth("eth1"));
  testutil::TempDir dir("rename-order");
  network::MetadataManager metadata((dir.path() / "metadata.json").string());
  network::Manager interfaces(metadata, netlink, network::Manager::Options{.start_tasks = false});
  ops::InterfaceOps ops(interfaces, nullptr);

  app::Assembly areas;
  AddAreas(areas, {});
  std::vector<std::string> told;
  for (const auto& component : app::AssemblyTestAccess::Components(areas)) {
    if (auto rank = component->JoinedRenameRank()) {
      std::string area(component->Name());
      auto joined =
          ops.JoinRename(*rank, area, [&told, area](std::string_view, std::string_view) { told.push_back(area); });
      ASSERT_TRUE(joined.has_value()) << joined.error().Message();
    }
  }
  ASSERT_TRUE(ops.Rename("eth1", "wan1").has_value());
  EXPECT_THAT(told, ::testing::ElementsAre("bridges", "dhcp clients", "dhcp servers", "vrrp", "static routing",
                                           "firewall", "vpn"));
}

}  // namespace
}  // namespace quenzo::daemon
