// The WireGuard manager against a recording runner (wg-quick, wg, systemctl)
// whose wg-quick makes and removes links in an in-memory kernel, over
// temporary folders: what is stored, written and run for each operation,
// the refusals that change nothing, the preshared key's private file, a
// failed start in the status, and a restart over the stored files.
#include "vpn/wireguard_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "host/settings_file.h"
#include "host/unix_socket.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"
#include "vpn/vpn_access.h"
#include "vpn/vpn_test_support.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_keys.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::ModeOf;
using test_support::Read;

using test_support::kAlicePrivate;
using test_support::kAlicePublic;
using test_support::kBobPrivate;
using test_support::kBobPublic;

// The default commands act on nl_, so a test can compare what was run with what the kernel then
// holds. systemctl and most wg calls get no expectation here, so they are recorded with the fake
// runner's own answer. A test that expects the same command again later puts its own behaviour in
// front of these.
class WireGuardManagerTest : public ::testing::Test {
 protected:
  // Both handlers capture this and run whenever the manager runs wg-quick, which can be in its
  // background queue. They are registered before Open() so that no manager exists without them.
  void SetUp() override {
    // wg-quick up makes the link, down removes it, as the real one does.
    runner_.Expect("wg-quick", {"up"}).Calls([this](const host::Command& c) {
      // The file is recorded before it is decided whether the start fails, so refused starts are
      // in conf_at_up_ too. A test that counts entries counts attempts, not successes.
      conf_at_up_.push_back(fs::exists(Conf(c.args[1])) ? Read(Conf(c.args[1])) : "(absent)");
      // up_fails_ refuses each start until it is cleared, while fail_next_up_ refuses one:
      // exchange(false) reads and clears it in a single step. While up_fails_ is set the second
      // flag is not looked at and so stays set.
      if (up_fails_ || fail_next_up_.exchange(false)) {
        // The refusal prints a private key on purpose. The tests on error texts rely on it to show
        // that the key is replaced before the text reaches a caller or last_error.
        return core::Result<host::CommandResult>(host::CommandResult{
            .exit_code = 1, .output = "[#] wg setconf " + c.args[1] + " /dev/fd/63\nbad key " + kAlicePrivate});
      }
      // The link with the file's MTU and addresses, as wg-quick sets them.
      const std::string conf = conf_at_up_.back();
      host::Link link;
      link.name = c.args[1];
      link.kind = "tun";
      // The offset 6 is the length of "MTU = ", and stoi stops at the line's end: "MTU =
      // 1420\nTable" gives 1420. Without such a line the link keeps its default MTU.
      if (auto at = conf.find("MTU = "); at != std::string::npos) {
        link.mtu = std::stoi(conf.substr(at + 6));
      }
      // The link has to be there before the addresses below are put on it by name.
      nl_.AddLink(link);
      if (auto at = conf.find("Address = "); at != std::string::npos) {
        for (const std::string& item : RangeListItems(conf.substr(at + 10, conf.find('\n', at) - at - 10))) {
          nl_.PutAddress(link.name, *core::ParseCIDR(item));
        }
      }
      return core::Result<host::CommandResult>(host::CommandResult{});
    });
    // A link that is not there makes RemoveLink return an error, which becomes exit status 1. A
    // down of an interface that did not come up therefore fails here without changing the kernel.
    runner_.Expect("wg-quick", {"down"}).Calls([this](const host::Command& c) {
      const int err = nl_.RemoveLink(c.args[1]);
      return core::Result<host::CommandResult>(
          host::CommandResult{.exit_code = err == 0 ? 0 : 1, .output = err == 0 ? "" : "not a WireGuard interface"});
    });
    Open();
  }

  // Background starts are tried once unless a test asks for retries.
  void Open(std::vector<std::chrono::milliseconds> retries = {}) {
    // The old manager is destroyed before the new one is built. An assignment alone would build
    // the new one first, and two managers would then share the same store and configuration
    // folders for a while.
    manager_.reset();
    // The runner and the kernel belong to the fixture and outlive the manager, so links that are
    // up stay up over a second Open(), as they do when a daemon restarts. The folders are the same
    // too, which is how stored records are found again.
    manager_ = std::make_unique<WireGuardManager>(runner_, nl_,
                                                  WireGuardOptions{.store_dir = tmp_.path() / "vpn",
                                                                   .config_dir = tmp_.path() / "wireguard",
                                                                   .temp_dir = psk_dir_,
                                                                   .socket_dir = tmp_.path() / "run",
                                                                   .start_retries = std::move(retries)});
  }

  fs::path Conf(const std::string& name) const { return tmp_.path() / "wireguard" / (name + ".conf"); }
  fs::path Store(const std::string& file) const { return tmp_.path() / "vpn" / file; }

  // Stores wg0 with a known key pair and address and leaves port and MTU to the defaults. The wait
  // lets the queued commands finish, so a ClearCalls() after this call leaves none behind. The
  // result is the first listed interface, which is wg0 while no other one sorts or was stored
  // before it.
  WireGuardInterface SaveWG0(bool disabled = false) {
    SaveWireGuardInterfaceRequest req;
    req.interface.name = "wg0";
    req.interface.private_key = kAlicePrivate;
    req.interface.address = "10.99.0.1/24";
    req.interface.disabled = disabled;
    // EXPECT and not ASSERT, because ASSERT returns from a function without a value and this one
    // has to return an interface.
    EXPECT_TRUE(manager_->SaveInterface(req));
    WaitQueueIdle(*manager_);
    return manager_->ListInterfaces().at(0);
  }

  testutil::TempDir tmp_{"wg-manager"};
  // A folder apart from tmp_, used for temporary key files alone. The tests can then check that a
  // key's file was removed by asking whether the folder is empty.
  testutil::TempDir psk_{"wg-psk-dir"};
  // Initialised from psk_, so it has to stay declared after it.
  fs::path psk_dir_ = psk_.path();
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::atomic<bool> up_fails_ = false;
  std::atomic<bool> fail_next_up_ = false;
  std::vector<std::string> conf_at_up_;  // what each wg-quick up read
  // Declared last and so destroyed first: the runner, the kernel, the flags and the folders which
  // the manager and its queued work use are still alive while it shuts down.
  std::unique_ptr<WireGuardManager> manager_;
};

