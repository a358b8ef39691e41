// The overall VPN status as the daemon answers it, every kind joined as its
// component joins it (the VPN area's own kinds, then EoIP, then ZoroROV):
// each kind's keys, their order and the total of the active tunnels; and
// the order docs/MAP.md gives.
#include <net/if.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "app/component.h"
#include "daemon/map_doc.h"
#include "eoip/component.h"
#include "eoip/manager.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/temp_dir.h"
#include "vpn/component.h"
#include "vpn/manager.h"
#include "vpn/test_options.h"
#include "zororov/component.h"
#include "zororov/manager.h"

namespace quenzo::daemon {
namespace {

// Builds the VPN area on a fake host and a temporary folder, joins the EoIP and ZoroROV managers
// to its facade, then serves the area's routes so that the tests read the status through the API.
class VPNStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Link eth1;
    eth1.name = "eth1";
    eth1.flags = IFF_UP;
    // The link that the PPPoE client saved in the first test names as its interface.
    host_.netlink.AddLink(eth1);
    metadata_ = std::make_unique<network::MetadataManager>((dir_.path() / "metadata.json").string());
    interfaces_ =
        std::make_unique<network::Manager>(*metadata_, host_.netlink, network::Manager::Options{.start_tasks = false});
    ops_ = std::make_unique<ops::InterfaceOps>(*interfaces_, nullptr);
    // Answers the mangle check with exit status 1, the way iptables -C reports that a rule is not
    // there. It is set before the managers that share this runner are made.
    host_.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
    eoip_ = std::make_unique<eoip::Manager>(eoip::ManagerOptions{.file = dir_.path() / "vpn" / "eoip.json",
                                                                 .io = &eoip_io_,
                                                                 .runner = &host_.runner,
                                                                 .netlink = &host_.netlink});
    zororov_ = std::make_unique<zororov::Manager>(
        zororov::ManagerOptions{.file = dir_.path() / "vpn" / "zororov_instances.json",
                                .io = &zororov_io_,
                                .runner = &host_.runner,
                                .netlink = &host_.netlink});

    // Handed over before BuildAll, so that it is there while the VPN component is being built.
    assembly_.Provide(*ops_);
    assembly_.Add(vpn::NewComponent(vpn::testing::OptionsUnder(dir_.path(), host_.runner, host_.netlink)));
    ASSERT_TRUE(assembly_.BuildAll());
    // Looked up only after BuildAll has succeeded, and checked because the joins below dereference
    // it.
    vpn::Manager* facade = assembly_.Find<vpn::Manager>();
    ASSERT_NE(facade, nullptr);
    // EoIP joins before ZoroROV; the expected answers have their keys in that order, after the VPN
    // area's own kinds.
    ASSERT_TRUE(eoip::JoinVPN(*facade, *eoip_));
    ASSERT_TRUE(zororov::JoinVPN(*facade, *zororov_));
    auto server = api::testing::ServeOnly([&](api::Binder& b) { return assembly_.BindAll(b); });
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // Stops the areas while the managers and the fake host still exist. GoogleTest calls this even
  // when an assertion in SetUp failed, so the assembly may be only partly set up.
  void TearDown() override { assembly_.StopAll(); }

  std::string Status() {
    auto w = api::testing::Call(*server_, "GET", "/api/vpn/status", {{"Authorization", "Bearer tok-read"}});
    // A wrong status does not end the test; the body is still returned, so the comparison that
    // follows shows what was answered.
    EXPECT_EQ(w.status, 200);
    return w.body;
  }

