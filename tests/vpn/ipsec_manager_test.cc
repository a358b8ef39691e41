// The IPsec site-to-site manager against a recording runner and temporary
// folders: what is stored, written and run; a tunnel's state from its own
// SAs; and that a state change starts or stops the tunnel in the
// background.
#include "vpn/ipsec_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/temp_dir.h"
#include "testing/unix_listener.h"
#include "testing/wait.h"
#include "vpn/vpn_access.h"
#include "vpn/vpn_test_support.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Read;

// Drives an IPsec manager whose host commands go to a recording fake runner and whose files live
// in a temporary folder. Each test makes a change, then compares the recorded command lines, the
// written tunnels.conf and ipsec.json, or what List and GetStatus report. Answers for swanctl are
// set on the runner before the call that consumes them, and ClearCalls separates the setup from
// the step under test. Starts and stops queued in the background have to be drained with
// WaitQueueIdle before their commands or outcome are read.
class IPSecManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // The old manager is destroyed before the new one is built; a plain assignment would construct
  // the second while the first still lived on the same store_dir. Calling this in the middle of a
  // test stands for a daemon restart, as the files and the runner stay.
  void Open() {
    manager_.reset();
    manager_ = std::make_unique<IPSecManager>(
        runner_, IPSecOptions{.store_dir = tmp_.path() / "vpn", .swanctl_dir = tmp_.path() / "swanctl"});
  }
  // Members are destroyed in reverse order, so the manager goes first, while the folder and the
  // runner it works with still exist. Keep manager_ last.
  testutil::TempDir tmp_{"ipsec"};
  host::FakeRunner runner_;
  std::unique_ptr<IPSecManager> manager_;
};

// The space in "branch office" becomes an underscore in the strongSwan name, and without a
// phase2_name the child is that name plus "_p2": branch_office and branch_office_p2.
TEST_F(IPSecManagerTest, SaveWritesTheFileAndReloads) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "branch office",
                                        .remote_addrs = "192.0.2.2",
                                        .preshared_key = "k",
                                        .local_subnet = "10.1.0.0/24",
                                        .remote_subnet = "10.2.0.0/24"}));
  // The order matters: swanctl talks to a running charon, so the unit is started before the load.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl start strongswan", "swanctl --load-all"));
  const std::string conf = Read(tmp_.path() / "swanctl/tunnels.conf");
  EXPECT_THAT(conf, HasSubstr("    branch_office {\n"));
  EXPECT_THAT(conf, HasSubstr("            branch_office_p2 {\n"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "swanctl/tunnels.conf").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions. Both files belong to
  // a tunnel with a preshared key, so only the owner may read them.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat((tmp_.path() / "vpn/ipsec.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // A fresh manager has nothing but the folder to go by, so this shows that ipsec.json is read
  // back. The single local_subnet given at the save comes back as a one-element local_subnets
  // list.
  Open();
  ASSERT_EQ(manager_->List().size(), 1U);
  EXPECT_EQ(manager_->List()[0].local_subnets, std::vector<std::string>{"10.1.0.0/24"});

  // Two tunnels may not share a strongSwan name.
  auto clash = manager_->SaveConnection({.name = "branch_office", .remote_addrs = "192.0.2.3"});
  // "branch office" and "branch_office" both map to branch_office, so the second would claim the
  // section of the first.
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Message(), StartsWith("name: "));
  // Written as it stands, this address would close its block and open a secrets section of its
  // own, so the value is refused by field name before it reaches the file.
  auto bad = manager_->SaveConnection({.name = "x", .remote_addrs = "192.0.2.3 }\nsecrets {"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("remote_addrs: "));
  EXPECT_EQ(manager_->SaveConnection({}).error().Message(), "connection name is required");
  // None of the three refused saves touched the file: checks come before writing.
  EXPECT_EQ(Read(tmp_.path() / "swanctl/tunnels.conf"), conf);

  // The last delete leaves the two empty sections and a null list.
  ASSERT_TRUE(manager_->DeleteConnection("branch office"));
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), HasSubstr("connections {\n}\n\nsecrets {\n}\n"));
  EXPECT_THAT(Read(tmp_.path() / "vpn/ipsec.json"), HasSubstr("\"connections\": null"));
}

