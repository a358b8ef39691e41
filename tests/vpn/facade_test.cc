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
  auto kind = [&note](std::string name, std::int64_t total, std::int64_t active) {
    return [&note, name, total, active] {
      note(name);
      return KindCounts{total, active};
    };
  };
  std::vector<std::pair<std::string, std::string>> renames;
  ASSERT_TRUE(facade.JoinZoroROV([&note] {
    note("zororov");
    return ZoroROVCounts{.total = 4, .active = 3, .saved_bytes = 1ULL << 40, .ratio = "1.50x"};
  }));
  // The PPP server's reader (which asks systemctl and swanctl) waits until
  // IPsec's (which asks swanctl) has been asked too: in turn they would
  // wait out the limit.
  bool side_by_side = false;
  ASSERT_TRUE(facade.JoinPPPServer([&] {
    note("ppp server");
    std::unique_lock lock(mu);
    side_by_side = cv.wait_for(lock, std::chrono::seconds(20),
                               [&] { return std::find(asked.begin(), asked.end(), "ipsec") != asked.end(); });
    return PPPServerCounts{.sessions = 5, .pppoe_running = true, .l2tp_running = true};
  }));
  ASSERT_TRUE(facade.JoinPPPoE(kind("pppoe", 2, 1),
                               [&renames](std::string_view o, std::string_view n) { renames.emplace_back(o, n); }));
  ASSERT_TRUE(facade.JoinWireGuard([&note] {
    note("wireguard");
    return WireGuardCounts{.interfaces = 3, .running = 2, .peers = 7};
  }));
  ASSERT_TRUE(facade.JoinPPTP(kind("pptp", 1, 0)));
  ASSERT_TRUE(facade.JoinL2TP(kind("l2tp", 6, 6)));
  bool ipsec_saw_ppp = false;
  ASSERT_TRUE(facade.JoinIPSec([&] {
    {
      // Not before the PPP server's reader has started.
      std::unique_lock lock(mu);
      ipsec_saw_ppp = cv.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return std::find(asked.begin(), asked.end(), "ppp server") != asked.end(); });
    }
    note("ipsec");
    return KindCounts{8, 2};
  }));
  ASSERT_TRUE(facade.JoinEoIP(kind("eoip", 9, 4)));
  EXPECT_THAT(facade.Members(),
              ElementsAre("PPPoE", "WireGuard", "PPTP", "L2TP", "IPSec", "EoIP", "PPPServer", "ZoroROV"));

  // A kind joins once; the second reader is refused and the first stays.
  auto again = facade.JoinEoIP(kind("eoip again", 100, 100));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "VPN member EoIP joined twice");
  EXPECT_FALSE(facade.JoinWireGuard({})) << "an empty reader is no member";

  const OverallVPNStatus st = facade.GetOverallStatus();
  EXPECT_THAT(asked,
              UnorderedElementsAre("pppoe", "wireguard", "pptp", "l2tp", "ipsec", "eoip", "zororov", "ppp server"));
  EXPECT_TRUE(side_by_side && ipsec_saw_ppp) << "the members are asked at once, not one after another";
  EXPECT_EQ(core::json::EncodeBody(st),
            R"({"total_pppoe":2,"active_pppoe":1,"total_wireguard":3,"active_wireguard":2,"total_wg_peers":7,)"
            R"("total_pptp":1,"active_pptp":0,"total_l2tp":6,"active_l2tp":6,"total_ipsec":8,"active_ipsec":2,)"
            R"("total_eoip":9,"active_eoip":4,"total_zororov":4,"active_zororov":3,)"
            R"("zororov_saved_bytes":1099511627776,"zororov_ratio":"1.50x","total_ppp_sessions":5,)"
            R"("pppoe_server_running":true,"pptp_server_running":false,"l2tp_server_running":true,)"
            R"("ipsec_server_running":false,"total_active_tunnels":23})"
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
  ASSERT_TRUE(ops.JoinRename(ops::RenameRank::kFirewall, "firewall", [](auto, auto) {}));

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
