// The VPN facade: the overall status with no members, with every member, and
// with members that joined twice; the rename reaching the PPPoE clients
// through the operations layer; and the status endpoint.
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "app/component.h"
#include "core/json.h"
#include "host/settings_file.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/default_routes.h"
#include "ops/interfaces.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "vpn/api_handlers.h"
#include "vpn/component.h"
#include "vpn/manager.h"
#include "vpn/test_options.h"

namespace quenzo::vpn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kNoMembers =
    R"({"total_pppoe":0,"active_pppoe":0,"total_wireguard":0,"active_wireguard":0,"total_wg_peers":0,)"
    R"("total_pptp":0,"active_pptp":0,"total_l2tp":0,"active_l2tp":0,"total_ipsec":0,"active_ipsec":0,)"
    R"("total_eoip":0,"active_eoip":0,"total_zororov":0,"active_zororov":0,"zororov_saved_bytes":0,)"
    R"("zororov_ratio":"","total_ppp_sessions":0,"pppoe_server_running":false,"pptp_server_running":false,)"
    R"("l2tp_server_running":false,"ipsec_server_running":false,"total_active_tunnels":0})"
    "\n";

TEST(VPNFacade, WithoutMembersEveryKeyIsZeroInOrder) {
  Manager facade;
  EXPECT_THAT(facade.Members(), IsEmpty());
  EXPECT_EQ(core::json::EncodeBody(facade.GetOverallStatus()), kNoMembers);
  facade.RenameInterface("eth0", "wan0");  // no PPPoE member: nothing to tell
}

// A member of the test's own: its counts go to the EoIP keys of the status
// under the name given.
Manager::Member EoIPLike(std::string name, std::function<KindCounts()> read) {
  return Manager::Counting<KindCounts>(std::move(name), std::move(read), [](const KindCounts& c, OverallVPNStatus& st) {
    st.total_eoip += c.total;
    st.active_eoip += c.active;
    st.total_active_tunnels += c.active;
  });
}

TEST(VPNFacade, EveryMemberCountsAndTheActiveTunnelsAddUp) {
  Manager facade;
  // The readers run side by side: what they note is guarded.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;
  auto note = [&](std::string name) {
    std::lock_guard lock(mu);
    asked.push_back(std::move(name));
    cv.notify_all();
  };
  auto noted = [&asked](const char* name) { return std::find(asked.begin(), asked.end(), name) != asked.end(); };
  std::vector<std::pair<std::string, std::string>> renames;
  ASSERT_TRUE(facade.Join(Manager::Counting<ZoroROVCounts>(
      "ZoroROV",
      [&note] {
        note("zororov");
        return ZoroROVCounts{.total = 4, .active = 3, .saved_bytes = 1ULL << 40, .ratio = "1.50x"};
      },
      [](const ZoroROVCounts& c, OverallVPNStatus& st) {
        st.total_zororov = c.total;
        st.active_zororov = c.active;
        st.zororov_saved_bytes = c.saved_bytes;
        st.zororov_ratio = c.ratio;
        st.total_active_tunnels += c.active;
      })));
  // One member's reader (a kind that asks systemctl and swanctl) waits until
  // another's (one that asks swanctl) has been asked too: in turn they would
  // wait out the limit.
  bool side_by_side = false;
  ASSERT_TRUE(facade.Join(EoIPLike("slow", [&] {
    note("slow");
    std::unique_lock lock(mu);
    side_by_side = cv.wait_for(lock, std::chrono::seconds(20), [&] { return noted("slower"); });
    return KindCounts{5, 5};
  })));
  bool slower_saw_slow = false;
  ASSERT_TRUE(facade.Join(EoIPLike("slower", [&] {
    {
      // Not before the other reader has started.
      std::unique_lock lock(mu);
      slower_saw_slow = cv.wait_for(lock, std::chrono::seconds(20), [&] { return noted("slow"); });
    }
    note("slower");
    return KindCounts{8, 2};
  })));
  Manager::Member renaming = EoIPLike("renaming", [&note] {
    note("renaming");
    return KindCounts{2, 1};
  });
  renaming.rename = [&renames](std::string_view o, std::string_view n) { renames.emplace_back(o, n); };
  ASSERT_TRUE(facade.Join(std::move(renaming)));
  EXPECT_THAT(facade.Members(), ElementsAre("ZoroROV", "slow", "slower", "renaming"));

  // A kind joins once; the second reader is refused and the first stays.
  auto again = facade.Join(EoIPLike("slow", [] { return KindCounts{100, 100}; }));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "VPN member slow joined twice");
  EXPECT_FALSE(facade.Join(EoIPLike("empty", {}))) << "an empty reader is no member";
  EXPECT_FALSE(facade.Join(Manager::Member{"bare", {}, {}})) << "an empty reader is no member";
  EXPECT_THAT(facade.Members(), ElementsAre("ZoroROV", "slow", "slower", "renaming"));

  const OverallVPNStatus st = facade.GetOverallStatus();
  EXPECT_THAT(asked, UnorderedElementsAre("zororov", "slow", "slower", "renaming"));
  EXPECT_TRUE(side_by_side && slower_saw_slow) << "the members are asked at once, not one after another";
  // Every member's counts are written, each once; the keys of kinds that did
  // not join stay as they were.
  EXPECT_EQ(core::json::EncodeBody(st),
            R"({"total_pppoe":0,"active_pppoe":0,"total_wireguard":0,"active_wireguard":0,"total_wg_peers":0,)"
            R"("total_pptp":0,"active_pptp":0,"total_l2tp":0,"active_l2tp":0,"total_ipsec":0,"active_ipsec":0,)"
            R"("total_eoip":15,"active_eoip":8,"total_zororov":4,"active_zororov":3,)"
            R"("zororov_saved_bytes":1099511627776,"zororov_ratio":"1.50x","total_ppp_sessions":0,)"
            R"("pppoe_server_running":false,"pptp_server_running":false,"l2tp_server_running":false,)"
            R"("ipsec_server_running":false,"total_active_tunnels":11})"
            "\n");

  facade.RenameInterface("eth1", "wan1");
  EXPECT_THAT(renames, ElementsAre(std::pair<std::string, std::string>{"eth1", "wan1"}));
}