// A start initiates the tunnel's own child once, within its parent, and
// says why it failed in one line of sense: a silent peer as such, a refusal
// by swanctl's reason without its plugin chatter.
TEST_F(IPSecManagerTest, AFailedStartSaysWhy) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "b o", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  std::string noise;
  // The chatter comes ahead of the useful lines, about 1400 characters of it, so a message cut
  // from the start of the output would never reach the reason.
  for (int i = 0; i < 16; ++i) {
    noise += "plugin 'gcm': failed to load - gcm_plugin_create not found and no plugin file available\n";
  }
  const std::string exchange =
      "[IKE] initiating IKE_SA b_o[1] to 192.0.2.2\n[NET] sending packet: from 192.0.2.1[500] to 192.0.2.2[500]\n"
      "[IKE] retransmit 1 of request with message ID 0\n";
  // This answer has no "initiate failed" line, so the silent peer has to be recognised from the
  // command having been timed out and killed.
  host::CommandResult killed{.timed_out = true, .output = noise + exchange};
  killed.signal = 9;
  struct Case {
    const char* what;
    host::CommandResult answer;
    std::string want;
  };
  // The first case turns 60000ms into "60 s". The third has retransmits 1, 2 and 3 in its output,
  // hence "after 3 retransmits". The last also holds a retransmit, yet the peer did answer, so its
  // notify error and swanctl's own line are kept and the initiating, sending and retransmit lines
  // are dropped.
  const Case cases[] = {
      {"swanctl gives up waiting",
       {.exit_code = 1,
        .output = noise + exchange + "initiate failed: CHILD_SA 'b_o_p2' not established after 60000ms\n"},
       "failed to initiate IPSec tunnel b o: no answer from the peer within 60 s"},
      {"swanctl is killed at the time-out", killed,
       "failed to initiate IPSec tunnel b o: no answer from the peer within 60 s"},
      {"charon gives up first",
       {.exit_code = 1,
        .output = noise + "initiate failed: establishing CHILD_SA 'b_o_p2' failed\n" + exchange +
                  "[IKE] retransmit 2 of request with message ID 0\n[IKE] retransmit 3 of request with message ID 0\n"
                  "[IKE] destroying IKE_SA in state CONNECTING without notification\n"},
       "failed to initiate IPSec tunnel b o: no answer from the peer after 3 retransmits"},
      {"the peer refuses",
       {.exit_code = 1,
        .output = noise + exchange +
                  "[IKE] received AUTHENTICATION_FAILED notify error\n"
                  "initiate failed: establishing CHILD_SA 'b_o_p2' failed\n"},
       "failed to initiate IPSec tunnel b o: [IKE] received AUTHENTICATION_FAILED notify error\n"
       "initiate failed: establishing CHILD_SA 'b_o_p2' failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.ClearCalls();
    // Naming just --initiate is enough to match the longer command line checked below. Once limits
    // the answer to this case, so the next one sets its own.
    runner_.Expect("swanctl", {"--initiate"}).Returns(c.answer).Once();
    auto failed = manager_->StartTunnel("b o");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.want);
    // A start loads the configuration again before it initiates. The exact list also shows that a
    // failed initiate is not repeated and that nothing is terminated after it.
    EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl start strongswan", "swanctl --load-all",
                                                 "swanctl --initiate --child b_o_p2 --ike b_o --timeout 60"));
  }
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->StopTunnel("b o"));
  // A stop neither starts the unit nor loads. It ends the child under its phase 2 name, then a
  // child under the tunnel's own name, and the IKE SA last.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("swanctl --terminate --child b_o_p2", "swanctl --terminate --child b_o",
                                               "swanctl --terminate --ike b_o"));
}

// The names are chosen so that "site" is a prefix of "site-b"; matching by prefix or substring
// would report the SA of one for both.
TEST_F(IPSecManagerTest, StatusIsReadTunnelByTunnel) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "site-b", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  ASSERT_TRUE(manager_->SaveConnection({.name = "site", .remote_addrs = "192.0.2.3", .preshared_key = "k"}));
  runner_.Expect("swanctl", {"--list-sas"})
      .Returns("site-b: #2, ESTABLISHED, IKEv2, 1_i* 2_r\n  site-b_p2: #1, reqid 1, INSTALLED, TUNNEL-in-UDP\n");
  IPSecStatus st = manager_->GetStatus();
  EXPECT_TRUE(st.running);
  // The answer has two lines, the IKE SA and its indented child, and counts as one active SA, not
  // two.
  EXPECT_EQ(st.active_sas, 1);
  // Index 0 is site-b because the list keeps the order of saving; sorted by name, "site" would
  // come first.
  EXPECT_EQ(st.connections[0].status, "ESTABLISHED");
  EXPECT_TRUE(st.connections[0].running);
  EXPECT_EQ(st.connections[1].status, "DISCONNECTED") << "its name is only part of another's";
  // A failed listing is not an error for the caller: the status says not running, and the tunnel
  // that was ESTABLISHED a moment ago reads DISCONNECTED instead of keeping its old state.
  runner_.Expect("swanctl", {"--list-sas"}).Returns("connecting to 'unix:///var/run/charon.vici' failed", 1);
  st = manager_->GetStatus();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.connections[0].status, "DISCONNECTED");
}

