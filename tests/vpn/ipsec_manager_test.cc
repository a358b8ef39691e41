// The IPsec site-to-site manager against a recording runner and temporary
// folders: what is stored, written and run; a tunnel's state from its own
// SAs; and that a state change starts or stops the tunnel in the
// background.
#include "vpn/ipsec_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "vpn/vpn_test_support.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Read;

class IPSecManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    manager_.reset();
    manager_ = std::make_unique<IPSecManager>(
        runner_, IPSecOptions{.store_dir = tmp_.path() / "vpn", .swanctl_dir = tmp_.path() / "swanctl"});
  }
  testutil::TempDir tmp_{"ipsec"};
  host::FakeRunner runner_;
  std::unique_ptr<IPSecManager> manager_;
};

TEST_F(IPSecManagerTest, SaveWritesTheFileAndReloads) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "branch office",
                                        .remote_addrs = "192.0.2.2",
                                        .preshared_key = "k",
                                        .local_subnet = "10.1.0.0/24",
                                        .remote_subnet = "10.2.0.0/24"}));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl start strongswan", "swanctl --load-all"));
  const std::string conf = Read(tmp_.path() / "swanctl/tunnels.conf");
  EXPECT_THAT(conf, HasSubstr("    branch_office {\n"));
  EXPECT_THAT(conf, HasSubstr("            branch_office_p2 {\n"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "swanctl/tunnels.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat((tmp_.path() / "vpn/ipsec.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  Open();
  ASSERT_EQ(manager_->List().size(), 1U);
  EXPECT_EQ(manager_->List()[0].local_subnets, std::vector<std::string>{"10.1.0.0/24"});

  // Two tunnels may not share a strongSwan name.
  auto clash = manager_->SaveConnection({.name = "branch_office", .remote_addrs = "192.0.2.3"});
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Message(), StartsWith("name: "));
  auto bad = manager_->SaveConnection({.name = "x", .remote_addrs = "192.0.2.3 }\nsecrets {"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("remote_addrs: "));
  EXPECT_EQ(manager_->SaveConnection({}).error().Message(), "connection name is required");
  EXPECT_EQ(Read(tmp_.path() / "swanctl/tunnels.conf"), conf);

  // The last delete leaves the two empty sections and a null list.
  ASSERT_TRUE(manager_->DeleteConnection("branch office"));
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), HasSubstr("connections {\n}\n\nsecrets {\n}\n"));
  EXPECT_THAT(Read(tmp_.path() / "vpn/ipsec.json"), HasSubstr("\"connections\": null"));
}

TEST_F(IPSecManagerTest, StartTriesTheChildThenTheConnection) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "b o", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  runner_.ClearCalls();
  runner_.Expect("swanctl", {"--initiate"}).Returns("[IKE] no shared key found\n", 1);
  auto failed = manager_->StartTunnel("b o");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to initiate IPSec tunnel b o: [IKE] no shared key found\n / [IKE] no shared key found\n");
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl start strongswan", "swanctl --load-all",
                                               "swanctl --initiate --child b_o_p2", "swanctl --initiate --child b_o"));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->StopTunnel("b o"));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("swanctl --terminate --child b_o_p2", "swanctl --terminate --child b_o",
                                               "swanctl --terminate --ike b_o"));
}

TEST_F(IPSecManagerTest, StatusIsReadTunnelByTunnel) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "site-b", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  ASSERT_TRUE(manager_->SaveConnection({.name = "site", .remote_addrs = "192.0.2.3", .preshared_key = "k"}));
  runner_.Expect("swanctl", {"--list-sas"})
      .Returns("site-b: #2, ESTABLISHED, IKEv2, 1_i* 2_r\n  site-b_p2: #1, reqid 1, INSTALLED, TUNNEL-in-UDP\n");
  IPSecStatus st = manager_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.active_sas, 1);
  EXPECT_EQ(st.connections[0].status, "ESTABLISHED");
  EXPECT_TRUE(st.connections[0].running);
  EXPECT_EQ(st.connections[1].status, "DISCONNECTED") << "its name is only part of another's";
  runner_.Expect("swanctl", {"--list-sas"}).Returns("connecting to 'unix:///var/run/charon.vici' failed", 1);
  st = manager_->GetStatus();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.connections[0].status, "DISCONNECTED");
}

TEST_F(IPSecManagerTest, StateChangesWriteFirstThenStartInTheBackground) {
  ASSERT_TRUE(
      manager_->SaveConnection({.name = "t", .remote_addrs = "192.0.2.2", .preshared_key = "k", .disabled = true}));
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), Not(HasSubstr("    t {")));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetEnabled("t", true));
  manager_->WaitIdle();
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), HasSubstr("    t {"));
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("systemctl start strongswan", "swanctl --load-all", "systemctl start strongswan",
                          "swanctl --load-all", "swanctl --initiate --child t_p2"));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetEnabled("t", false));
  manager_->WaitIdle();
  EXPECT_THAT(runner_.CallLines(), ::testing::Contains("swanctl --terminate --ike t"));
  EXPECT_EQ(manager_->SetEnabled("u", true).error().Message(), "connection \"u\" not found");
}

}  // namespace
}  // namespace quenzo::vpn
