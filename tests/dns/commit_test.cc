// A DNS change the host does not take: settings.json, the drop-ins, the
// resolver file and the live settings stay as they were.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/dns_test_support.h"
#include "dns/manager.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// A namespace of its own: the test programs are built a few sources at a
// time as one file.
namespace quenzo::dns::commit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using test_support::Slurp;

struct Files {
  std::string store, dropin, listen, resolv;
  bool operator==(const Files&) const = default;
};

class DNSCommitTest : public ::testing::Test {
 protected:
  fs::path Store() const { return dir_ / "etc/dns/settings.json"; }
  fs::path Conf() const { return dir_ / "dnsmasq.d/quenzo_dns.conf"; }
  fs::path Listen() const { return dir_ / "dnsmasq.d" / dnsmasq::kListenDropIn; }
  fs::path Resolv() const { return dir_ / "resolver/resolv.conf"; }

  std::unique_ptr<Manager> Open(dnsmasq::Controller& ctl) {
    return std::make_unique<Manager>(ctl, ManagerOptions{.store_path = Store(),
                                                         .conf_path = Conf(),
                                                         .resolv_path = Resolv(),
                                                         .peer_servers_file = dir_ / "run/dhcp-dns.conf"});
  }
  Files Now() const { return {Slurp(Store()), Slurp(Conf()), Slurp(Listen()), Slurp(Resolv())}; }

  testutil::TempDir dir_;
};

// Whichever step fails (dnsmasq's check, the restart, the save, the
// resolver file's write), the change is not kept anywhere: the files are as
// before the change, the manager answers the settings it had, and after a
// failed restart dnsmasq was started again on the files put back.
TEST_F(DNSCommitTest, AFailedApplyLeavesFilesAndSettingsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(host::FakeRunner&)> script;  // after the first change
    bool store_unwritable = false;
    bool resolv_unwritable = false;
    std::string want_error;
    std::size_t want_restarts;
  };
  const std::vector<Case> cases = {
      {"dnsmasq refuses the drop-in",
       [](host::FakeRunner& r) { r.Expect("dnsmasq", {"--test"}).Returns("dnsmasq: bad option at line 3\n", 1); },
       false, false, "dnsmasq configuration test failed: dnsmasq: bad option at line 3", 0},
      {"the restart fails",
       [](host::FakeRunner& r) {
         r.Expect("systemctl", {"restart"}).Returns("Job for dnsmasq.service failed.\n", 1).Once();
       },
       false, false, "failed to restart dnsmasq: exit status 1: Job for dnsmasq.service failed.", 2},
      {"the settings file cannot be written", [](host::FakeRunner&) {}, true, false, "", 0},
      // Nothing reaches dnsmasq: the resolver file is written first.
      {"the resolver file cannot be written", [](host::FakeRunner&) {}, false, true, "failed to write ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "etc");
    fs::remove_all(dir_.path() / "dnsmasq.d");
    host::FakeRunner runner;
    dnsmasq::Controller ctl(runner, {.conf_dir = dir_ / "dnsmasq.d"});
    auto m = Open(ctl);
    ASSERT_TRUE(m->SaveSettings({.servers = {"9.9.9.9"}, .allow_remote_requests = true}));
    ASSERT_TRUE(m->SaveStaticRecord({.id = "old", .name = "old.lan", .address = "10.0.0.1"}));
    const Files before = Now();
    const DNSSettings settings = m->GetSettings();
    c.script(runner);
    if (c.store_unwritable) {
      // A folder where the temporary file would go fails the save.
      fs::remove(Store());
      fs::create_directory(Store());
    }
    if (c.resolv_unwritable && !testutil::MakeFolderReadOnly(Resolv().parent_path())) {
      GTEST_SKIP() << "cannot make a folder read-only here";
    }
    runner.ClearCalls();

    // Refusing remote requests changes the listen drop-in too.
    auto r = m->SaveSettings({.servers = {"1.0.0.1"}, .allow_remote_requests = false, .domain = "new.lan"});
    if (c.resolv_unwritable) {
      testutil::MakeFolderWritable(Resolv().parent_path());
      EXPECT_EQ(runner.Count("dnsmasq"), 0U) << "nothing reaches dnsmasq after a failed resolver write";
    }
    ASSERT_FALSE(r);
    if (c.resolv_unwritable) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want_error + Resolv().native() + ": "));
    } else if (!c.want_error.empty()) {
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    EXPECT_EQ(runner.Count("systemctl", {"restart"}), c.want_restarts);
    if (c.store_unwritable) {
      EXPECT_EQ(runner.Count("dnsmasq"), 0U) << "nothing reaches dnsmasq after a failed save";
      fs::remove(Store());
      continue;
    }
    const Files after = Now();
    EXPECT_EQ(after.store, before.store);
    EXPECT_EQ(after.dropin, before.dropin);
    EXPECT_EQ(after.listen, before.listen);
    EXPECT_EQ(after.resolv, before.resolv);
    const DNSSettings now = m->GetSettings();
    EXPECT_EQ(now.servers, settings.servers);
    EXPECT_EQ(now.domain, settings.domain);
    EXPECT_TRUE(now.allow_remote_requests);
    EXPECT_EQ(m->ListStaticRecords().size(), 1U);
  }
}