TEST_F(WireGuardManagerTest, SaveFillsDefaultsStoresWritesAndStarts) {
  SaveWireGuardInterfaceRequest req;
  req.interface.name = "wg0";
  // Port 0 and MTU -1 count as not given and are replaced by 51820 and 1420 below, rather than
  // refused as out of range.
  req.interface.listen_port = 0;
  req.interface.mtu = -1;
  req.interface.public_key = kBobPublic;  // wrong: the derived key wins
  // The space and the line break around the key are what a pasted key may bring along. The stored
  // key is expected without them.
  req.interface.private_key = std::string(" ") + kAlicePrivate + "\n";
  req.interface.running = true;  // live members of a request mean nothing
  req.interface.last_error = "old";
  ASSERT_TRUE(manager_->SaveInterface(req));
  // Part of a save's work is left to the queue, so the list of calls is complete only after this
  // wait.
  WaitQueueIdle(*manager_);

  const auto list = manager_->ListInterfaces();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].listen_port, 51820);
  EXPECT_EQ(list[0].mtu, 1420);
  EXPECT_EQ(list[0].private_key, kAlicePrivate);
  EXPECT_EQ(list[0].public_key, kAlicePublic);
  EXPECT_TRUE(list[0].running);
  EXPECT_EQ(list[0].last_error, "");
  // Enabling the unit comes after the start, so that a start that fails does not leave a unit
  // enabled for the next boot.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("wg-quick up wg0", "systemctl enable wg-quick@wg0"));
  EXPECT_EQ(ModeOf(Conf("wg0")), 0600U);
  EXPECT_EQ(ModeOf(tmp_.path() / "wireguard"), 0700U);
  EXPECT_EQ(ModeOf(Store("wireguard_interfaces.json")), 0600U);
  EXPECT_EQ(ModeOf(Store("wireguard_peers.json")), 0600U);
  // One string over three lines checks their order and that nothing stands between them. "Table =
  // off" tells wg-quick to add no routes of its own.
  EXPECT_THAT(Read(Conf("wg0")), HasSubstr("ListenPort = 51820\nMTU = 1420\nTable = off\n"));
  // Whether an interface runs is asked of the kernel when listing. A stored value would be out of
  // date as soon as the link changed.
  EXPECT_THAT(Read(Store("wireguard_interfaces.json")), Not(HasSubstr("\"running\": true")));
  // The peers file is written with an empty list even though no peer has been saved yet.
  EXPECT_EQ(Read(Store("wireguard_peers.json")), "[]");

  // Without a private key a fresh pair is made.
  SaveWireGuardInterfaceRequest fresh;
  fresh.interface.name = "wg1";
  fresh.interface.disabled = true;
  ASSERT_TRUE(manager_->SaveInterface(fresh));
  WaitQueueIdle(*manager_);
  // The second entry, after wg0: the new interface is listed behind the earlier one.
  const WireGuardInterface wg1 = manager_->ListInterfaces().at(1);
  EXPECT_TRUE(IsWireGuardKey(wg1.private_key));
  EXPECT_EQ(CalcPublicKey(wg1.private_key).value(), wg1.public_key);
  EXPECT_FALSE(wg1.running);
  EXPECT_EQ(wg1.listen_port, 51821) << "the first port no other interface has";
  EXPECT_THAT(runner_.CallLines(), Contains("systemctl disable wg-quick@wg1"));

  // A port another interface has is refused naming it, and nothing is stored.
  SaveWireGuardInterfaceRequest clash;
  clash.interface.name = "wg2";
  // wg1 holds 51821 although it is disabled and down. The check is against the stored records and
  // not against ports in use, since wg1 could be enabled later.
  clash.interface.listen_port = 51821;
  auto refused = manager_->SaveInterface(clash);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kConflict));
  EXPECT_EQ(refused.error().Message(), "listen_port: 51821 is the listen port of interface wg1");
  EXPECT_EQ(manager_->ListInterfaces().size(), 2U);
  EXPECT_FALSE(fs::exists(Conf("wg2")));

  auto nameless = manager_->SaveInterface({});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().Message(), "interface name is required (e.g. wg0)");
}

// Each injection attempt is refused before anything is stored, written or
// run: both JSON files and the configuration file keep their bytes.
TEST_F(WireGuardManagerTest, RefusedValuesChangeNothing) {
  SaveWG0();
  SaveWireGuardPeerRequest good;
  good.peer = {.interface = "wg0",
               .name = "bob",
               .public_key = kBobPublic,
               .allowed_ips = std::vector<std::string>{"10.99.0.2/32"}};
  ASSERT_TRUE(manager_->SavePeer(good));
  const std::string ifaces = Read(Store("wireguard_interfaces.json"));
  const std::string peers = Read(Store("wireguard_peers.json"));
  const std::string conf = Read(Conf("wg0"));
  // Cleared after the set-up, so that the empty call list asserted below speaks of the refused
  // requests alone.
  runner_.ClearCalls();

  std::vector<std::pair<std::string, core::Result<void>>> results;
  // SaveInterface answers Result<bool> and the peer calls Result<void>. This turns the first into
  // the second so that both fit in one vector. The test on saved asks whether the call succeeded,
  // not what the bool inside says.
  auto save = [&](const SaveWireGuardInterfaceRequest& r) -> core::Result<void> {
    if (auto saved = manager_->SaveInterface(r); !saved) {
      return core::Fail(saved.error());
    }
    return {};
  };
  SaveWireGuardInterfaceRequest bad_comment;
  // Starting from the stored record leaves the comment as the one bad value. In a line-based file,
  // text after a line break would be read as a directive of its own, and wg-quick runs what PostUp
  // names.
  bad_comment.interface = manager_->ListInterfaces().at(0);
  bad_comment.interface.comment = "x\nPostUp = touch /run/pwned";
  results.emplace_back("comment:", save(bad_comment));
  SaveWireGuardInterfaceRequest bad_name;
  bad_name.interface.name = "../x";
  results.emplace_back("name:", save(bad_name));
  SaveWireGuardInterfaceRequest bad_rename = bad_comment;
  // Copied from bad_comment, so the comment has to be emptied again. Otherwise the refusal could
  // be about the comment, and orig_name would go untested.
  bad_rename.interface.comment.clear();
  bad_rename.orig_name = "../../etc/passwd";
  results.emplace_back("orig_name:", save(bad_rename));
  SaveWireGuardPeerRequest bad_peer = good;
  bad_peer.peer.name = "bob\nPostUp = touch /run/pwned";
  results.emplace_back("name:", manager_->SavePeer(bad_peer));
  // Each case starts again from the good request, so one field is wrong at a time and the message
  // has to name that one.
  bad_peer = good;
  bad_peer.peer.preshared_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  results.emplace_back("preshared_key:", manager_->SavePeer(bad_peer));
  bad_peer = good;
  bad_peer.peer.endpoint_address = "bad host!";
  results.emplace_back("endpoint_address:", manager_->SavePeer(bad_peer));
  bad_peer = good;
  // The old key would be an argument of a wg command, where a value with a leading dash could be
  // taken for an option.
  bad_peer.orig_public_key = "-h";
  results.emplace_back("orig_public_key:", manager_->SavePeer(bad_peer));
  results.emplace_back("invalid interface name", manager_->DeleteInterface("../wg0"));
  results.emplace_back("invalid interface name", manager_->StartInterface("wg0;x"));

  // The first member is a piece of the expected message. For most entries it is the field's name
  // with its colon, which shows that the right check refused the request.
  for (const auto& [field, r] : results) {
    SCOPED_TRACE(field);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
    EXPECT_THAT(r.error().Message(), HasSubstr(field));
  }
  EXPECT_EQ(Read(Store("wireguard_interfaces.json")), ifaces);
  EXPECT_EQ(Read(Store("wireguard_peers.json")), peers);
  EXPECT_EQ(Read(Conf("wg0")), conf);
  EXPECT_THAT(runner_.CallLines(), IsEmpty());

  // A name that names no interface: not found, before wg-quick runs.
  for (auto r : {manager_->StartInterface("wg9"), manager_->StopInterface("wg9")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));
  }
  EXPECT_THAT(runner_.CallLines(), IsEmpty());

  // A peer may not carry the interface's own key.
  SaveWireGuardPeerRequest own = good;
  // This is the public half of the private key SaveWG0() stored, so the comparison has to be with
  // the derived key: the request for wg0 carried no public key.
  own.peer.public_key = kAlicePublic;
  auto r = manager_->SavePeer(own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "peer public key cannot be identical to interface wg0 public key");
}

