// A DHCP server change the host does not take: dhcp_server.json, the
// drop-ins and the live tables stay as they were.
#include <net/if.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dhcp/dhcp_test_support.h"
#include "dhcp/server_manager.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

// A namespace of its own: the test programs are built a few sources at a
// time as one file.
namespace quenzo::dhcp::server_commit {
namespace {

namespace fs = std::filesystem;
using test_support::Slurp;

// Whichever step fails (dnsmasq's check, the restart, the save), nothing of
// the change is kept: the stored file, the DHCP drop-in and the listen
// drop-in (which names the served links) are as before, the listings answer
// the tables of before, and after a failed restart dnsmasq was started
// again on the files put back.
TEST(DHCPServerCommitTest, AFailedApplyLeavesFilesAndTablesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(host::FakeRunner&)> script;
    bool store_unwritable;
    std::string want_error;
    std::size_t want_restarts;
  };
  const std::vector<Case> cases = {
      {"dnsmasq refuses the drop-in",
       [](host::FakeRunner& r) { r.Expect("dnsmasq", {"--test"}).Returns("dnsmasq: bad dhcp-range at line 9\n", 1); },
       false, "dnsmasq configuration test failed: dnsmasq: bad dhcp-range at line 9", 0},
      {"the restart fails",
       [](host::FakeRunner& r) {
         r.Expect("systemctl", {"restart"}).Returns("Job for dnsmasq.service failed.\n", 1).Once();
       },
       false, "failed to restart dnsmasq: exit status 1: Job for dnsmasq.service failed.", 2},
      {"the settings file cannot be written", [](host::FakeRunner&) {}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path store = dir / "etc/dhcp_server.json";
    const fs::path conf = dir / "dnsmasq.d/quenzo_dhcp.conf";
    const fs::path listen = dir / "dnsmasq.d" / dnsmasq::kListenDropIn;
    host::FakeRunner runner;
    host::FakeNetlink nl;
    host::Link eth1;
    eth1.name = "eth1";
    eth1.flags = IFF_UP;
    nl.AddLink(eth1);
    dnsmasq::Controller ctl(runner, {.conf_dir = dir / "dnsmasq.d"});
    ServerManager m(ctl, nl,
                    ServerManagerOptions{.store_path = store, .conf_path = conf, .leases_path = dir / "leases"});
    ASSERT_TRUE(m.SaveNetwork({.id = "net-1", .address = "10.0.0.0/24"}));
    const std::string store_before = Slurp(store);
    const std::string conf_before = Slurp(conf);
    const std::string listen_before = Slurp(listen);
    c.script(runner);
    if (c.store_unwritable) {
      fs::remove(store);
      fs::create_directory(store);  // a folder in the file's place fails the save
    }
    runner.ClearCalls();

    // A new server on eth1 changes the drop-in and the links dnsmasq listens on.
    auto r = m.SaveServer({.id = "dhcp-1", .interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20"});
    ASSERT_FALSE(r);
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    EXPECT_EQ(runner.Count("systemctl", {"restart"}), c.want_restarts);
    EXPECT_TRUE(m.ListServers().empty());
    EXPECT_EQ(m.ListNetworks().size(), 1U);
    EXPECT_EQ(Slurp(conf), conf_before);
    EXPECT_EQ(Slurp(listen), listen_before);
    if (c.store_unwritable) {
      EXPECT_EQ(runner.Count("dnsmasq"), 0U) << "nothing reaches dnsmasq after a failed save";
    } else {
      EXPECT_EQ(Slurp(store), store_before);
    }
  }
}

}  // namespace
}  // namespace quenzo::dhcp::server_commit