TEST_F(IPSecManagerTest, StateChangesWriteFirstThenStartInTheBackground) {
  // A disabled tunnel is stored but left out of tunnels.conf, so charon never learns of it.
  ASSERT_TRUE(
      manager_->SaveConnection({.name = "t", .remote_addrs = "192.0.2.2", .preshared_key = "k", .disabled = true}));
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), Not(HasSubstr("    t {")));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetEnabled("t", true));
  // SetEnabled returns before the start has run; without this wait the command list could be read
  // half finished.
  WaitQueueIdle(*manager_);
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), HasSubstr("    t {"));
  // Start and load appear twice: the first pair belongs to the state change itself, the second to
  // the background start, which loads again before it initiates.
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("systemctl start strongswan", "swanctl --load-all", "systemctl start strongswan",
                          "swanctl --load-all", "swanctl --initiate --child t_p2 --ike t --timeout 60"));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetEnabled("t", false));
  WaitQueueIdle(*manager_);
  // Disabling runs other commands as well, so only the one that ends the IKE SA is looked for.
  EXPECT_THAT(runner_.CallLines(), ::testing::Contains("swanctl --terminate --ike t"));
  EXPECT_EQ(manager_->SetEnabled("u", true).error().Message(), "connection \"u\" not found");
}

// charon refusing the load (a proposal its plugins lack): the answer names
// swanctl's reason without its plugin chatter, and the records, ipsec.json,
// tunnels.conf and what charon loads are what they were.
TEST_F(IPSecManagerTest, ARefusedLoadPutsEverythingBack) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "a", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  // Both files are captured once, after the good save. Each case is compared with this same state,
  // so a case that left something behind would also show in those after it.
  const std::string conf = Read(tmp_.path() / "swanctl/tunnels.conf");
  const std::string stored = Read(tmp_.path() / "vpn/ipsec.json");
  std::string noise;
  // About 5 KB of chatter stands ahead of the reason here.
  for (int i = 0; i < 60; ++i) {
    noise += "plugin 'gcm': failed to load - gcm_plugin_create not found and no plugin file available\n";
  }
  // The change is held as a callable because the refusal must be set on the runner before it runs.
  struct Case {
    const char* what;
    std::function<core::Result<void>()> change;
  };
  const Case cases[] = {
      {"a new tunnel",
       [&] {
         return manager_->SaveConnection(
             {.name = "b", .remote_addrs = "192.0.2.3", .preshared_key = "k", .esp_proposals = "aes256gcm16"});
       }},
      {"an edit",
       [&] { return manager_->SaveConnection({.name = "a", .remote_addrs = "192.0.2.9", .preshared_key = "k"}); }},
      {"a state change", [&] { return manager_->SetEnabled("a", false); }},
      {"a delete", [&] { return manager_->DeleteConnection("a"); }},
  };
  for (const Case& c : cases) {
    runner_.ClearCalls();
    // Once makes just the first load fail. The second, which gives charon the old file back, gets
    // the runner's default answer and succeeds.
    runner_.Expect("swanctl", {"--load-all"})
        .Returns(noise +
                     "no authorities found, 0 unloaded\nloading connection 'b' failed: invalid value for: "
                     "esp_proposals, config discarded\nloaded 1 of 2 connections, 1 failed to load, 0 unloaded\n",
                 22)
        .Once();
    auto refused = c.change();
    ASSERT_FALSE(refused) << c.what;
    // The plugin lines and "no authorities found" are dropped, the two lines about connections
    // stay, and the exit status is added at the end. The output is the same in all four cases, so
    // 'b' is named even where "a" was changed.
    EXPECT_EQ(refused.error().Message(),
              "swanctl --load-all failed: loading connection 'b' failed: invalid value for: esp_proposals, config "
              "discarded\nloaded 1 of 2 connections, 1 failed to load, 0 unloaded (exit status 22)")
        << c.what;
    EXPECT_EQ(Read(tmp_.path() / "swanctl/tunnels.conf"), conf) << c.what;
    EXPECT_EQ(Read(tmp_.path() / "vpn/ipsec.json"), stored) << c.what;
    // The records in memory have to go back as well as the files. The size is asserted first
    // because the next lines index the list.
    ASSERT_EQ(manager_->List().size(), 1U) << c.what;
    EXPECT_EQ(manager_->List()[0].remote_addrs, "192.0.2.2") << c.what;
    EXPECT_FALSE(manager_->List()[0].disabled) << c.what;
    // charon is given the previous file again, and nothing is terminated.
    EXPECT_EQ(runner_.Count("swanctl", {"--load-all"}), 2U) << c.what;
    // Disabling and deleting normally end the tunnel's SAs; a refused change must leave a running
    // tunnel up.
    EXPECT_EQ(runner_.Count("swanctl", {"--terminate"}), 0U) << c.what;
  }
  // A start would run in the background, so the queue is drained before counting.
  WaitQueueIdle(*manager_);
  EXPECT_EQ(runner_.Count("swanctl", {"--initiate"}), 0U) << "a refused state change starts nothing";
}

