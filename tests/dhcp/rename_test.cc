// An interface rename through the operations layer reaches the DHCP client
// and DHCP server managers as their components join it: the real interfaces,
// metadata and DHCP managers on a fake host.
#include <net/if.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dhcp/client_manager.h"
#include "dhcp/component.h"
#include "dhcp/dhcp_test_support.h"
#include "dhcp/server_manager.h"
#include "dnsmasq/controller.h"
#include "host/settings_file.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "ops/interfaces_access.h"
#include "testing/fake_host.h"
#include "testing/temp_dir.h"

namespace quenzo::dhcp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using test_support::Slurp;

// Before each test eth1 has a running dhclient and a DHCP server, and eth2 is there as a name
// already taken. Members are declared after the ones they are built on, so they are destroyed
// before them.
class DHCPRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.netlink.AddLink(host::UpVeth("eth1"));
    fake_.netlink.AddLink(host::UpVeth("eth2"));
    // dhclient on a model of /proc: its pid file and /proc/PID/cmdline.
    using Answer = core::Result<host::CommandResult>;
    // Each start takes the next pid and leaves the two traces a real dhclient would: its command
    // line under the model of /proc and its pid file.
    fake_.runner.Expect("dhclient", {"-4", "-nw"}).Calls([this](const host::Command& c) -> Answer {
      const int pid = next_pid_++;
      std::string cmdline = "/sbin/dhclient";
      // The kernel ends each argument in /proc/PID/cmdline with a NUL. It is appended as a
      // character, because the string literal "\0" would append nothing.
      cmdline += '\0';
      for (const auto& a : c.args) {
        cmdline += a;
        cmdline += '\0';
      }
      // The process entry is written before the pid file, so a reader that finds the pid also
      // finds the process it names.
      EXPECT_TRUE(host::WriteFileAtomic(dir_ / "proc" / std::to_string(pid) / "cmdline", cmdline, 0444));
      // The fourth argument is taken as the path of the pid file; at() throws if dhclient is
      // started with fewer.
      EXPECT_TRUE(host::WriteFileAtomic(c.args.at(3), std::to_string(pid) + "\n", 0644));
      return host::CommandResult{};
    });
    // The second argument is the pid, as in "kill -TERM 5000". Removing its folder is how the
    // process ends in this model, whatever the signal.
    fake_.runner.Expect("kill").Calls([this](const host::Command& c) -> Answer {
      fs::remove_all(dir_ / "proc" / c.args.at(1));
      return host::CommandResult{};
    });

    metadata_ = std::make_unique<network::MetadataManager>((dir_ / "metadata.json").string());
    interfaces_ = std::make_unique<network::Manager>(
        *metadata_, fake_.netlink,
        network::Manager::Options{.proc_net_dev = (dir_ / "proc_net_dev").string(), .start_tasks = false});
    ops_ = std::make_unique<ops::InterfaceOps>(*interfaces_, nullptr);
    clients_ = std::make_unique<Manager>(fake_.runner, fake_.netlink,
                                         ClientManagerOptions{.store_path = dir_ / "dhcp_clients.json",
                                                              .etc_dir = dir_ / "etc",
                                                              .run_dir = dir_ / "run",
                                                              .lease_dir = dir_ / "lib",
                                                              .proc_dir = dir_ / "proc",
                                                              .stop_grace = 30ms,
                                                              .start_wait = 500ms});
    servers_ = std::make_unique<ServerManager>(
        ctl_, fake_.netlink,
        ServerManagerOptions{.store_path = dir_ / "dhcp_server.json", .conf_path = Conf(), .leases_path = dir_ / "l"});
    // Both managers join before a rename is made, clients first; the first test expects the
    // participants in this order.
    ASSERT_TRUE(JoinInterfaceOps(*ops_, *clients_).has_value());
    ASSERT_TRUE(JoinInterfaceOps(*ops_, *servers_).has_value());

    // This starts the first dhclient, which gets pid 5000.
    ASSERT_TRUE(clients_->AddClient({.interface = "eth1", .enabled = true}).has_value());
    ASSERT_TRUE(servers_->RunSetupWizard({.interface = "eth1"}).has_value());
  }

  // Lies in the folder that ctl_ is given as its conf_dir.
  fs::path Conf() const { return dir_ / "dnsmasq.d" / "quenzo_dhcp.conf"; }

  std::vector<std::string> ClientRows() {
    std::vector<std::string> rows;
    for (const auto& c : clients_->ListClients()) {
      rows.push_back(c.id + " " + c.interface + " " + c.status);
    }
    return rows;
  }

  testutil::TempDir dir_;
  host::FakeHost fake_;
  int next_pid_ = 5000;
  dnsmasq::Controller ctl_{fake_.runner, {.conf_dir = dir_ / "dnsmasq.d"}};
  std::unique_ptr<network::MetadataManager> metadata_;
  std::unique_ptr<network::Manager> interfaces_;
  std::unique_ptr<ops::InterfaceOps> ops_;
  std::unique_ptr<Manager> clients_;
  std::unique_ptr<ServerManager> servers_;
};

