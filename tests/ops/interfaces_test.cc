// The interface operations over the real interfaces, metadata, Debian files
// and bridge managers on a fake host: what an address change and a rename
// reach, that a refused rename changes nothing anywhere, and that a link made
// again returns to its bridge.
#include "ops/interfaces.h"

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_manager.h"
#include "bridge/component.h"
#include "host/settings_file.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces_access.h"
#include "testing/fake_host.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::ops {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test real managers that keep their files in a temporary directory and act on an
// in-memory link table, with InterfaceOps on top as the way in. A test calls ops_ and then reads
// the outcome back from the managers, the links or the files, so a participant that was passed
// over shows up as a stale value. The tests on this fixture start alike: eth1 and eth2 exist, br0
// has eth1 as its port, and eth1 carries the role "lan". The rank test at the end builds its own
// smaller set and has no Debian files.
class InterfaceOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.netlink.AddLink(host::UpVeth("eth1"));
    fake_.netlink.AddLink(host::UpVeth("eth2"));
    metadata_ = std::make_unique<network::MetadataManager>((dir_ / "metadata.json").string());
    interfaces_ = std::make_unique<network::Manager>(
        *metadata_, fake_.netlink,
        network::Manager::Options{.proc_net_dev = (dir_ / "proc_net_dev").string(), .start_tasks = false});
    // The time function returns a constant, so whatever part of the output depends on it is equal
    // between two saves and a comparison of the file sees only other changes.
    debian_ = std::make_unique<network::PersistenceManager>(
        *interfaces_,
        network::PersistenceManager::Paths{.dir = (dir_ / "interfaces.d").string(),
                                           .main_file = (dir_ / "interfaces").string()},
        [] { return std::string("Mon, 14 Dec 2026 09:00:00 UTC"); });
    // The same sysfs directory is given to fake_ at its declaration below; the two paths have to
    // stay equal.
    bridges_ = std::make_unique<bridge::BridgeManager>(
        fake_.runner, fake_.netlink,
        bridge::BridgeManagerOptions{.store_path = dir_ / "bridge.json", .sysfs_root = dir_ / "sys"});
    ops_ = std::make_unique<InterfaceOps>(*interfaces_, debian_.get());
    // Without this join a rename would still move the link, but the port record in the bridge
    // store would keep the old name.
    ASSERT_TRUE(bridge::JoinInterfaceOps(*ops_, *bridges_).has_value());

    // br0 is not added to the fake by hand as eth1 and eth2 are: saving the bridge makes its link,
    // which later tests look up by name.
    ASSERT_TRUE(bridges_->SaveBridge({.name = "br0"}).has_value());
    ASSERT_TRUE(bridges_->SavePort({.bridge = "br0", .interface = "eth1"}).has_value());
    ASSERT_TRUE(metadata_->Set("eth1", "lan", "uplink to the office").has_value());
  }

  // Gives an empty string both for a failed read and for a file with no content to return. A check
  // that some text is absent would therefore pass on a missing file, so the tests pair it with a
  // check that other text is present.
  std::string Read(const std::filesystem::path& p) {
    auto bytes = host::ReadFile(p);
    return bytes && bytes->has_value() ? **bytes : std::string();
  }

  // Members are destroyed in reverse order: ops_ goes first, then the managers it refers to, and
  // the fake host and the directory last. Keep a new member below whatever it refers to.
  testutil::TempDir dir_;
  host::FakeHost fake_{{.sysfs_root = dir_.path() / "sys"}};
  std::unique_ptr<network::MetadataManager> metadata_;
  std::unique_ptr<network::Manager> interfaces_;
  std::unique_ptr<network::PersistenceManager> debian_;
  std::unique_ptr<bridge::BridgeManager> bridges_;
  std::unique_ptr<InterfaceOps> ops_;
};

// An address on a bridge's link reaches the kernel, the interface's kept
// addresses, the bridge's record and the Debian files; its removal all four.
TEST_F(InterfaceOpsTest, AddressChangesReachEveryParticipant) {
  ASSERT_TRUE(ops_->AddAddress("br0", "192.0.2.1/24").has_value());
  auto info = interfaces_->GetInterface("br0");
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->ipv4, Contains("192.0.2.1/24"));
  auto bridges = bridges_->ListBridges();
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_THAT(bridges[0].ip_addresses, Contains("192.0.2.1/24"));
  EXPECT_THAT(Read(dir_ / "interfaces.d" / "interfaces.cfg"), HasSubstr("192.0.2.1/24"));

  ASSERT_TRUE(ops_->DeleteAddress("br0", "192.0.2.1/24").has_value());
  info = interfaces_->GetInterface("br0");
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->ipv4, Not(Contains("192.0.2.1/24")));
  EXPECT_THAT(bridges_->ListBridges()[0].ip_addresses, Not(Contains("192.0.2.1/24")));
  EXPECT_THAT(Read(dir_ / "interfaces.d" / "interfaces.cfg"), Not(HasSubstr("192.0.2.1/24")));

  // A refused address is nobody's: no participant hears of it.
  EXPECT_FALSE(ops_->AddAddress("br0", "not-an-address").has_value());
  EXPECT_THAT(bridges_->ListBridges()[0].ip_addresses, Not(Contains("not-an-address")));
}

