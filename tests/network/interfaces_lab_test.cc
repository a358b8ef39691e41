// The interface manager, the sampler and the Debian files against a real
// kernel inside lab sandboxes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/netlink_netns.h"
#include "lab/lab.h"
#include "logging/log_store.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata_access.h"
#include "network/test_util.h"
#include "testing/wait.h"

namespace quenzo::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class InterfacesLabTest : public lab::LabTest {};

// A failed ASSERT returns from this helper, not from the test that called it. The failure is
// recorded with the command's description, but the calling test runs on with the sandbox as it
// stands.
void Sh(const lab::Sandbox& sb, const std::vector<std::string>& argv) {
  auto r = sb.Exec(argv);
  ASSERT_TRUE(r.Ok()) << r.Describe();
}

nlohmann::json IpJson(const lab::Sandbox& sb, std::vector<std::string> args) {
  // The two words go in front of the caller's arguments, so {"link", "show"} runs as "ip -j link
  // show". Standard error is kept apart because a warning mixed into the output would break the
  // JSON parse.
  args.insert(args.begin(), {"ip", "-j"});
  auto r = sb.Exec(args, {.merge_stderr = false});
  EXPECT_TRUE(r.Ok()) << r.Describe();
  // An empty text is not valid JSON and would make parse throw, so no output is read as an empty
  // list.
  return nlohmann::json::parse(r.output.empty() ? "[]" : r.output);
}

// The manager's counters come from the sandbox: the sampler reads its own
// thread's view of the network namespace.
Manager::Options LabOptions() {
  Manager::Options o;
  // The plain /proc/net/dev resolves through the process's main thread. That thread is in the
  // sandbox just while InNetns lives, whereas the sampler runs on a thread of its own.
  o.proc_net_dev = "/proc/thread-self/net/dev";
  return o;
}