// A start in the background (a state change, the boot) that fails is the
// interface's last_error.
TEST_F(WireGuardManagerTest, AFailedStartIsReportedWithoutTheKey) {
  // Stored as disabled, so wg0 has not been started yet and the start caused by the enabling below
  // is the first to fail.
  SaveWG0(true);
  up_fails_ = true;
  // The change of state succeeds even though the start does not: the start runs in the queue, and
  // its failure can be seen after the wait as last_error.
  ASSERT_TRUE(manager_->SetInterfaceEnabled("wg0", true));
  WaitQueueIdle(*manager_);
  const WireGuardInterface wg0 = manager_->ListInterfaces().at(0);
  EXPECT_FALSE(wg0.running);
  // The fake's output is kept as it was, line break included, with the key replaced by "(hidden)".
  // The exit status follows after the colon.
  EXPECT_THAT(wg0.last_error, StartsWith("failed to start wg0: [#] wg setconf wg0 /dev/fd/63\nbad key (hidden): "));
  EXPECT_THAT(wg0.last_error, HasSubstr("exit status 1"));
  EXPECT_THAT(wg0.last_error, Not(HasSubstr(kAlicePrivate)));
  EXPECT_THAT(runner_.CallLines(), Not(Contains("systemctl enable wg-quick@wg0")));

  // A start asked for directly answers with its own result, without the queue, so the error is at
  // hand at once. It has to hide the key as well.
  auto start = manager_->StartInterface("wg0");
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().Message(), Not(HasSubstr(kAlicePrivate)));

  up_fails_ = false;
  ASSERT_TRUE(manager_->StartInterface("wg0"));
  EXPECT_EQ(manager_->ListInterfaces().at(0).last_error, "");
  EXPECT_TRUE(manager_->ListInterfaces().at(0).running);
}

// A save whose wg-quick up is refused is the save's error (without the
// key) and leaves the records, both settings files, the wg-quick files and
// the interfaces as they were: one that ran runs again on its old file, one
// that did not is down.
TEST_F(WireGuardManagerTest, ASaveWgQuickRefusesLeavesEverythingAsItWas) {
  // The inner function reads the record when it is called, not when the table is built: at that
  // point no interface is stored and at(0) would throw. It copies edit, because the outer
  // parameter is gone by then.
  auto save = [&](std::function<void(SaveWireGuardInterfaceRequest&)> edit) {
    return [this, edit] {
      SaveWireGuardInterfaceRequest r;
      r.interface = manager_->ListInterfaces().at(0);
      edit(r);
      return manager_->SaveInterface(r);
    };
  };
  struct Case {
    std::string name;
    bool wg0_disabled;  // before the change
    std::function<core::Result<bool>()> change;
    // The full sequence of commands, both those of the attempt and those that undo it.
    std::vector<std::string> want_calls;
    bool wg0_up_after;
  };
  // The undoing depends on the state before. A new or a stopped interface is taken down once more
  // after the failed start, and a running one is started again. In the rename the new name is
  // taken down first, then the old one is started and its unit enabled again.
  const std::vector<Case> cases = {
      {"a new interface",
       false,
       [&] {
         SaveWireGuardInterfaceRequest r;
         r.interface.name = "wg1";
         r.interface.private_key = kAlicePrivate;
         r.interface.listen_port = 51821;
         return manager_->SaveInterface(r);
       },
       {"wg-quick up wg1", "wg-quick down wg1"},
       true},
      {"a running interface changed, wg refusing it in place",
       false,
       save([this](auto& r) {
         // The port is first tried on the running interface. This refusal, given once, makes the
         // manager fall back to down and up. That up is the one fail_next_up_ refuses, and the
         // second up in the list brings wg0 back with its old port.
         runner_.Expect("wg", {"set", "wg0", "listen-port"}).Returns("Address already in use", 1).Once();
         r.interface.listen_port = 4444;
       }),
       {"wg set wg0 listen-port 4444", "wg-quick down wg0", "wg-quick up wg0", "wg-quick up wg0",
        "systemctl enable wg-quick@wg0"},
       true},
      {"a stopped interface enabled",
       true,
       save([](auto& r) { r.interface.disabled = false; }),
       {"wg-quick up wg0", "wg-quick down wg0"},
       false},
      {"a running interface renamed",
       false,
       save([](auto& r) {
         r.orig_name = "wg0";
         r.interface.name = "wg1";
       }),
       {"systemctl disable wg-quick@wg0", "wg-quick down wg0", "wg-quick up wg1", "wg-quick down wg1",
        "wg-quick up wg0", "systemctl enable wg-quick@wg0"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting an unknown name is no error, so this also works in the first round. Both names go,
    // so a round that failed halfway does not spoil the next one.
    ASSERT_TRUE(manager_->DeleteInterface("wg0"));
    ASSERT_TRUE(manager_->DeleteInterface("wg1"));
    SaveWG0(c.wg0_disabled);
    SaveWireGuardPeerRequest peer;
    peer.peer = {.interface = "wg0", .public_key = kBobPublic};
    ASSERT_TRUE(manager_->SavePeer(peer));
    const auto listed = manager_->ListInterfaces();
    const std::string conf = Read(Conf("wg0"));
    const std::string ifaces = Read(Store("wireguard_interfaces.json"));
    const std::string peers = Read(Store("wireguard_peers.json"));
    // Checks the starting point: without it, a wg0 that did not come up in the set-up would make
    // the comparison after the change meaningless.
    ASSERT_EQ(nl_.Find("wg0").has_value(), !c.wg0_disabled);
    runner_.ClearCalls();
    conf_at_up_.clear();
    // Set last, after SaveWG0(). Set earlier, it would be used up by the start in the set-up.
    fail_next_up_ = true;

    // There is no wait for the queue after this. The checks rely on the undoing, with its
    // systemctl call, being finished when the save returns.
    auto r = c.change();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to start wg"));
    EXPECT_THAT(r.error().Message(), HasSubstr("bad key (hidden): exit status 1"));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(kAlicePrivate)));
    EXPECT_THAT(runner_.CallLines(), ::testing::ElementsAreArray(c.want_calls));
    // Compares whole records, so a changed last_error or running would show as well as a changed
    // setting.
    EXPECT_EQ(manager_->ListInterfaces(), listed);
    EXPECT_EQ(Read(Conf("wg0")), conf);
    EXPECT_FALSE(fs::exists(Conf("wg1")));
    EXPECT_EQ(Read(Store("wireguard_interfaces.json")), ifaces);
    EXPECT_EQ(Read(Store("wireguard_peers.json")), peers);
    EXPECT_EQ(nl_.Find("wg0").has_value(), c.wg0_up_after);
    EXPECT_FALSE(nl_.Find("wg1").has_value());
    // Two starts happen in the cases where wg0 ran before: entry 0 is the refused attempt and
    // entry 1 the restoring one. The other cases have a single start and nothing to compare.
    if (conf_at_up_.size() == 2) {
      EXPECT_EQ(conf_at_up_[1], conf) << "brought back up on the file put back";
    }
  }
}

