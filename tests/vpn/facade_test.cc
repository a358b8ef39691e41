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
#include "ops/interfaces_access.h"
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

TEST(VPNFacade, WithoutMembersOnlyTheTotalIsShown) {
  Manager facade;
  EXPECT_THAT(facade.Members(), IsEmpty());
  EXPECT_EQ(core::json::DumpBody(facade.GetOverallStatus()), R"({"total_active_tunnels":0})"
                                                             "\n");
  facade.RenameInterface("eth0", "wan0");  // no PPPoE member: nothing to tell
}

// A member of the test's own: its counts go to its own keys ("total_NAME",
// "active_NAME") at the place given.
Manager::Member Counting(std::string name, int place, std::function<KindCounts()> read) {
  Manager::Member m{std::move(name), StatusPlace{place}, {}, {}};
  if (read) {
    m.read = [kind = m.name, read = std::move(read)] { return Manager::TotalAndActive(kind, read()); };
  }
  return m;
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
  // The first to join stands last in the status: its place is the highest.
  ASSERT_TRUE(facade.Join({"ZoroROV",
                           StatusPlace{700},
                           [&note] {
                             note("zororov");
                             KindStatus s;
                             s.keys["total_zororov"] = 4;
                             s.keys["zororov_saved_bytes"] = 1ULL << 40;
                             s.keys["zororov_ratio"] = "1.50x";
                             s.active = 3;
                             return s;
                           },
                           {}}));
  // One member's reader (a kind that asks systemctl and swanctl) waits until
  // another's (one that asks swanctl) has been asked too: in turn they would
  // wait out the limit.
  bool side_by_side = false;
  ASSERT_TRUE(facade.Join(Counting("slow", 100, [&] {
    note("slow");
    std::unique_lock lock(mu);
    side_by_side = cv.wait_for(lock, std::chrono::seconds(20), [&] { return noted("slower"); });
    return KindCounts{5, 5};
  })));
  bool slower_saw_slow = false;
  ASSERT_TRUE(facade.Join(Counting("slower", 200, [&] {
    {
      // Not before the other reader has started.
      std::unique_lock lock(mu);
      slower_saw_slow = cv.wait_for(lock, std::chrono::seconds(20), [&] { return noted("slow"); });
    }
    note("slower");
    return KindCounts{8, 2};
  })));
  Manager::Member renaming = Counting("renaming", 300, [&note] {
    note("renaming");
    return KindCounts{2, 1};
  });
  renaming.rename = [&renames](std::string_view o, std::string_view n) { renames.emplace_back(o, n); };
  ASSERT_TRUE(facade.Join(std::move(renaming)));
  EXPECT_THAT(facade.Members(), ElementsAre("ZoroROV", "slow", "slower", "renaming"));

  // A kind joins once, at a place of its own; the second reader is refused
  // and the first stays.
  auto again = facade.Join(Counting("slow", 400, [] { return KindCounts{100, 100}; }));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "VPN member slow joined twice");
  auto taken = facade.Join(Counting("other", 200, [] { return KindCounts{100, 100}; }));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "VPN member other takes place 200 of the status, which slower holds");
  EXPECT_FALSE(facade.Join(Counting("empty", 500, {}))) << "an empty reader is no member";
  EXPECT_FALSE(facade.Join(Manager::Member{"bare", StatusPlace{600}, {}, {}})) << "an empty reader is no member";
  EXPECT_THAT(facade.Members(), ElementsAre("ZoroROV", "slow", "slower", "renaming"));

  const core::json::Value st = facade.GetOverallStatus();
  EXPECT_THAT(asked, UnorderedElementsAre("zororov", "slow", "slower", "renaming"));
  EXPECT_TRUE(side_by_side && slower_saw_slow) << "the members are asked at once, not one after another";
  // Every member's keys are written, each once, in the order of the
  // members' places, and the active tunnels of all add up.
  EXPECT_EQ(core::json::DumpBody(st),
            R"({"total_slow":5,"active_slow":5,"total_slower":8,"active_slower":2,"total_renaming":2,)"
            R"("active_renaming":1,"total_zororov":4,"zororov_saved_bytes":1099511627776,"zororov_ratio":"1.50x",)"
            R"("total_active_tunnels":11})"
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
  EXPECT_THAT(ops::InterfaceOpsTestAccess::RenameParticipants(ops), ElementsAre("firewall", "vpn"));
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
    auto st = core::json::Parse(w.body);
    ASSERT_TRUE(st) << w.body;
    EXPECT_EQ(st->value("total_pppoe", -1), 1);
    EXPECT_EQ(st->value("active_pppoe", -1), 0);
    EXPECT_EQ(st->value("total_wireguard", -1), 0);
  }
  assembly.StopAll();
}

}  // namespace
}  // namespace quenzo::vpn