// Compares two independent readings of one sandbox: the manager's listing and the JSON of the ip
// command. The links are made before the manager exists, so this covers the first picture it
// builds and not later updates.
TEST_F(InterfacesLabTest, ListingMatchesTheKernel) {
  lab::Sandbox a("if-list");
  lab::Sandbox b("if-peer");
  ASSERT_TRUE(a.Link("eth0", b, "eth0", "10.80.0.1/24", "10.80.0.2/24").Ok());
  Sh(a, {"ip", "addr", "add", "2001:db8:80::1/64", "dev", "eth0"});
  Sh(a, {"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"});
  Sh(a, {"ip", "link", "add", "br.lan", "type", "bridge"});
  Sh(a, {"ip", "link", "add", "x.5y", "type", "bridge"});
  testing::TempDir dir;

  // Entered before the manager is built, because a netlink socket belongs to the network namespace
  // of the thread that opens it, and new threads inherit their creator's namespace. Built earlier,
  // the manager would list the host's links.
  host::testing::InNetns in(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  ASSERT_TRUE(meta.Set("tun0", "MGMT", "management tunnel"));
  Manager mgr(meta, host::DefaultNetlink(), LabOptions());
  auto list = mgr.ListInterfaces();
  ASSERT_TRUE(list) << list.error().Message();

  auto links = IpJson(a, {"-s", "link"});
  // The sizes must agree before the loop, which indexes both lists with the same i. The pairwise
  // comparison checks the order of the listing as well as its contents.
  ASSERT_EQ(list->size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& k = links[i];
    const InterfaceInfo& got = (*list)[i];
    EXPECT_EQ(got.index, k["ifindex"].get<int>());
    EXPECT_EQ(got.name, k["ifname"].get<std::string>());
    EXPECT_EQ(got.mtu, k["mtu"].get<int>());
    EXPECT_EQ(got.operstate, k["operstate"].get<std::string>()) << got.name;
    // A tun device has link type "none" and no hardware address to compare. Its empty mac is
    // checked by name further down.
    if (k.contains("address") && k["link_type"] != "none") {
      EXPECT_EQ(got.mac, k["address"].get<std::string>()) << got.name;
    }
  }

  // Lookup by name for the checks below. A name missing from the listing makes operator[] insert
  // an empty InterfaceInfo, so the expectation on it fails instead of crashing.
  std::map<std::string, InterfaceInfo> by;
  for (const auto& i : *list) {
    by[i.name] = i;
  }
  EXPECT_EQ(by["lo"].type, "device");
  EXPECT_EQ(by["lo"].role, "LOOPBACK");
  EXPECT_EQ(by["eth0"].type, "veth");
  EXPECT_EQ(by["eth0"].role, "WAN/LAN");
  EXPECT_EQ(by["eth0"].state, "UP");
  EXPECT_THAT(by["eth0"].ipv4, ElementsAre("10.80.0.1/24"));
  // Contains and not ElementsAre, because the kernel may add a link-local fe80:: address of its
  // own to a link that is up.
  EXPECT_THAT(by["eth0"].ipv6, ::testing::Contains("2001:db8:80::1/64"));
  EXPECT_THAT(by["eth0"].flags, ElementsAre("up", "broadcast", "multicast", "running"));
  EXPECT_EQ(by["tun0"].type, "tuntap");
  EXPECT_EQ(by["tun0"].mac, "");
  EXPECT_EQ(by["tun0"].role, "MGMT");
  EXPECT_EQ(by["tun0"].description, "management tunnel");
  // tun0 was created but not set up, so neither "up" nor "running" is expected.
  EXPECT_THAT(by["tun0"].flags, ElementsAre("pointtopoint", "multicast"));
  // Both links are bridges, so the name decides. After the dot "lan" has no leading number, while
  // "5y" starts with 5 and gives VLAN 5 with parent "x", although no link x exists.
  EXPECT_FALSE(by["br.lan"].is_vlan);
  EXPECT_TRUE(by["x.5y"].is_vlan);
  EXPECT_EQ(by["x.5y"].vlan_id, 5);
  EXPECT_EQ(by["x.5y"].parent_name, "x");
}

// Drives one veth through state, MTU and name changes against the real kernel. The steps build on
// each other: eth1 must be up again before the rename, because the result is expected to be up
// under the new name.
TEST_F(InterfacesLabTest, ChangesAndRenames) {
  lab::Sandbox a("if-change");
  lab::Sandbox b("if-peer2");
  ASSERT_TRUE(a.Link("eth1", b, "eth1", "10.81.0.1/24", "10.81.0.2/24").Ok());
  Sh(a, {"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"});
  testing::TempDir dir;

  host::testing::InNetns in(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  ASSERT_TRUE(meta.Set("eth1", "LAN", "office"));
  Manager mgr(meta, host::DefaultNetlink(), LabOptions());

  ASSERT_TRUE(mgr.SetInterfaceState("eth1", false));
  EXPECT_EQ(mgr.GetInterface("eth1")->state, "DOWN");
  ASSERT_TRUE(mgr.SetInterfaceState("eth1", true));
  ASSERT_TRUE(mgr.SetInterfaceMTU("eth1", 1280));
  // Read back through the ip command, so the check does not depend on the manager's own picture of
  // the link.
  EXPECT_EQ(IpJson(a, {"link", "show", "dev", "eth1"})[0]["mtu"].get<int>(), 1280);
  auto big = mgr.SetInterfaceMTU("eth1", 65535);  // a veth takes it
  EXPECT_TRUE(big) << big.error().Message();

  // Each row breaks one rule, and eth1 must still have its name after the loop for the rename that
  // succeeds. "sixteen-chars-xx" is 16 characters, one over the limit, while "lan-fifteen-ch1"
  // below is exactly 15.
  struct Case {
    std::string from, to, error;
  } refused[] = {
      {"lo", "lo1", "cannot rename the loopback interface"},
      {"eth1", "sixteen-chars-xx", "interface name \"sixteen-chars-xx\" exceeds Linux limit of 15 characters"},
      {"eth1", "a b",
       "invalid interface name \"a b\": must contain only letters, numbers, underscores, dots, or hyphens"},
      {"eth1", "tun0", "interface \"tun0\" already exists"},
      {"nosuch", "x", "interface \"nosuch\" not found: no such device"},
  };
  for (const auto& c : refused) {
    auto r = mgr.RenameInterface(c.from, c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto renamed = mgr.RenameInterface("eth1", "lan-fifteen-ch1");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->name, "lan-fifteen-ch1");
  EXPECT_EQ(renamed->state, "UP");
  // Role and description were recorded under "eth1", so finding them here shows that the metadata
  // moved with the link. The address was set by the sandbox and not by the manager, and it has to
  // survive the rename too.
  EXPECT_EQ(renamed->role, "LAN");
  EXPECT_EQ(renamed->description, "office");
  EXPECT_THAT(renamed->ipv4, ElementsAre("10.81.0.1/24"));
  EXPECT_EQ(IpJson(a, {"link", "show", "dev", "lan-fifteen-ch1"}).size(), 1U);
}

// "name UP mtu=1500 10.0.0.1/24,..." per link, in index order.
std::vector<std::string> KernelSummary(const lab::Sandbox& sb) {
  // Links and addresses come from two separate dumps and are joined by ifindex. A change between
  // the two could give a mixed summary, so callers take it when no command is running.
  const auto links = IpJson(sb, {"link", "show"});
  const auto addrs = IpJson(sb, {"-4", "addr", "show"});
  std::vector<std::string> out;
  for (const auto& l : links) {
    const auto flags = l["flags"].get<std::vector<std::string>>();
    // UP is taken from the administrative flag and not from operstate, because that is what the
    // manager's state field reports. A veth set up while its peer is down still counts as UP.
    std::string line = l["ifname"].get<std::string>() +
                       (std::find(flags.begin(), flags.end(), "UP") != flags.end() ? " UP" : " DOWN") +
                       " mtu=" + std::to_string(l["mtu"].get<int>()) + " ";
    for (const auto& a : addrs) {
      if (a["ifindex"] != l["ifindex"] || !a.contains("addr_info")) {
        continue;
      }
      for (const auto& i : a["addr_info"]) {
        line += i["local"].get<std::string>() + "/" + std::to_string(i["prefixlen"].get<int>()) + ",";
      }
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> ListedSummary(Manager& mgr) {
  auto list = mgr.ListInterfaces();
  EXPECT_TRUE(list) << list.error().Message();
  std::vector<std::string> out;
  for (const InterfaceInfo& i : list ? *list : InterfaceList{}) {
    std::string line = i.name + " " + i.state + " mtu=" + std::to_string(i.mtu) + " ";
    for (const auto& a : i.ipv4) {
      line += a + ",";
    }
    out.push_back(line);
  }
  return out;
}

// Both ends of the veth pair sit in the one sandbox, so v0 and v1 appear in each summary. The
// summaries cover the whole listing, which means an unwanted side effect on the other end would
// show as well.
TEST_F(InterfacesLabTest, EveryChangeShowsInTheListing) {
  lab::Sandbox a("if-fresh");
  Sh(a, {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  testing::TempDir dir;
  host::testing::InNetns in(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  Manager mgr(meta, host::DefaultNetlink(), LabOptions());

  // A change the manager made shows in the very next listing; one made by
  // another program shows within a second.
  struct Row {
    std::string what;
    // Decides how a row is run and judged: a callable is compared at once, a null one runs the
    // command and allows the listing time to follow.
    std::function<core::Result<void>()> manager;  // null: the command below
    std::vector<std::string> command;
  };
  // RenameInterface returns the renamed interface, while a row needs a result without a value.
  // This drops the value and passes the error on.
  const auto ok = [](auto r) -> core::Result<void> {
    if (!r) {
      return core::Fail(r.error());
    }
    return {};
  };
  const Row rows[] = {
      {"state down", [&] { return mgr.SetInterfaceState("v0", false); }, {}},
      {"state up", [&] { return mgr.SetInterfaceState("v0", true); }, {}},
      {"MTU", [&] { return mgr.SetInterfaceMTU("v0", 1400); }, {}},
      {"address add", [&] { return mgr.AddInterfaceIP("v0", "10.7.0.1/24"); }, {}},
      {"second address", [&] { return mgr.AddInterfaceIP("v0", "10.7.0.2/24"); }, {}},
      {"address delete", [&] { return mgr.DeleteInterfaceIP("v0", "10.7.0.1/24"); }, {}},
      {"rename", [&] { return ok(mgr.RenameInterface("v0", "lan0")); }, {}},
      {"outside: link add", nullptr, {"ip", "link", "add", "w0", "type", "veth", "peer", "name", "w1"}},
      {"outside: up", nullptr, {"ip", "link", "set", "w0", "up"}},
      {"outside: MTU", nullptr, {"ip", "link", "set", "w1", "mtu", "1300"}},
      {"outside: address add", nullptr, {"ip", "addr", "add", "10.8.0.1/24", "dev", "w0"}},
      {"outside: address delete", nullptr, {"ip", "addr", "del", "10.8.0.1/24", "dev", "w0"}},
      {"outside: down", nullptr, {"ip", "link", "set", "w0", "down"}},
      {"outside: rename", nullptr, {"ip", "link", "set", "w0", "name", "wan7"}},
      {"outside: link delete", nullptr, {"ip", "link", "del", "wan7"}},
      {"outside: change of a link the manager renamed", nullptr, {"ip", "link", "set", "lan0", "mtu", "1280"}},
  };
  // Both sides must agree before the first change. Otherwise a difference that was there from the
  // start would be blamed on the first row.
  ASSERT_EQ(ListedSummary(mgr), KernelSummary(a));
  for (const Row& r : rows) {
    if (r.manager) {
      auto done = r.manager();
      ASSERT_TRUE(done) << r.what << ": " << done.error().Message();
      EXPECT_EQ(ListedSummary(mgr), KernelSummary(a)) << r.what;
    } else {
      Sh(a, r.command);
      // The command has finished, so the kernel is read once and serves as the fixed goal. The
      // listing alone is polled, for up to one second.
      const auto kernel = KernelSummary(a);
      EXPECT_TRUE(testutil::Eventually([&] { return ListedSummary(mgr) == kernel; }, 1s))
          << r.what << "\nkernel: " << ::testing::PrintToString(kernel)
          << "\nlisted: " << ::testing::PrintToString(ListedSummary(mgr));
    }
  }
}

TEST_F(InterfacesLabTest, KeptAddressesComeBackAndDeletedOnesStayDeleted) {
  lab::Sandbox a("if-keep");
  lab::Sandbox b("if-peer3");
  ASSERT_TRUE(a.Link("eth2", b, "eth2").Ok());
  testing::TempDir dir;
  // Creates the log store before the manager's tasks start, so that the restore message looked up
  // later is captured.
  logging::GetLogger();

  host::testing::InNetns in(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  // Counted up on the manager's task thread and read on this one, hence atomic. It is declared
  // before the manager because the callback refers to it for as long as the manager lives.
  std::atomic<int> passes{0};
  Manager::Options options = LabOptions();
  options.after_sync_pass = [&passes] { ++passes; };
  Manager mgr(meta, host::DefaultNetlink(), options);  // the 3 s restore task runs
  // Two passes that began after this call: the second surely saw what the
  // host and the records were at the call.
  auto two_more_passes = [&passes] {
    // One pass is not enough, since a pass may already be under way. With from = 4, the pass that
    // ends as number 5 may have read the old state, while number 6 began after this line.
    const int from = passes.load();
    return testutil::Eventually([&] { return passes.load() >= from + 2; }, 30s);
  };

  ASSERT_TRUE(mgr.AddInterfaceIP("eth2", "10.82.0.1/24"));
  ASSERT_TRUE(mgr.AddInterfaceIP("eth2", "10.82.1.1/24"));
  ASSERT_TRUE(mgr.AddInterfaceIP("eth2", "10.82.1.1/24"));  // already there
  // Three adds leave two records: repeating an address that is already on the link succeeds
  // without a second entry.
  EXPECT_THAT(meta.Get("eth2").ip_addresses, ElementsAre("10.82.0.1/24", "10.82.1.1/24"));

  // Flushed and set down by hand: the next pass brings both back.
  Sh(a, {"ip", "addr", "flush", "dev", "eth2"});
  Sh(a, {"ip", "link", "set", "eth2", "down"});
  ASSERT_TRUE(two_more_passes());
  auto restored = mgr.GetInterface("eth2");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, "UP");
  EXPECT_THAT(restored->ipv4, ::testing::UnorderedElementsAre("10.82.0.1/24", "10.82.1.1/24"));
  EXPECT_FALSE(logging::GetLogger().List(0, "[NetSync] Restored IP 10.82.0.1/24 on interface eth2").empty());

  ASSERT_TRUE(mgr.DeleteInterfaceIP("eth2", "10.82.0.1/24"));
  ASSERT_TRUE(mgr.DeleteInterfaceIP("eth2", "10.82.0.1/24"));  // not there any more: still success
  // Checking straight after the delete would prove little, because the restore task would not have
  // run yet. After two full passes an address brought back by mistake would be visible.
  ASSERT_TRUE(two_more_passes());
  EXPECT_THAT(mgr.GetInterface("eth2")->ipv4, ElementsAre("10.82.1.1/24"));
  EXPECT_THAT(meta.Get("eth2").ip_addresses, ElementsAre("10.82.1.1/24"));
}

// Without promotion of secondary addresses (none in a new namespace) the
// kernel drops a subnet's other addresses with its primary. The delete puts
// the recorded ones back before it answers; the restore pass, an hour away
// here, plays no part.
TEST_F(InterfacesLabTest, DeletingAPrimaryKeepsTheOtherAddressesOfItsSubnet) {
  lab::Sandbox a("if-primary");
  Sh(a, {"ip", "link", "add", "p0", "type", "veth", "peer", "name", "p1"});
  testing::TempDir dir;
  host::testing::InNetns in(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  Manager::Options options = LabOptions();
  options.sync_interval = std::chrono::hours(1);
  Manager mgr(meta, host::DefaultNetlink(), options);
  // Asks the kernel through the ip command, so a picture in the manager that differs from the
  // kernel cannot hide a lost address. A link entry without addr_info counts as having no
  // addresses.
  const auto kernel_addresses = [&a] {
    std::vector<std::string> out;
    for (const auto& l : IpJson(a, {"-4", "addr", "show", "dev", "p0"})) {
      for (const auto& i : l.value("addr_info", nlohmann::json::array())) {
        out.push_back(i["local"].get<std::string>() + "/" + std::to_string(i["prefixlen"].get<int>()));
      }
    }
    return out;
  };

  for (const char* cidr : {"10.83.0.1/24", "10.83.0.2/24", "10.83.0.3/24", "10.84.0.1/24"}) {
    ASSERT_TRUE(mgr.AddInterfaceIP("p0", cidr)) << cidr;
  }
  ASSERT_TRUE(mgr.DeleteInterfaceIP("p0", "10.83.0.1/24"));
  EXPECT_THAT(kernel_addresses(), ::testing::UnorderedElementsAre("10.83.0.2/24", "10.83.0.3/24", "10.84.0.1/24"));
  auto listed = mgr.GetInterface("p0");
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->ipv4, ::testing::UnorderedElementsAre("10.83.0.2/24", "10.83.0.3/24", "10.84.0.1/24"));
  // The records keep the order of the adds, with the deleted address taken out.
  EXPECT_THAT(meta.Get("p0").ip_addresses, ElementsAre("10.83.0.2/24", "10.83.0.3/24", "10.84.0.1/24"));

  // A secondary goes alone.
  ASSERT_TRUE(mgr.DeleteInterfaceIP("p0", "10.83.0.3/24"));
  EXPECT_THAT(kernel_addresses(), ::testing::UnorderedElementsAre("10.83.0.2/24", "10.84.0.1/24"));
}

TEST_F(InterfacesLabTest, VLANsOnThisKernel) {
  lab::Sandbox a("if-vlan");
  lab::Sandbox b("if-peer4");
  ASSERT_TRUE(a.Link("eth3", b, "eth3").Ok());
  Sh(a, {"ip", "link", "add", "br.7", "type", "bridge"});
  Sh(a, {"ip", "link", "add", "br0", "type", "bridge"});
  testing::TempDir dir;

  host::testing::InNetns in(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  Manager mgr(meta, host::DefaultNetlink(), LabOptions());
  // Taken before any VLAN is made. Whichever branch runs below, the listing must come back to this
  // size.
  const std::size_t before = mgr.ListInterfaces()->size();

  auto v = mgr.CreateVLAN({.parent_name = "eth3", .vlan_id = 10, .ip_address = "10.83.10.1/24", .auto_up = true});
  if (v) {
    // A kernel with 802.1Q: the real link.
    EXPECT_EQ(v->type, "vlan");
    EXPECT_EQ(v->vlan_id, 10);
    EXPECT_EQ(v->parent_name, "eth3");
    EXPECT_THAT(v->ipv4, ElementsAre("10.83.10.1/24"));
    ASSERT_TRUE(mgr.DeleteVLAN("eth3.10"));
  } else {
    // The part after the prefix is the kernel's own error text and can differ, so just the prefix
    // is compared.
    EXPECT_THAT(v.error().Message(), ::testing::StartsWith("failed to create VLAN link: "));
  }
  EXPECT_EQ(mgr.ListInterfaces()->size(), before);  // nothing left behind
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(meta).interfaces.count("eth3.10"), 0U);

  // Name-based VLANs.
  auto vlans = mgr.ListVLANs();
  ASSERT_TRUE(vlans);
  // br.7 counts by its name although it is a bridge, and br0 has no dot. Deleting br.7 at the end
  // therefore leaves one bridge.
  ASSERT_EQ(vlans->size(), 1U);
  EXPECT_EQ((*vlans)[0].name, "br.7");
  EXPECT_EQ((*vlans)[0].vlan_id, 7);
  EXPECT_EQ((*vlans)[0].role, "VLAN");
  auto notvlan = mgr.DeleteVLAN("br0");
  ASSERT_FALSE(notvlan);
  EXPECT_EQ(notvlan.error().Message(), "interface br0 is not recognized as a VLAN interface");
  ASSERT_TRUE(mgr.DeleteVLAN("br.7"));
  EXPECT_TRUE(IpJson(a, {"link", "show", "type", "bridge"}).size() == 1U);
}

TEST_F(InterfacesLabTest, SamplerSeesTrafficBetweenSandboxes) {
  lab::Sandbox a("if-rate");
  lab::Sandbox b("if-peer5");
  ASSERT_TRUE(a.Link("eth0", b, "eth0", "10.84.0.1/24", "10.84.0.2/24").Ok());
  testing::TempDir dir;

  // Held by pointer so that the test can leave the namespace while the manager goes on running.
  std::unique_ptr<host::testing::InNetns> in = std::make_unique<host::testing::InNetns>(a.NetnsPath());
  MetadataManager meta(dir / "metadata.json");
  Manager mgr(meta, host::DefaultNetlink(), LabOptions());
  auto queue = mgr.SubscribeTraffic();
  in.reset();  // the manager's tasks keep the sandbox's namespace

  // About 120 KB/s of echo requests for about 4 s. The first snapshots that
  // are not zero may show only neighbour discovery: the wait goes on until
  // the ping's rate shows, or until a snapshot taken wholly after the ping.
  std::atomic<bool> ping_done{false};
  // A jthread joins when it is destroyed, so an ASSERT that leaves the test early still waits for
  // the ping. It is declared after ping_done and the sandboxes it uses, which therefore outlive
  // it.
  std::jthread traffic([&] {
    (void)b.Exec({"ping", "-q", "-c", "400", "-i", "0.01", "-s", "1200", "10.84.0.1"});
    ping_done = true;
  });
  double best = 0;
  SnapshotPtr seen;
  int after_ping = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (best <= 10000 && after_ping < 2 && std::chrono::steady_clock::now() < deadline) {
    // Read before waiting for the snapshot. If the ping ends during the wait, that snapshot may
    // still cover part of it and does not count as taken after the ping.
    const bool was_done = ping_done.load();
    auto s = queue->Pop({}, 5s);
    ASSERT_TRUE(s) << "no snapshot";
    seen = *s;
    best = std::max(best, (*s)->interfaces.at("eth0").rx_bytes_per_sec);
    after_ping += was_done ? 1 : 0;
  }
  traffic.join();
  EXPECT_GT(best, 10000);  // about 120 KB/s of echo requests
  EXPECT_GT(seen->total_rx_rate, 0);
  EXPECT_EQ(seen->interfaces.count("lo"), 1U);
  EXPECT_EQ(seen->interfaces.size(), 2U);  // lo and eth0: the sandbox's own view
  mgr.UnsubscribeTraffic(queue);
  EXPECT_TRUE(queue->Closed());
  int left = 0;
  // Snapshots queued before the close can still be popped. The loop ends at the first empty
  // result, and few may have been left over.
  while (queue->Pop()) {  // a closed queue never blocks its reader
    ++left;
  }
  EXPECT_LE(left, 4);
}

// Goes from the manager's records to files and then to the ifquery tool's reading of them. The
// files are generated in a temporary folder and copied into the sandbox, where ifquery looks under
// /etc/network.
TEST_F(InterfacesLabTest, DebianFilesPassIfquery) {
  lab::Sandbox a("if-deb");
  lab::Sandbox b("if-peer6");
  ASSERT_TRUE(a.Link("eth1", b, "eth1").Ok());
  Sh(a, {"ip", "link", "add", "eth1.20", "type", "bridge"});  // a VLAN by its name
  testing::TempDir dir;
  std::string vlans, ifaces, main;
  {
    host::testing::InNetns in(a.NetnsPath());
    MetadataManager meta(dir / "metadata.json");
    // The background tasks stay off. The files depend on the links and on the addresses added
    // here, and need neither traffic rates nor restore passes.
    Manager mgr(meta, host::DefaultNetlink(), {.proc_net_dev = "/proc/thread-self/net/dev", .start_tasks = false});
    // Two addresses per link, because they are written in different ways: the first becomes the
    // stanza's address and netmask, the second an "up ip addr add" command.
    ASSERT_TRUE(mgr.AddInterfaceIP("eth1", "10.85.0.1/24"));
    ASSERT_TRUE(mgr.AddInterfaceIP("eth1", "10.85.1.1/24"));
    ASSERT_TRUE(mgr.AddInterfaceIP("eth1.20", "10.85.20.1/24"));
    ASSERT_TRUE(mgr.AddInterfaceIP("eth1.20", "10.85.21.1/24"));
    PersistenceManager pm(mgr, {.dir = dir / "interfaces.d", .main_file = dir / "interfaces"});
    auto saved = pm.SaveDebianConfig();
    ASSERT_TRUE(saved) << saved.error().Message();
    vlans = testing::ReadAll(dir / "interfaces.d/vlans.cfg");
    ifaces = testing::ReadAll(dir / "interfaces.d/interfaces.cfg");
    main = testing::ReadAll(dir / "interfaces");
    EXPECT_EQ(vlans, *saved);
  }
  EXPECT_THAT(vlans, HasSubstr("# Generated: "));
  ASSERT_TRUE(a.WriteFile("/etc/network/interfaces", main));
  ASSERT_TRUE(a.WriteFile("/etc/network/interfaces.d/vlans.cfg", vlans));
  ASSERT_TRUE(a.WriteFile("/etc/network/interfaces.d/interfaces.cfg", ifaces));

  auto which = a.Exec({"sh", "-c", "command -v ifquery"});
  // Skipped this late so that the generation and the copying are still tested on a machine without
  // the tool.
  if (!which.Ok()) {
    GTEST_SKIP() << "ifquery is not installed";
  }
  auto list = a.Exec({"ifquery", "--list", "--allow=auto"});
  ASSERT_TRUE(list.Ok()) << list.Describe();
  EXPECT_EQ(list.output, "lo\neth1\neth1.20\n");
  auto eth1 = a.Exec({"ifquery", "eth1"});
  ASSERT_TRUE(eth1.Ok()) << eth1.Describe();
  EXPECT_THAT(eth1.output, HasSubstr("address: 10.85.0.1\n"));
  EXPECT_THAT(eth1.output, HasSubstr("netmask: 255.255.255.0\n"));
  EXPECT_THAT(eth1.output, HasSubstr("up: ip addr add 10.85.1.1/24 dev eth1 || true\n"));
  auto vlan = a.Exec({"ifquery", "eth1.20"});
  ASSERT_TRUE(vlan.Ok()) << vlan.Describe();
  EXPECT_THAT(vlan.output, HasSubstr("address: 10.85.20.1\n"));
  EXPECT_THAT(vlan.output, HasSubstr("vlan-raw-device: eth1\n"));
  // The extra address of a VLAN is added without "|| true", unlike the one on eth1 above. In the
  // shell that suffix hides a failing command, so here a failure stays visible.
  EXPECT_THAT(vlan.output, HasSubstr("up: ip addr add 10.85.21.1/24 dev eth1.20\n"));
  EXPECT_THAT(vlan.output, Not(HasSubstr("|| true")));
}

}  // namespace
}  // namespace quenzo::network