// A save of a running interface runs only what its change needs: nothing
// when nothing changed (the record, its file, whether it runs), "wg set" for
// its key or port, the link's MTU and addresses in place, and wg-quick only
// for an interface that is not up. An edit without a private key keeps the
// stored key pair, and without a port its own port.
TEST_F(WireGuardManagerTest, AnEditRunsOnlyWhatItsChangeNeeds) {
  // Sends the complete stored record with one thing changed, as a form that was filled from the
  // listing would.
  auto edit = [this](std::function<void(SaveWireGuardInterfaceRequest&)> change) {
    return [this, change] {
      SaveWireGuardInterfaceRequest r;
      r.interface = manager_->ListInterfaces().at(0);
      change(r);
      return manager_->SaveInterface(r);
    };
  };
  // What an administrator sends who edits one field: no key, no port.
  auto bare = [this](std::function<void(SaveWireGuardInterfaceRequest&)> change) {
    return [this, change] {
      SaveWireGuardInterfaceRequest r;
      r.interface.name = "wg0";
      r.interface.address = "10.99.0.1/24";
      change(r);
      return manager_->SaveInterface(r);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> before;  // after wg0 is up with its peer
    // The bool in a successful result says whether the save changed anything. A save that finds
    // everything as asked succeeds with false.
    std::function<core::Result<bool>()> save;
    bool want_changed;
    std::vector<std::string> want_calls;
    // Changes made through netlink and not by a command, kept apart from want_calls so that a case
    // shows which of the two ways was taken.
    std::vector<std::string> want_link_changes;
    std::string want_private_key;
    std::int64_t want_port;
  };
  // For the addresses the old one is deleted before the new ones are added, and neither command
  // nor restart is needed. A file edited by hand counts as a change although nothing is run: it is
  // written again from the record. A missing link takes the full way through wg-quick and
  // systemctl.
  const std::vector<Case> cases = {
      {"the same record", [] {}, edit([](auto&) {}), false, {}, {}, kAlicePrivate, 51820},
      {"the same without key or port", [] {}, bare([](auto&) {}), false, {}, {}, kAlicePrivate, 51820},
      {"the MTU, without a key",
       [] {},
       bare([](auto& r) { r.interface.mtu = 1380; }),
       true,
       {},
       {"SetLinkMTU wg0 1380"},
       kAlicePrivate,
       51820},
      {"the addresses",
       [] {},
       edit([](auto& r) { r.interface.address = "10.98.0.1/24, fd00::1/64"; }),
       true,
       {},
       {"DeleteAddress wg0 10.99.0.1/24", "AddAddress wg0 10.98.0.1/24", "AddAddress wg0 fd00::1/64"},
       kAlicePrivate,
       51820},
      {"the port",
       [] {},
       edit([](auto& r) { r.interface.listen_port = 51830; }),
       true,
       {"wg set wg0 listen-port 51830"},
       {},
       kAlicePrivate,
       51830},
      {"the key",
       [] {},
       edit([](auto& r) { r.interface.private_key = kBobPrivate; }),
       true,
       {"wg set wg0 private-key (file)"},
       {},
       kBobPrivate,
       51820},
      {"the same record, the interface down",
       [this] { nl_.RemoveLink("wg0"); },
       edit([](auto&) {}),
       true,
       {"wg-quick up wg0", "systemctl enable wg-quick@wg0"},
       {},
       kAlicePrivate,
       51820},
      {"the same record, its file changed by hand",
       [this] { ASSERT_TRUE(host::WriteFileAtomic(Conf("wg0"), "[Interface]\n", 0600)); },
       edit([](auto&) {}),
       true,
       {},
       {},
       kAlicePrivate,
       51820},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with a new wg0, so a key or a port changed by the round before is not
    // carried over.
    ASSERT_TRUE(manager_->DeleteInterface("wg0"));
    SaveWG0();
    SaveWireGuardPeerRequest peer;
    peer.peer = {.interface = "wg0", .public_key = kBobPublic};
    ASSERT_TRUE(manager_->SavePeer(peer));
    // Runs before both lists are cleared, so a link removed here to prepare the case is not
    // counted among the changes of the save.
    c.before();
    runner_.ClearCalls();
    nl_.ClearChanges();
    std::optional<std::string> key_seen;
    mode_t key_mode = 0;
    // wg takes the key as a path, and the arguments are set, wg0, private-key, path, hence index
    // 3. Content and mode have to be read during the call, because the file is removed once the
    // command has finished.
    runner_.Expect("wg", {"set", "wg0", "private-key"}).Calls([&](const host::Command& cmd) {
      key_seen = Read(cmd.args[3]);
      key_mode = ModeOf(cmd.args[3]);
      return core::Result<host::CommandResult>(host::CommandResult{});
    });

    auto saved = c.save();
    WaitQueueIdle(*manager_);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(*saved, c.want_changed);
    std::vector<std::string> calls = runner_.CallLines();
    // The name of the temporary key file is not known beforehand, so the path is replaced by a
    // fixed word before the lists are compared.
    for (std::string& line : calls) {
      if (line.starts_with("wg set wg0 private-key ")) {
        line = "wg set wg0 private-key (file)";
      }
    }
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(nl_.Changes(), c.want_link_changes);
    // Set only in the case that changes the key. In the others wg is not given a key, which
    // want_calls already checks.
    if (key_seen) {
      EXPECT_EQ(*key_seen, c.want_private_key);
      EXPECT_EQ(key_mode, 0600U);
    }
    EXPECT_TRUE(fs::is_empty(psk_dir_)) << "the key's file is gone";
    const WireGuardInterface wg0 = manager_->ListInterfaces().at(0);
    EXPECT_EQ(wg0.private_key, c.want_private_key);
    EXPECT_EQ(wg0.public_key, CalcPublicKey(c.want_private_key).value());
    EXPECT_EQ(wg0.listen_port, c.want_port);
    EXPECT_TRUE(wg0.running);
    // The file says what runs, the peer included.
    EXPECT_THAT(Read(Conf("wg0")), HasSubstr("PrivateKey = " + c.want_private_key + "\n"));
    EXPECT_THAT(Read(Conf("wg0")), HasSubstr(std::string("PublicKey = ") + kBobPublic));
  }
}

// Enabling an interface that is enabled and up, or disabling one that is
// disabled and down, runs and stores nothing.
TEST_F(WireGuardManagerTest, AStateItIsInChangesNothing) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    ASSERT_TRUE(manager_->DeleteInterface("wg0"));
    // The parameter is disabled, hence the negation: enabled true stores wg0 and brings it up,
    // false stores it and leaves it down.
    SaveWG0(!enabled);
    ASSERT_EQ(nl_.Find("wg0").has_value(), enabled);
    const std::string stored = Read(Store("wireguard_interfaces.json"));
    runner_.ClearCalls();
    ASSERT_TRUE(manager_->SetInterfaceEnabled("wg0", enabled));
    WaitQueueIdle(*manager_);
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
    EXPECT_EQ(Read(Store("wireguard_interfaces.json")), stored);
    EXPECT_EQ(nl_.Find("wg0").has_value(), enabled);
  }
  // Enabled but down (a failed start): enabling starts it.
  ASSERT_TRUE(manager_->DeleteInterface("wg0"));
  SaveWG0();
  // Takes the link away behind the manager's back. The record still says enabled, so comparing
  // records alone would find nothing to do; the kernel has to be asked too.
  nl_.RemoveLink("wg0");
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetInterfaceEnabled("wg0", true));
  WaitQueueIdle(*manager_);
  EXPECT_THAT(runner_.CallLines(), Contains("wg-quick up wg0"));
}