// An address record is taken by a reload; a unit that cannot reload (no
// dnsmasq runs) is restarted instead, which reads the hosts file at start.
// When that fails too, the hosts file and settings.json are put back and
// dnsmasq is restarted on them.
TEST_F(DNSCommitTest, AnAddressRecordTheUnitCannotReloadGoesThroughARestart) {
  const fs::path hosts = dir_ / "etc/dns/static_hosts";
  struct Case {
    const char* name;
    bool restart_fails;
    std::vector<std::string> want_calls;
    std::string want_error;  // "" = taken
  };
  const std::vector<Case> cases = {
      {"the restart takes it", false, {"systemctl reload dnsmasq", "systemctl restart dnsmasq"}, ""},
      {"the restart fails too",
       true,
       {"systemctl reload dnsmasq", "systemctl restart dnsmasq", "systemctl restart dnsmasq"},
       "failed to restart dnsmasq: exit status 1: Job for dnsmasq.service failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "etc");
    fs::remove_all(dir_.path() / "dnsmasq.d");
    host::FakeRunner runner;
    dnsmasq::Controller ctl(runner, {.conf_dir = dir_ / "dnsmasq.d"});
    auto m = Open(ctl);
    ASSERT_TRUE(m->SaveStaticRecord({.id = "old", .name = "old.lan", .address = "10.0.0.1"}));
    const Files before = Now();
    const std::string hosts_before = Slurp(hosts);
    runner.Expect("systemctl", {"reload"}).Returns("dnsmasq.service is not active, cannot reload.\n", 1);
    std::vector<std::string> hosts_at_restart;
    int restarts = 0;
    runner.Expect("systemctl", {"restart"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
      hosts_at_restart.push_back(Slurp(hosts));
      const bool fails = c.restart_fails && restarts++ == 0;
      return host::CommandResult{.exit_code = fails ? 1 : 0,
                                 .output = fails ? "Job for dnsmasq.service failed.\n" : ""};
    });
    runner.ClearCalls();

    auto r = m->SaveStaticRecord({.id = "new", .name = "new.lan", .address = "10.0.0.2"});
    EXPECT_EQ(runner.CallLines(), c.want_calls);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_THAT(Slurp(hosts), ::testing::EndsWith("10.0.0.1 old.lan\n10.0.0.2 new.lan\n"));
      EXPECT_EQ(m->ListStaticRecords().size(), 2U);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want_error);
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(Slurp(hosts), hosts_before);
    ASSERT_EQ(hosts_at_restart.size(), 2U);
    EXPECT_EQ(hosts_at_restart[1], hosts_before) << "the second restart runs on the file put back";
    EXPECT_EQ(m->ListStaticRecords().size(), 1U);
  }
}

// Readers are not held up while dnsmasq restarts: the settings lock is not
// held across the host commands, and they see the settings of before until
// the change is in place.
TEST_F(DNSCommitTest, ReadersDoNotWaitForTheRestart) {
  host::FakeRunner runner;
  dnsmasq::Controller ctl(runner, {.conf_dir = dir_ / "dnsmasq.d"});
  auto m = Open(ctl);
  ASSERT_TRUE(m->SaveSettings({.servers = {"9.9.9.9"}, .allow_remote_requests = true}));
  std::vector<std::string> read_during_restart;
  runner.Expect("systemctl", {"restart"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
    std::atomic<bool> done = false;
    std::vector<std::string> servers;
    std::jthread reader([&] {
      servers = m->GetSettings().servers;
      done = true;
    });
    if (testutil::Eventually([&] { return done.load(); }, std::chrono::seconds(10))) {
      read_during_restart = servers;
    } else {
      read_during_restart = {"<blocked>"};
    }
    return host::CommandResult{};
  });
  ASSERT_TRUE(m->SaveSettings({.servers = {"1.0.0.1"}, .allow_remote_requests = true}));
  EXPECT_THAT(read_during_restart, ElementsAre("9.9.9.9"));
  EXPECT_THAT(m->GetSettings().servers, ElementsAre("1.0.0.1"));
}

}  // namespace
}  // namespace quenzo::dns::commit