TEST_F(InterfaceOpsTest, RenameReachesLinkMetadataBridgeAndDebianFiles) {
  // Gives eth1 an address before the rename, so the interface has state that must follow it to the
  // new name.
  ASSERT_TRUE(ops_->AddAddress("eth1", "198.51.100.7/24").has_value());
  auto renamed = ops_->Rename("eth1", "lan1");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(renamed->name, "lan1");
  EXPECT_TRUE(fake_.netlink.LinkByName("lan1").has_value());
  EXPECT_FALSE(fake_.netlink.LinkByName("eth1").has_value());
  EXPECT_EQ(metadata_->Get("lan1").role, "lan");
  EXPECT_EQ(metadata_->Get("lan1").description, "uplink to the office");
  auto ports = bridges_->ListPorts();
  // Still one port: the record was changed in place, not added beside one for eth1.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].interface, "lan1");
  EXPECT_THAT(Read(dir_ / "interfaces.d" / "interfaces.cfg"), HasSubstr("lan1"));
  EXPECT_THAT(Read(dir_ / "interfaces.d" / "interfaces.cfg"), Not(HasSubstr("eth1")));
  // Only the bridges joined, in SetUp. The link, the metadata and the Debian files moved as well
  // but are not in this list, because InterfaceOps reaches them through its constructor arguments.
  EXPECT_THAT(ops::InterfaceOpsTestAccess::RenameParticipants(*ops_), ::testing::ElementsAre("bridges"));
}

// A port's link deleted and made again by its owner (an EoIP tunnel rebuilt)
// comes back into its bridge; a link of no port, or of a disabled one, not.
TEST_F(InterfaceOpsTest, ALinkMadeAgainReturnsToItsBridge) {
  // Gives the index of the link's master, 0 for a link without one and -1 for a link that does not
  // exist, so a missing link cannot pass for a free one.
  auto master = [&](const char* name) {
    auto link = fake_.netlink.LinkByName(name);
    return link ? link->master_index : -1;
  };
  const int br0 = fake_.netlink.LinkByName("br0")->index;
  ASSERT_EQ(master("eth1"), br0);
  ASSERT_TRUE(host::Capture(fake_.runner, {.program = "ip", .args = {"link", "del", "eth1"}}).ok());
  fake_.netlink.AddLink(host::UpVeth("eth1"));
  // The new link starts without a master, so the return to br0 checked below can only come from
  // LinkRemade.
  ASSERT_EQ(master("eth1"), 0);
  ops_->LinkRemade("eth1");
  EXPECT_EQ(master("eth1"), br0);
  ops_->LinkRemade("eth2");
  EXPECT_EQ(master("eth2"), 0);

  const std::string id = bridges_->ListPorts()[0].id;
  // Here true disables the port. The same deletion and remaking as above then ends at 0 instead of
  // at br0's index.
  ASSERT_TRUE(bridges_->SetPortState(id, true).has_value());
  ASSERT_TRUE(host::Capture(fake_.runner, {.program = "ip", .args = {"link", "del", "eth1"}}).ok());
  fake_.netlink.AddLink(host::UpVeth("eth1"));
  ops_->LinkRemade("eth1");
  EXPECT_EQ(master("eth1"), 0);
}