TEST_F(WireGuardManagerTest, ListingsAnswerWhileWgQuickBringsASaveUp) {
  SaveWG0();
  // Installed after SaveWG0(), whose own start must not be held. From here on a wg-quick up stays
  // inside the command until Release().
  testutil::HeldCommand held(runner_, "wg-quick", {"up"});
  // The save does not return while its wg-quick is held, so it needs a thread of its own for the
  // listings to be tried meanwhile.
  std::jthread change([&] {
    SaveWireGuardInterfaceRequest r;
    r.interface.name = "wg1";
    r.interface.listen_port = 51821;
    EXPECT_TRUE(manager_->SaveInterface(r).has_value());
  });
  // Without this the listings could run before the save reached wg-quick and would prove nothing
  // about locks held during it.
  ASSERT_TRUE(held.WaitEntered());
  // Until wg-quick has taken the save, the listings show what runs.
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
    // wg1 is not listed yet: it joins the records after wg-quick has accepted it. A listing that
    // waited for the save would run out of its time here.
    EXPECT_EQ(manager_->ListInterfaces().size(), 1U);
    EXPECT_EQ(manager_->Counts().interfaces, 1);
    (void)manager_->ListPeers("");
  }));
  // Has to come before the join, which would otherwise wait for a command that nobody lets go.
  held.Release();
  change.join();
  EXPECT_EQ(manager_->ListInterfaces().size(), 2U);
}

TEST_F(WireGuardManagerTest, RenameMovesPeersStopsTheOldAndStartsTheNew) {
  SaveWG0();
  SaveWireGuardPeerRequest peer;
  peer.peer = {.interface = "wg0", .public_key = kBobPublic};
  ASSERT_TRUE(manager_->SavePeer(peer));
  runner_.ClearCalls();

  SaveWireGuardInterfaceRequest rename;
  // The copy keeps the key and the port 51820. The port is no clash with the stored wg0, because
  // orig_name says that the request is about that same interface.
  rename.interface = manager_->ListInterfaces().at(0);
  rename.interface.name = "wg1";
  rename.orig_name = "wg0";
  ASSERT_TRUE(manager_->SaveInterface(rename));
  WaitQueueIdle(*manager_);
  // The old name goes down before the new one comes up, since both use the same listen port and
  // two interfaces cannot be bound to it at once.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl disable wg-quick@wg0", "wg-quick down wg0", "wg-quick up wg1",
                                               "systemctl enable wg-quick@wg1"));
  const auto list = manager_->ListInterfaces();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].name, "wg1");
  EXPECT_EQ(list[0].peers_count, 1);
  EXPECT_EQ(manager_->ListPeers("wg1").size(), 1U);
  EXPECT_FALSE(fs::exists(Conf("wg0")));
  EXPECT_THAT(Read(Conf("wg1")), HasSubstr(kBobPublic));
  EXPECT_FALSE(nl_.Find("wg0"));
}