  // Members are destroyed in reverse order: the server first, then the assembly, the managers, the
  // fake host and last the folder. Keep users below what they point to; both tunnel fakes, for
  // instance, take the address of host_'s netlink.
  testutil::TempDir dir_{"vpn-status"};
  host::FakeHost host_;
  host::FakeTunnelIO eoip_io_{nullptr, "198.51.100.1", &host_.netlink};
  host::FakeTunnelIO zororov_io_{nullptr, "192.0.2.1", &host_.netlink};
  std::unique_ptr<network::MetadataManager> metadata_;
  std::unique_ptr<network::Manager> interfaces_;
  std::unique_ptr<ops::InterfaceOps> ops_;
  std::unique_ptr<eoip::Manager> eoip_;
  std::unique_ptr<zororov::Manager> zororov_;
  app::Assembly assembly_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(VPNStatus, EveryKindsKeysInTheirOrder) {
  // Nothing is saved yet, so the counts are zero and the ratio is 1.00x. The body is compared as
  // text, which holds the order of the keys as well as their values.
  EXPECT_EQ(Status(),
            R"j({"total_pppoe":0,"active_pppoe":0,"total_wireguard":0,"active_wireguard":0,"total_wg_peers":0,)j"
            R"j("total_pptp":0,"active_pptp":0,"total_l2tp":0,"active_l2tp":0,"total_ipsec":0,"active_ipsec":0,)j"
            R"j("total_eoip":0,"active_eoip":0,"total_zororov":0,"active_zororov":0,"zororov_saved_bytes":0,)j"
            R"j("zororov_ratio":"1.00x (0% saved)","total_ppp_sessions":0,"pppoe_server_running":false,)j"
            R"j("pptp_server_running":false,"l2tp_server_running":false,"ipsec_server_running":false,)j"
            R"j("total_active_tunnels":0})j"
            "\n");
  // Saved as disabled, so it raises total_pppoe to 1 and leaves active_pppoe at 0.
  ASSERT_TRUE(assembly_.Find<vpn::PPPoEManager>()->Save(
      {.name = "isp", .interface = "eth1", .username = "u", .password = "p", .disabled = true}));
  eoip::EoIPInstance tunnel{.tunnel_id = 1, .remote_address = "198.51.100.2"};
  ASSERT_TRUE(eoip_->Save(tunnel));
  // The one tunnel of the three that counts as active: PPPoE 0, EoIP 0 and ZoroROV 1 make
  // total_active_tunnels 1.
  ASSERT_TRUE(zororov_->Save({.name = "zr0", .mode = "server", .psk = "k pre-shared key"}));
  EXPECT_EQ(Status(),
            R"j({"total_pppoe":1,"active_pppoe":0,"total_wireguard":0,"active_wireguard":0,"total_wg_peers":0,)j"
            R"j("total_pptp":0,"active_pptp":0,"total_l2tp":0,"active_l2tp":0,"total_ipsec":0,"active_ipsec":0,)j"
            R"j("total_eoip":1,"active_eoip":0,"total_zororov":1,"active_zororov":1,"zororov_saved_bytes":0,)j"
            R"j("zororov_ratio":"1.00x (0% saved)","total_ppp_sessions":0,"pppoe_server_running":false,)j"
            R"j("pptp_server_running":false,"l2tp_server_running":false,"ipsec_server_running":false,)j"
            R"j("total_active_tunnels":1})j"
            "\n");
}

TEST_F(VPNStatus, TheMapGivesTheKindsInTheirOrder) {
  // Each kind's "total_" keys, in the order of the answer: the kinds' order.
  const std::string body = Status();
  std::vector<std::string> totals;
  std::string line;
  // The opening quote is part of the search, so a key with "total_" further inside would not
  // match. Keys that are no kind's own, such as total_ppp_sessions and total_active_tunnels, match
  // too and belong on the map's line.
  for (std::size_t at = body.find("\"total_"); at != std::string::npos; at = body.find("\"total_", at + 1)) {
    // Cuts the key out from between its quotes: with the opening quote at 0 and the closing one at
    // 11, the 10 characters of total_eoip remain.
    totals.push_back(body.substr(at + 1, body.find('"', at + 1) - at - 1));
    // Builds the list in the map's own backtick form, so the failure message can give the line as
    // it should read.
    line += (line.empty() ? "`" : ", `") + totals.back() + "`";
  }
  // Both lists must be equal in full, so the map may not leave a key out. A missing "Status
  // totals:" line gives an empty list and fails here too.
  EXPECT_EQ(testutil::MapLineWords("Status totals:"), totals)
      << "docs/MAP.md's status order differs from the answer's; it should read: Status totals: " << line << ".";
}

}  // namespace
}  // namespace quenzo::daemon