// A deleted tunnel's SAs end with it; a name that is not stored is no error
// and runs nothing; start and stop of such a name answer not found before
// swanctl runs.
TEST_F(IPSecManagerTest, DeleteEndsTheSAsAndUnknownNamesRunNothing) {
  // The explicit phase2_name replaces the default child name, so the terminate below asks for
  // "nets" and not "site_b_p2".
  ASSERT_TRUE(manager_->SaveConnection(
      {.name = "site b", .remote_addrs = "192.0.2.2", .preshared_key = "k", .phase2_name = "nets"}));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->DeleteConnection("site b"));
  // The load without the tunnel comes first and the terminates after it, so the SAs end only once
  // charon has taken the new configuration.
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("systemctl start strongswan", "swanctl --load-all", "swanctl --terminate --child nets",
                          "swanctl --terminate --child site_b", "swanctl --terminate --ike site_b"));
  runner_.ClearCalls();
  EXPECT_TRUE(manager_->DeleteConnection("site b"));
  auto started = manager_->StartTunnel("site b");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(core::ErrorKind::kNotFound));
  EXPECT_TRUE(manager_->StopTunnel("nowhere").error().Is(core::ErrorKind::kNotFound));
  // Initiate works in the background, but looks the name up before it answers, so the caller gets
  // the not found.
  EXPECT_TRUE(manager_->Initiate("nowhere").error().Is(core::ErrorKind::kNotFound));
  // Covers the repeated delete and the three lookups together, as the calls were cleared before
  // them.
  EXPECT_THAT(runner_.CallLines(), ::testing::IsEmpty());
}

// A start answers at once while the exchange goes on; the listing shows the
// tunnel connecting, then why the start failed.
TEST_F(IPSecManagerTest, InitiateAnswersAtOnceAndTheListingShowsTheOutcome) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "t", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  {
    // Holds the initiate inside the runner until Release, which gives the test a stretch of time
    // in which the exchange is surely still going on.
    testutil::HeldCommand held(runner_, "swanctl", {"--initiate"},
                               {.exit_code = 1, .output = "establishing CHILD_SA failed\n"});
    ASSERT_TRUE(manager_->Initiate("t"));
    // Wait until the command has been entered; before that the listing could be read ahead of the
    // start.
    ASSERT_TRUE(held.WaitEntered());
    IPSecConnection listed;
    // List has to return while the command is held, so no lock it needs may be kept during an
    // exchange.
    EXPECT_TRUE(testutil::AnswersWithin(held, [&] { listed = manager_->List().at(0); }));
    EXPECT_EQ(listed.status, "CONNECTING");
    EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
      ASSERT_TRUE(manager_->SaveConnection({.name = "u", .remote_addrs = "192.0.2.3", .preshared_key = "k"}));
    })) << "a change waits for no negotiation";
    // Release has to come before the wait: the queue cannot become idle while its command is held.
    held.Release();
    WaitQueueIdle(*manager_);
  }
  // Index 0 is still "t", as "u" was saved after it.
  const IPSecConnection listed = manager_->List().at(0);
  EXPECT_EQ(listed.status, "DISCONNECTED");
  EXPECT_THAT(listed.last_error, HasSubstr("establishing CHILD_SA failed"));
}