TEST_F(WireGuardManagerTest, PeersGoLiveWithThePresharedKeyInAPrivateFile) {
  SaveWG0();
  runner_.ClearCalls();
  std::optional<std::string> psk_seen;
  mode_t psk_mode = 0;
  runner_.Expect("wg", {"set"}).Calls([&](const host::Command& c) {
    // Looks for the argument after "preshared-key". The bound i + 1 keeps the access to the
    // following argument within the list. The file is read here because it exists only while the
    // command runs.
    for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "preshared-key") {
        psk_seen = Read(c.args[i + 1]);
        psk_mode = ModeOf(c.args[i + 1]);
      }
    }
    return core::Result<host::CommandResult>(host::CommandResult{});
  });
  SaveWireGuardPeerRequest req;
  // The public key ends and the allowed range begins with a space, and both are expected trimmed
  // in the command. The port is part of the endpoint address, with endpoint_port left unset, and
  // still reaches wg as one host and port.
  req.peer = {.interface = "wg0",
              .name = "bob",
              .public_key = std::string(kBobPublic) + " ",
              .allowed_ips = std::vector<std::string>{" 10.99.0.2/32"},
              .endpoint_address = "198.51.100.7:51821",
              .persistent_keepalive = 25,
              .preshared_key = kBobPrivate};
  ASSERT_TRUE(manager_->SavePeer(req));
  ASSERT_EQ(runner_.Calls().size(), 1U);
  const host::Command set = runner_.Calls()[0];
  EXPECT_EQ(set.program, "wg");
  // Compares everything but the last argument, which is the path of the temporary file and is
  // checked by its prefix below.
  EXPECT_EQ(std::vector<std::string>(set.args.begin(), set.args.end() - 1),
            (std::vector<std::string>{"set", "wg0", "peer", kBobPublic, "allowed-ips", "10.99.0.2/32", "endpoint",
                                      "198.51.100.7:51821", "persistent-keepalive", "25", "preshared-key"}));
  EXPECT_THAT(set.args.back(), StartsWith((psk_dir_ / "wg-psk-").string()));
  EXPECT_EQ(psk_seen, kBobPrivate);
  EXPECT_EQ(psk_mode, 0600U);
  EXPECT_TRUE(fs::is_empty(psk_dir_)) << "the key's file is gone";
  EXPECT_THAT(Read(Conf("wg0")), HasSubstr(std::string("PresharedKey = ") + kBobPrivate + "\n"));

  // Disabling removes it live and from the file; enabling puts it back, all
  // without a restart of the interface.
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetPeerEnabled("wg0", kBobPublic, false));
  // A disabled peer stays in the records and is only taken off the interface and out of the file,
  // which is why enabling it needs nothing but its key.
  EXPECT_THAT(runner_.CallLines(), ElementsAre(std::string("wg set wg0 peer ") + kBobPublic + " remove"));
  EXPECT_THAT(Read(Conf("wg0")), Not(HasSubstr(kBobPublic)));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetPeerEnabled("wg0", kBobPublic, true));
  ASSERT_EQ(runner_.CallLines().size(), 1U);
  // The peer was removed completely, so enabling has to send its settings again and not just its
  // key.
  EXPECT_THAT(runner_.CallLines()[0], StartsWith(std::string("wg set wg0 peer ") + kBobPublic + " allowed-ips"));
  EXPECT_EQ(runner_.Count("wg-quick"), 0U);
  auto missing = manager_->SetPeerEnabled("wg0", kAlicePublic, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            std::string("peer with public key ") + kAlicePublic + " not found on interface wg0");

  // Re-keying removes the old key live and stores only the new one.
  runner_.ClearCalls();
  SaveWireGuardPeerRequest rekey = req;
  rekey.peer.public_key = kAlicePrivate;  // any other valid key
  rekey.peer.preshared_key.clear();
  // Names the stored peer that the request replaces. Without it the request would describe a
  // second peer beside the old one.
  rekey.orig_public_key = kBobPublic;
  ASSERT_TRUE(manager_->SavePeer(rekey));
  // The removal is the first command, ahead of the one that adds the new key.
  EXPECT_EQ(runner_.CallLines().at(0), std::string("wg set wg0 peer ") + kBobPublic + " remove");
  const auto peers = manager_->ListPeers("");
  ASSERT_EQ(peers.size(), 1U);
  EXPECT_EQ(peers[0].public_key, kAlicePrivate);

  // Deleting a pair that is not stored is no error.
  EXPECT_TRUE(manager_->DeletePeer("wg0", kBobPublic));
  EXPECT_TRUE(manager_->DeletePeer("wg0", kAlicePrivate));
  EXPECT_THAT(manager_->ListPeers(""), IsEmpty());
}