// A name in use, an invalid name or the loopback: refused, and nothing
// changes in the kernel, the metadata, the bridge or the Debian files.
TEST_F(InterfaceOpsTest, RefusedRenameChangesNothing) {
  // Writes the file first so that there is content to compare: Read gives an empty string for a
  // missing file, and two empty strings would be equal too.
  ASSERT_TRUE(debian_->SaveDebianConfig().has_value());
  const std::string debian_before = Read(dir_ / "interfaces.d" / "interfaces.cfg");
  const std::string bridge_before = Read(dir_ / "bridge.json");
  struct Case {
    const char* from;
    const char* to;
  };
  // In order: a name in use, forbidden characters, a name too long, the loopback, and a source
  // that does not exist. "name-of-sixteen1" has 16 characters, one more than Linux allows, since
  // IFNAMSIZ is 16 and includes the closing zero byte.
  for (const Case& c : std::vector<Case>{{"eth1", "eth2"},
                                         {"eth1", "bad name!"},
                                         {"eth1", "name-of-sixteen1"},
                                         {"eth1", "lo"},
                                         {"missing0", "lan1"}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_FALSE(ops_->Rename(c.from, c.to).has_value());
    EXPECT_TRUE(fake_.netlink.LinkByName("eth1").has_value());
    EXPECT_TRUE(fake_.netlink.LinkByName("eth2").has_value());
    EXPECT_EQ(metadata_->Get("eth1").role, "lan");
    EXPECT_EQ(bridges_->ListPorts()[0].interface, "eth1");
    EXPECT_EQ(Read(dir_ / "bridge.json"), bridge_before);
    EXPECT_EQ(Read(dir_ / "interfaces.d" / "interfaces.cfg"), debian_before);
  }
}

// Whole operations do not interleave: a rename started while another is
// telling its participants waits until that one has finished.
TEST_F(InterfaceOpsTest, OperationsRunOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_in_step = false;
  std::optional<bool> second_seen_meanwhile;
  ASSERT_TRUE(ops_->JoinRename(RenameRank{700}, "probe",
                               [&](std::string_view old_name, std::string_view) {
                                 // The second rename tells this participant too. Without the early
                                 // return its run would overwrite the answer recorded during the
                                 // first.
                                 if (old_name != "eth1") {
                                   return;
                                 }
                                 {
                                   std::lock_guard lock(mu);
                                   first_in_step = true;
                                 }
                                 cv.notify_all();
                                 // Had the second rename started, its link would show soon.
                                 second_seen_meanwhile =
                                     testutil::Eventually([&] { return fake_.netlink.LinkByName("lan2").has_value(); },
                                                          std::chrono::seconds(1));
                               })
                  .has_value());
  std::jthread first([&] { EXPECT_TRUE(ops_->Rename("eth1", "lan1").has_value()); });
  {
    std::unique_lock lock(mu);
    // The second rename is started only after the first is known to be inside the probe. The
    // predicate also covers a notification sent before this wait began.
    cv.wait(lock, [&] { return first_in_step; });
  }
  std::jthread second([&] { EXPECT_TRUE(ops_->Rename("eth2", "lan2").has_value()); });
  // The joins must come before the reads below: second_seen_meanwhile is written on the first
  // thread without a lock. An empty optional would mean that the probe did not run for eth1.
  first.join();
  second.join();
  ASSERT_TRUE(second_seen_meanwhile.has_value());
  EXPECT_FALSE(*second_seen_meanwhile);
  EXPECT_TRUE(fake_.netlink.LinkByName("lan2").has_value());
}

TEST(InterfaceOpsRanks, OneParticipantPerRankToldInRankOrder) {
  host::FakeNetlink netlink;
  testutil::TempDir dir;
  network::MetadataManager metadata((dir / "metadata.json").string());
  network::Manager interfaces(metadata, netlink, network::Manager::Options{.start_tasks = false});
  netlink.AddLink(host::UpVeth("eth1"));
  // A null Debian manager is accepted: the rename below succeeds without one.
  InterfaceOps ops(interfaces, nullptr);
  std::vector<std::string> told;
  auto step = [&told](std::string name) {
    return [&told, name](std::string_view, std::string_view) { told.push_back(name); };
  };
  // Joined as 600, 100, 400 but told as 100, 400, 600, so the order of joining does not matter.
  // The second join at rank 100 is a conflict, and its name "other" is missing from what was told.
  ASSERT_TRUE(ops.JoinRename(RenameRank{600}, "firewall", step("firewall")).has_value());
  ASSERT_TRUE(ops.JoinRename(RenameRank{100}, "bridges", step("bridges")).has_value());
  ASSERT_TRUE(ops.JoinRename(RenameRank{400}, "vrrp", step("vrrp")).has_value());
  auto taken = ops.JoinRename(RenameRank{100}, "other", step("other"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(core::ErrorKind::kConflict));
  ASSERT_TRUE(ops.Rename("eth1", "wan1").has_value());
  EXPECT_THAT(told, ::testing::ElementsAre("bridges", "vrrp", "firewall"));
}

}  // namespace
}  // namespace quenzo::ops