// The client follows the link under the new name's id with a dhclient on the
// new name; the servers bound to it follow too and dnsmasq is restarted with
// the new name; a client for the old name can then be created again.
TEST_F(DHCPRenameTest, ClientAndServerFollowTheLink) {
  EXPECT_THAT(ops::InterfaceOpsTestAccess::RenameParticipants(*ops_), ElementsAre("dhcp clients", "dhcp servers"));
  // Drops the calls made by SetUp, so the call lists below hold those of the rename alone.
  fake_.runner.ClearCalls();
  ASSERT_TRUE(ops_->Rename("eth1", "lan1").has_value());

  EXPECT_THAT(ClientRows(), ElementsAre("dhcp-lan1 lan1 searching"));
  // 5000 is the dhclient started in SetUp for eth1. Its process entry goes with the first signal,
  // and exactly one kill is expected.
  EXPECT_THAT(fake_.runner.CallLines("kill"), ElementsAre("kill -TERM 5000"));
  // The interface is dhclient's last argument; the leading blank makes sure that it is the whole
  // argument and not the end of a longer name.
  EXPECT_THAT(fake_.runner.CallLines("dhclient"), ElementsAre(EndsWith(" lan1")));
  // The old name must be gone from the id as well as from the interface, or a later load would
  // bring it back.
  EXPECT_THAT(Slurp(dir_ / "dhcp_clients.json"), Not(HasSubstr("eth1")));
  ASSERT_EQ(servers_->ListServers().size(), 1U);
  EXPECT_EQ(servers_->ListServers()[0].interface, "lan1");
  // The server keeps its name ("eth1", the wizard's); its link is lan1.
  EXPECT_THAT(Slurp(Conf()), HasSubstr("\ndhcp-range=tag:lan1,"));
  // Only the tag is ruled out: "set:eth1" may stay, as it comes from the server's name.
  EXPECT_THAT(Slurp(Conf()), Not(HasSubstr("tag:eth1,set")));
  EXPECT_THAT(fake_.runner.CallLines("systemctl"), ElementsAre("systemctl restart dnsmasq"));

  // A second link takes the name that has become free. Its client gets the id dhcp-eth1, which
  // would clash had the renamed client kept its old id.
  fake_.netlink.AddLink(host::UpVeth("eth1"));
  ASSERT_TRUE(clients_->AddClient({.interface = "eth1"}).has_value());
  // The new client was not enabled, hence "disabled", and it is listed before lan1 although it was
  // added later.
  EXPECT_THAT(ClientRows(), ElementsAre("dhcp-eth1 eth1 disabled", "dhcp-lan1 lan1 searching"));
}

// A rename the link refuses reaches no participant.
TEST_F(DHCPRenameTest, RefusedRenameLeavesThemAlone) {
  // Taken after SetUp, so the files already hold the client and the server on eth1.
  const std::string clients = Slurp(dir_ / "dhcp_clients.json");
  const std::string conf = Slurp(Conf());
  fake_.runner.ClearCalls();
  // eth2 exists, so the link cannot take that name.
  EXPECT_FALSE(ops_->Rename("eth1", "eth2").has_value());
  EXPECT_THAT(ClientRows(), ElementsAre("dhcp-eth1 eth1 searching"));
  EXPECT_EQ(Slurp(dir_ / "dhcp_clients.json"), clients);
  EXPECT_EQ(Slurp(Conf()), conf);
  // Neither a dhclient start nor a dnsmasq restart: the participants are told only after the link
  // has its new name.
  EXPECT_EQ(fake_.runner.Count("dhclient"), 0U);
  EXPECT_EQ(fake_.runner.Count("systemctl"), 0U);
}

}  // namespace
}  // namespace quenzo::dhcp