// A peer change wg refuses on the running interface is the answer, and
// the listing, both settings files and the wg-quick file stay as they were;
// the running peer is put back as it was.
TEST_F(WireGuardManagerTest, APeerChangeWgRefusesChangesNothing) {
  const std::string bob = kBobPublic;
  const std::string other = kBobPrivate;  // any other valid key
  // Returns a new request at each call, so the edits of one case do not reach the next.
  auto bob_peer = [&] {
    SaveWireGuardPeerRequest r;
    r.peer = {
        .interface = "wg0", .name = "bob", .public_key = bob, .allowed_ips = std::vector<std::string>{"10.99.0.2/32"}};
    return r;
  };
  struct Case {
    const char* name;
    std::function<core::Result<void>(WireGuardManager&)> change;
    std::string put_back;  // the wg call that restores the running peer
  };
  const Case cases[] = {
      {"a new peer",
       [&](WireGuardManager& m) {
         SaveWireGuardPeerRequest r = bob_peer();
         r.peer.public_key = other;
         r.peer.allowed_ips = std::vector<std::string>{"10.99.0.3/32"};
         return m.SavePeer(r);
       },
       "wg set wg0 peer " + other + " remove"},
      {"an edit",
       [&](WireGuardManager& m) {
         SaveWireGuardPeerRequest r = bob_peer();
         r.peer.allowed_ips = std::vector<std::string>{"10.99.0.9/32"};
         return m.SavePeer(r);
       },
       "wg set wg0 peer " + bob + " allowed-ips 10.99.0.2/32"},
      {"a re-key",
       [&](WireGuardManager& m) {
         SaveWireGuardPeerRequest r = bob_peer();
         r.peer.public_key = other;
         r.orig_public_key = bob;
         return m.SavePeer(r);
       },
       "wg set wg0 peer " + bob + " allowed-ips 10.99.0.2/32"},
      {"a disable", [&](WireGuardManager& m) { return m.SetPeerEnabled("wg0", bob, false); },
       "wg set wg0 peer " + bob + " allowed-ips 10.99.0.2/32"},
      {"a delete", [&](WireGuardManager& m) { return m.DeletePeer("wg0", bob); },
       "wg set wg0 peer " + bob + " allowed-ips 10.99.0.2/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(manager_->DeleteInterface("wg0"));
    SaveWG0();
    ASSERT_TRUE(manager_->SavePeer(bob_peer()));
    const std::string conf = Read(Conf("wg0"));
    const std::string peers_file = Read(Store("wireguard_peers.json"));
    const auto listed = manager_->ListPeers("");
    runner_.ClearCalls();
    // Refuses the first wg set only. The command that puts the peer back is a wg set too and has
    // to get through. It is registered after the peer is saved, so that the set-up does not use it
    // up.
    runner_.Expect("wg", {"set"}).Returns("Unable to modify interface: Protocol not supported\n", 1).Once();

    auto done = c.change(*manager_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Message(), HasSubstr("Unable to modify interface: Protocol not supported"));
    EXPECT_EQ(manager_->ListPeers(""), listed);
    EXPECT_EQ(Read(Conf("wg0")), conf);
    EXPECT_EQ(Read(Store("wireguard_peers.json")), peers_file);
    // A prefix is enough here, since further settings may follow the allowed range.
    EXPECT_THAT(runner_.CallLines(), Contains(StartsWith(c.put_back)));
  }
}

TEST_F(WireGuardManagerTest, PeerListingMergesTheLiveFigures) {
  SaveWG0();
  SaveWireGuardPeerRequest req;
  req.peer = {.interface = "wg0", .public_key = kBobPublic, .endpoint_address = "192.0.2.1", .endpoint_port = 4000};
  ASSERT_TRUE(manager_->SavePeer(req));
  // Saved with a new key and no orig_public_key, the same request adds a second peer, with the
  // same stored endpoint.
  req.peer.public_key = kAlicePrivate;
  ASSERT_TRUE(manager_->SavePeer(req));
  // 187 seconds are 3 * 60 + 7, listed as "3m7s ago". The clock can move on by a second before the
  // listing reads it, so 3m8s is accepted as well.
  const std::int64_t hs = static_cast<std::int64_t>(std::time(nullptr)) - 187;
  // The line of the interface has fewer fields than those of its peers and must not be taken for a
  // peer. 1536 bytes become 1536 / 1024 = 1.5 KiB and 1073741824, which is 1024 to the third,
  // becomes 1.0 GiB. The second peer has a handshake time of 0, which means none so far.
  runner_.Expect("wg", {"show", "all", "dump"})
      .Returns("wg0\tPRIV\tPUB\t51820\toff\nwg0\t" + std::string(kBobPublic) +
               "\t(none)\t198.51.100.9:5555\t10.0.0.2/32\t" + std::to_string(hs) + "\t1536\t1073741824\toff\nwg0\t" +
               kAlicePrivate + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n");
  auto peers = manager_->ListPeers("wg0");
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_EQ(peers[0].endpoint_address, "198.51.100.9");
  EXPECT_EQ(peers[0].endpoint_port, 5555);
  EXPECT_THAT(peers[0].latest_handshake, ::testing::AnyOf("3m7s ago", "3m8s ago"));
  EXPECT_EQ(peers[0].transfer_rx_human, "1.5 KiB");
  EXPECT_EQ(peers[0].transfer_tx_human, "1.0 GiB");
  EXPECT_EQ(peers[1].latest_handshake, "Never");
  EXPECT_EQ(peers[1].endpoint_address, "192.0.2.1") << "no live endpoint keeps the stored one";
  EXPECT_EQ(peers[1].transfer_rx_human, "0 B");
  EXPECT_THAT(manager_->ListPeers("wg9"), IsEmpty());

  // Once the interface is down the stored values are listed, without a run
  // of "wg".
  ASSERT_TRUE(manager_->StopInterface("wg0"));
  runner_.ClearCalls();
  peers = manager_->ListPeers("");
  EXPECT_EQ(peers[0].endpoint_address, "192.0.2.1");
  // Empty and not "Never": without live figures it is not known whether there was a handshake.
  EXPECT_EQ(peers[0].latest_handshake, "");
  EXPECT_EQ(runner_.Count("wg"), 0U);
  EXPECT_EQ(manager_->Counts().peers, 2);
  EXPECT_EQ(manager_->Counts().running, 0);
}

TEST_F(WireGuardManagerTest, DeleteStopsRemovesTheFileAndThePeers) {
  SaveWG0();
  SaveWireGuardPeerRequest req;
  req.peer = {.interface = "wg0", .public_key = kBobPublic};
  ASSERT_TRUE(manager_->SavePeer(req));
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->DeleteInterface("wg0"));
  // The unit is disabled before the link goes down, the same order as in a rename.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl disable wg-quick@wg0", "wg-quick down wg0"));
  EXPECT_FALSE(fs::exists(Conf("wg0")));
  EXPECT_THAT(manager_->ListInterfaces(), IsEmpty());
  EXPECT_THAT(manager_->ListPeers(""), IsEmpty());
  EXPECT_TRUE(manager_->DeleteInterface("wg7")) << "an unknown name is no error";
  auto state = manager_->SetInterfaceEnabled("wg0", true);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "interface \"wg0\" not found");
}

TEST_F(WireGuardManagerTest, AFailedWriteIsTheErrorAndChangesNothing) {
  SaveWG0();
  const auto before = manager_->ListInterfaces();
  // Only the store folder is made read-only; the folder of the wg-quick files can still be
  // written. The last check of this test therefore shows that a failed store does not leave the
  // new port in the configuration file. Where the folder cannot be protected the test is skipped,
  // as the writes would succeed.
  if (!testutil::MakeFolderReadOnly(tmp_.path() / "vpn")) {
    GTEST_SKIP() << "cannot make a read-only folder here";
  }
  SaveWireGuardInterfaceRequest req;
  req.interface = before.at(0);
  req.interface.listen_port = 4444;
  EXPECT_FALSE(manager_->SaveInterface(req));
  EXPECT_FALSE(manager_->SetInterfaceEnabled("wg0", false));
  SaveWireGuardPeerRequest peer;
  peer.peer = {.interface = "wg0", .public_key = kBobPublic};
  EXPECT_FALSE(manager_->SavePeer(peer));
  EXPECT_EQ(manager_->ListInterfaces(), before);
  EXPECT_THAT(manager_->ListPeers(""), IsEmpty());
  EXPECT_THAT(Read(Conf("wg0")), HasSubstr("ListenPort = 51820"));
}