// The component offers the facade with its kinds joined, joins the rename
// fan-out last among the areas (after the firewall), and serves the status
// route.
TEST(VPNComponent, OffersTheFacadeJoinsTheRenameAndServesTheStatus) {
  testutil::TempDir tmp("vpn-component");
  host::FakeNetlink nl;
  host::Link eth1;
  eth1.name = "eth1";
  eth1.flags = IFF_UP;
  nl.AddLink(eth1);
  network::MetadataManager metadata((tmp.path() / "metadata.json").string());
  network::Manager interfaces(metadata, nl, network::Manager::Options{.start_tasks = false});
  ops::InterfaceOps ops(interfaces, nullptr);
  ASSERT_TRUE(ops.JoinRename(ops::RenameRank{kRenameRank.value - 1}, "firewall", [](auto, auto) {}));

  host::FakeRunner runner;
  app::Assembly assembly;
  assembly.Provide(ops);
  assembly.Add(NewComponent(testing::OptionsUnder(tmp.path(), runner, nl)));
  ASSERT_TRUE(assembly.BuildAll());
  Manager* facade = assembly.Find<Manager>();
  ASSERT_NE(facade, nullptr);
  EXPECT_THAT(facade->Members(), ElementsAre("PPPoE", "WireGuard", "PPTP", "L2TP", "IPSec", "PPPServer"));
  EXPECT_THAT(ops.RenameParticipants(), ElementsAre("firewall", "vpn"));
  EXPECT_NE(assembly.Find<ops::OwnedDefaultRoutes>(), nullptr) << "offered to static routing";

  // A rename reaches the PPPoE clients through the facade: the client and
  // its peers file follow the link.
  PPPoEManager* pppoe = assembly.Find<PPPoEManager>();
  ASSERT_NE(pppoe, nullptr);
  ASSERT_TRUE(pppoe->Save({.name = "isp", .interface = "eth1", .username = "u", .password = "p", .disabled = true}));
  ASSERT_TRUE(ops.Rename("eth1", "wan1"));
  EXPECT_EQ(pppoe->List().at(0).interface, "wan1");
  auto peers = host::ReadFile(tmp.path() / "ppp/peers/isp");
  ASSERT_TRUE(peers && peers->has_value());
  EXPECT_THAT(**peers, ::testing::HasSubstr("plugin rp-pppoe.so wan1\n"));

  auto server = api::testing::ServeOnly([&](api::Binder& b) { return assembly.BindAll(b); });
  ASSERT_TRUE(server) << server.error().Message();
  for (const char* token : {"tok-full", "tok-read"}) {
    auto w =
        api::testing::Call(**server, "GET", "/api/vpn/status", {{"Authorization", std::string("Bearer ") + token}});
    EXPECT_EQ(w.status, 200);
    auto st = core::json::Decode<OverallVPNStatus>(w.body);
    ASSERT_TRUE(st) << w.body;
    EXPECT_EQ(st->total_pppoe, 1);
    EXPECT_EQ(st->active_pppoe, 0);
    EXPECT_EQ(st->total_wireguard, 0);
  }
  assembly.StopAll();
}

}  // namespace
}  // namespace quenzo::vpn