// One silent peer holds up no other tunnel: the starts of different
// tunnels run side by side, and the silent one's listing says what
// happened.
TEST_F(IPSecManagerTest, ASilentPeerHoldsUpNoOtherStart) {
  ASSERT_TRUE(manager_->SaveConnection({.name = "silent", .remote_addrs = "192.0.2.77", .preshared_key = "k"}));
  ASSERT_TRUE(manager_->SaveConnection({.name = "site-b", .remote_addrs = "192.0.2.2", .preshared_key = "k"}));
  // Gives the whole listed record, so callers can pick either status or last_error; a name that is
  // not listed gives a default one.
  auto status = [&](std::string_view name) {
    for (const IPSecConnection& c : manager_->List()) {
      if (c.name == name) {
        return c;
      }
    }
    return IPSecConnection{};
  };
  {
    // The child name is part of the match, so only the silent tunnel's initiate is held and
    // site-b's gets the default answer.
    testutil::HeldCommand held(
        runner_, "swanctl", {"--initiate", "--child", "silent_p2"},
        {.exit_code = 1,
         .output = "plugin 'gcm': failed to load - gcm_plugin_create not found and no plugin file available\n"
                   "initiate failed: CHILD_SA 'silent_p2' not established after 60000ms\n"});
    ASSERT_TRUE(manager_->Initiate("silent"));
    ASSERT_TRUE(held.WaitEntered());
    ASSERT_TRUE(manager_->Initiate("site-b"));
    EXPECT_TRUE(testutil::Eventually([&] { return status("site-b").status != "CONNECTING"; }))
        << "site-b waited for the silent peer";
    // Shows that site-b left CONNECTING because its initiate ran, and ran once.
    EXPECT_EQ(runner_.Count("swanctl", {"--initiate", "--child", "site-b_p2"}), 1U);
    EXPECT_EQ(status("silent").status, "CONNECTING");
    held.Release();
    WaitQueueIdle(*manager_);
  }
  const IPSecConnection silent = status("silent");
  EXPECT_EQ(silent.status, "DISCONNECTED");
  EXPECT_EQ(silent.last_error, "failed to initiate IPSec tunnel silent: no answer from the peer within 60 s");
  // The failure is recorded on the tunnel it belongs to and not on its neighbour.
  EXPECT_EQ(status("site-b").last_error, "");
}

// A unit that answers before charon listens (the socket a stopped charon
// left refuses): the load waits until charon listens and loads then, so the
// change is answered with everything loaded, not refused.
TEST_F(IPSecManagerTest, ALoadWaitsForACharonJustStarted) {
  const fs::path vici = tmp_.path() / "charon.vici";
  // The fixture's manager is replaced by one that knows the control socket's path and may wait up
  // to 30 seconds for charon. It is reset first so that two managers never share the folder.
  manager_.reset();
  manager_ = std::make_unique<IPSecManager>(runner_, IPSecOptions{.store_dir = tmp_.path() / "vpn",
                                                                  .swanctl_dir = tmp_.path() / "swanctl",
                                                                  .vici_socket = vici,
                                                                  .charon_wait = std::chrono::seconds(30)});
  // The socket the stopped charon left behind, refusing.
  std::make_unique<testutil::UnixListener>(vici).reset();
  // The order of these two matters: the thread is destroyed first, and a jthread joins when
  // destroyed, so it cannot write to charon after that is gone.
  std::unique_ptr<testutil::UnixListener> charon;
  std::jthread starting;
  runner_.Expect("swanctl", {"--load-all"})
      .Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
        // The new charon replaces the socket only after this answer.
        starting = std::jthread([&] {
          // The stale socket file has to go first, since binding a Unix socket to a path that
          // exists fails.
          fs::remove(vici);
          charon = std::make_unique<testutil::UnixListener>(vici);
        });
        return host::CommandResult{.exit_code = 111,
                                   .output =
                                       "connecting to 'unix:///var/run/charon.vici' failed: Connection refused\n"
                                       "Error: connecting to 'default' URI failed: Connection refused\n"};
      })
      .Once();
  auto saved = manager_->SaveConnection({.name = "t", .remote_addrs = "192.0.2.2", .preshared_key = "k"});
  ASSERT_TRUE(saved) << saved.error().Message();
  // One start and two loads: after the refused connection the manager waits and loads again
  // without starting the unit a second time.
  EXPECT_THAT(runner_.CallLines(),
              ElementsAre("systemctl start strongswan", "swanctl --load-all", "swanctl --load-all"));
  EXPECT_THAT(Read(tmp_.path() / "swanctl/tunnels.conf"), HasSubstr("    t {"));
  ASSERT_EQ(manager_->List().size(), 1U);
}

}  // namespace
}  // namespace quenzo::vpn