TEST_F(WireGuardManagerTest, ARestartBringsUpTheEnabledInterfacesOnly) {
  SaveWG0();
  SaveWireGuardInterfaceRequest off;
  off.interface.name = "wg1";
  off.interface.listen_port = 51821;
  off.interface.disabled = true;
  ASSERT_TRUE(manager_->SaveInterface(off));
  WaitQueueIdle(*manager_);
  // Stopping takes the link down but leaves the record enabled, so the boot start below has
  // something to do. The link would otherwise survive Open(), because the fake kernel belongs to
  // the fixture.
  ASSERT_TRUE(manager_->StopInterface("wg0"));
  runner_.ClearCalls();

  Open();
  EXPECT_EQ(manager_->ListInterfaces().size(), 2U);
  EXPECT_THAT(runner_.CallLines(), IsEmpty()) << "loading starts nothing";
  // Loading and starting are separate steps: the constructor reads the files, and this puts the
  // starts in the queue, hence the wait.
  manager_->StartAtBoot();
  WaitQueueIdle(*manager_);
  EXPECT_THAT(runner_.CallLines(), ElementsAre("wg-quick up wg0", "systemctl enable wg-quick@wg0"));
  EXPECT_EQ(manager_->Counts().running, 1);
  EXPECT_EQ(manager_->Counts().interfaces, 2);
}

TEST_F(WireGuardManagerTest, ClientConfigurationOfAStoredInterface) {
  SaveWG0();
  auto text = manager_->GenerateClientConfig("wg0", kBobPrivate, "10.99.0.2/32", "", "");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("Endpoint = YOUR_ROUTER_IP:51820\n"));
  // The client's file names the interface's public key as its peer, derived from the stored
  // private key, and not the key belonging to the private key passed in.
  EXPECT_THAT(*text, HasSubstr(std::string("PublicKey = ") + kAlicePublic + "\n"));
  auto missing = manager_->GenerateClientConfig("wg5", "", "", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface wg5 not found");
  // The DNS value goes through the same kind of check as stored fields: a line break would add a
  // directive to the generated text.
  auto bad = manager_->GenerateClientConfig("wg0", "", "10.0.0.2/32", "", "8.8.8.8\nPostUp = x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("dns:"));
}

// A background start that fails is tried again after each wait while the
// interface stays stored, enabled and down; the failure is its last_error
// meanwhile, and a start that succeeds clears it.
TEST_F(WireGuardManagerTest, AFailedBackgroundStartIsTriedAgain) {
  struct Case {
    const char* what;
    int failures;  // wg-quick up refusals before it takes the interface
    // One start plus at most one for each wait. With two waits, 1 refusal gives 2 starts, 2
    // refusals give 3, and 9 refusals still give 3, the last of which fails.
    int want_ups;
    bool want_running;
  } cases[] = {
      {"one refusal", 1, 2, true},
      {"two refusals", 2, 3, true},
      {"refused every time", 9, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two waits of a millisecond allow two further tries without slowing the test.
    Open({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    SaveWG0(true);
    // fetch_sub returns the value before the subtraction: with 1 the first start sees 1 and is
    // refused, the second sees 0 and succeeds. Later starts see negative values, which also
    // succeed.
    std::atomic<int> refusals{c.failures};
    std::atomic<int> ups{0};
    // Takes the place of the fixture's handler, which would not count the starts. It refers to
    // variables of this round, so no start may be left in the queue when the round ends.
    runner_.Expect("wg-quick", {"up"}).Calls([&](const host::Command& cmd) {
      ++ups;
      if (refusals.fetch_sub(1) > 0) {
        return core::Result<host::CommandResult>(
            host::CommandResult{.exit_code = 1, .output = "Unable to modify interface: Protocol not supported"});
      }
      host::Link link;
      link.name = cmd.args[1];
      link.kind = "tun";
      nl_.AddLink(link);
      return core::Result<host::CommandResult>(host::CommandResult{});
    });
    ASSERT_TRUE(manager_->SetInterfaceEnabled("wg0", true));
    // Returns after the further tries as well, so the counts below are final.
    WaitQueueIdle(*manager_);
    const WireGuardInterface wg0 = manager_->ListInterfaces().at(0);
    EXPECT_EQ(ups.load(), c.want_ups);
    EXPECT_EQ(wg0.running, c.want_running);
    if (c.want_running) {
      EXPECT_EQ(wg0.last_error, "");
    } else {
      EXPECT_THAT(wg0.last_error, HasSubstr("Unable to modify interface"));
    }
    ASSERT_TRUE(manager_->DeleteInterface("wg0"));
    // The next round destroys refusals and ups and replaces the manager, so queued work has to be
    // finished first.
    WaitQueueIdle(*manager_);
  }
}

// A start right after a stop (a restart, the boot after a daemon restart)
// waits while the userspace instance whose link the stop removed still
// holds the interface's control socket: a new one of that name would be
// refused while it does ("unix socket in use").
TEST_F(WireGuardManagerTest, AStartWaitsForTheEarlierInstanceToLetGoOfItsSocket) {
  SaveWG0();
  // Lies in the socket_dir given in Open() and is named after the interface, which is how the
  // manager finds the socket of wg0.
  const fs::path socket_path = tmp_.path() / "run" / "wg0.sock";
  fs::create_directories(socket_path.parent_path());
  // The earlier instance: it stops listening a moment after its link went.
  const int old_instance = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied into an array of fixed size, which snprintf also ends with a null. A path
  // that did not fit would be cut, so the temporary folder has to be a short one.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(old_instance, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing accepts connections on this socket. One made to it simply waits in the backlog, which
  // is long enough for repeated attempts to connect while the socket is held.
  ASSERT_EQ(::listen(old_instance, 64), 0);
  std::jthread going_away;
  // The link is gone when this returns, but the socket goes on listening for another 200 ms in a
  // second thread. Closing it does not remove the socket's file, so the start has to ask whether
  // something listens and not whether the path exists.
  runner_.Expect("wg-quick", {"down"}).Calls([&](const host::Command& c) {
    nl_.RemoveLink(c.args[1]);
    going_away = std::jthread([old_instance] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(old_instance);
    });
    return core::Result<host::CommandResult>(host::CommandResult{});
  });
  std::atomic<int> ups_while_held{0};
  // Checks at the moment of the start whether the old instance still listens. A count is kept,
  // rather than a failure raised here, so that the verdict is given once in the test itself.
  runner_.Expect("wg-quick", {"up"}).Calls([&](const host::Command& c) {
    if (host::UnixSocketListens(socket_path)) {
      ++ups_while_held;
    }
    host::Link link;
    link.name = c.args[1];
    link.kind = "tun";
    nl_.AddLink(link);
    return core::Result<host::CommandResult>(host::CommandResult{});
  });
  // wg0 is up at this point and the socket is let go only by the down handler above, so this start
  // has to stop the link first and then wait. It returns after the new link is there, hence no
  // wait for the queue.
  ASSERT_TRUE(manager_->StartInterface("wg0"));
  EXPECT_EQ(ups_while_held.load(), 0);
  EXPECT_TRUE(manager_->ListInterfaces().at(0).running);
}

}  // namespace
}  // namespace quenzo::vpn
