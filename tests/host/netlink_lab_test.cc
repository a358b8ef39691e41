// The netlink layer against a real kernel, inside lab sandboxes; results are
// checked against what iproute2 reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/validate.h"
#include "host/host_lab_support.h"
#include "host/netlink.h"
#include "host/netlink_netns.h"
#include "lab/lab.h"

namespace quenzo::host {
namespace {

using ::testing::UnorderedElementsAre;

class NetlinkLabTest : public lab::LabTest {};

// Standard error is kept out of the output, since a warning mixed into it would break the JSON
// parse. Empty output is read as an empty list. A failed command is recorded but does not stop the
// helper, because a fatal assertion cannot be used in a function that returns a value.
nlohmann::json IpJson(const lab::Sandbox& sb, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  auto r = sb.Exec(args, {.merge_stderr = false});
  EXPECT_TRUE(r.Ok()) << r.Describe();
  return nlohmann::json::parse(r.output.empty() ? "[]" : r.output);
}

using lab_support::Sh;

TEST_F(NetlinkLabTest, LinksAndTheirChanges) {
  lab::Sandbox a("nl-a");
  lab::Sandbox b("nl-b");
  ASSERT_TRUE(a.Link("veth0", b, "veth1", "10.50.0.1/24", "10.50.0.2/24").Ok());
  Sh(a, {"ip", "tuntap", "add", "dev", "tun7", "mode", "tun"});
  Sh(a, {"ip", "tuntap", "add", "dev", "tap7", "mode", "tap"});
  // Puts traffic on the veth pair, so that the packet and byte counters checked below are above
  // zero.
  Sh(a, {"ping", "-c", "3", "-i", "0.2", "-W", "1", "10.50.0.2"});

  // A socket belongs to the network namespace its thread is in when it is opened, so the guard
  // must come before any netlink call. Being declared first, it is also destroyed last, after the
  // netlink object.
  testing::InNetns in(a.NetnsPath());
  SystemNetlink nl;
  auto links = nl.ListLinks();
  ASSERT_TRUE(links) << links.error().Message();
  std::map<std::string, Link> by_name;
  for (const Link& l : *links) {
    by_name[l.name] = l;
  }
  // Checked before the lookup, because operator[] would insert an empty link for a missing name.
  ASSERT_TRUE(by_name.count("veth0"));
  // A copy taken before the changes. Its index stays valid throughout, since renaming a link or
  // taking it down does not alter the index.
  const Link veth = by_name["veth0"];
  EXPECT_EQ(veth.kind, "veth");
  EXPECT_EQ(by_name["tun7"].kind, "tun");
  // The kernel's tun driver gives tun and tap devices the same kind. What sets tun7 apart is the
  // point-to-point flag and the lack of a hardware address, as it carries IP packets and not
  // Ethernet frames.
  EXPECT_EQ(by_name["tap7"].kind, "tun");
  EXPECT_NE(by_name["tun7"].flags & IFF_POINTOPOINT, 0U);
  EXPECT_TRUE(by_name["tun7"].hardware_address.empty());
  EXPECT_EQ(by_name["lo"].kind, "");
  EXPECT_TRUE(veth.Up());
  EXPECT_EQ(veth.operstate, static_cast<std::uint8_t>(OperState::kUp));
  ASSERT_TRUE(veth.stats);
  EXPECT_GT(veth.stats->tx_packets, 0U);
  EXPECT_GT(veth.stats->rx_bytes, 0U);

  auto shown = IpJson(a, {"-s", "link", "show", "dev", "veth0"});
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(veth.MAC(), shown[0]["address"].get<std::string>());
  EXPECT_EQ(veth.mtu, shown[0]["mtu"].get<int>());
  EXPECT_EQ(veth.index, shown[0]["ifindex"].get<int>());

  // Changes, each checked with ip.
  ASSERT_TRUE(nl.SetLinkMTU(veth.index, 1400));
  // The link goes down before it is renamed, since many kernels refuse to rename one that is up.
  ASSERT_TRUE(nl.SetLinkUp(veth.index, false));
  ASSERT_TRUE(nl.SetLinkHardwareAddress(veth.index, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  ASSERT_TRUE(nl.SetLinkName(veth.index, "wan0"));
  shown = IpJson(a, {"link", "show", "dev", "wan0"});
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0]["mtu"].get<int>(), 1400);
  EXPECT_EQ(shown[0]["address"].get<std::string>(), "02:11:22:33:44:55");
  // The quotes are part of the search, so a flag such as "LOWER_UP" does not match; only the flag
  // that is exactly "UP" would.
  EXPECT_THAT(shown[0]["flags"].dump(), ::testing::Not(::testing::HasSubstr("\"UP\"")));
  ASSERT_TRUE(nl.SetLinkUp(veth.index, true));
  EXPECT_TRUE(nl.LinkByName("wan0")->Up());

  // Refusals carry the errno.
  auto mtu = nl.SetLinkMTU(veth.index, 70000);
  // 70000 is above 65535, the largest MTU a veth takes, so the kernel itself refuses it.
  ASSERT_FALSE(mtu);
  EXPECT_TRUE(mtu.error().Is(KernelErrno(EINVAL))) << mtu.error().Message();
  auto dup = nl.SetLinkName(veth.index, "tun7");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(KernelErrno(EEXIST)));
  EXPECT_TRUE(nl.LinkByName("veth0").error().Is(KernelErrno(ENODEV)));

  // Deleting by the same index twice shows both outcomes: the first call removes the link, the
  // second finds no device.
  ASSERT_TRUE(nl.DeleteLink(by_name["tap7"].index));
  EXPECT_FALSE(nl.LinkByName("tap7"));
  EXPECT_TRUE(nl.DeleteLink(by_name["tap7"].index).error().Is(KernelErrno(ENODEV)));
}

// The tap devices are never brought up. Addresses can be added all the same, and the kernel gives
// a link that is down no IPv6 link-local address, so the exact list expected below holds.
TEST_F(NetlinkLabTest, AddressesInOneDump) {
  lab::Sandbox a("nl-addr");
  Sh(a, {"ip", "tuntap", "add", "dev", "tap1", "mode", "tap"});
  Sh(a, {"ip", "tuntap", "add", "dev", "tap2", "mode", "tap"});
  testing::InNetns in(a.NetnsPath());
  SystemNetlink nl;
  const int tap1 = nl.LinkByName("tap1")->index;
  const int tap2 = nl.LinkByName("tap2")->index;

  ASSERT_TRUE(nl.AddAddress(tap1, *core::ParseCIDR("192.0.2.10/24")));
  ASSERT_TRUE(nl.AddAddress(tap1, *core::ParseCIDR("192.0.2.11/24")));
  ASSERT_TRUE(nl.AddAddress(tap1, *core::ParseCIDR("2001:db8:1::10/64")));
  ASSERT_TRUE(nl.AddAddress(tap2, *core::ParseCIDR("198.51.100.1/30")));
  auto again = nl.AddAddress(tap1, *core::ParseCIDR("192.0.2.10/24"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(KernelErrno(EEXIST)));
  EXPECT_EQ(again.error().Message(), "file exists");

  auto all = nl.ListAddresses();
  ASSERT_TRUE(all);
  std::vector<std::string> tap1_addrs;
  // Without arguments the dump spans both families and every link of the namespace, so the
  // addresses of tap1 are picked out by index.
  for (const Address& ad : *all) {
    if (ad.index == tap1) {
      tap1_addrs.push_back(ad.prefix.ToString());
    }
  }
  EXPECT_THAT(tap1_addrs, UnorderedElementsAre("192.0.2.10/24", "192.0.2.11/24", "2001:db8:1::10/64"));
  auto v4 = nl.ListAddresses(AF_INET, tap2);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1U);
  EXPECT_EQ((*v4)[0].prefix.ToString(), "198.51.100.1/30");

  // The broadcast address is set as ip would set it.
  auto shown = IpJson(a, {"addr", "show", "dev", "tap1"});
  bool brd = false;
  for (const auto& ai : shown[0]["addr_info"]) {
    if (ai["local"] == "192.0.2.10") {
      brd = ai.value("broadcast", "") == "192.0.2.255";
    }
  }
  EXPECT_TRUE(brd) << shown.dump();

  ASSERT_TRUE(nl.DeleteAddress(tap1, *core::ParseCIDR("192.0.2.10/24")));
  ASSERT_TRUE(nl.DeleteAddress(tap1, *core::ParseCIDR("2001:db8:1::10/64")));
  auto gone = nl.DeleteAddress(tap1, *core::ParseCIDR("192.0.2.10/24"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(KernelErrno(EADDRNOTAVAIL)));
  auto gone6 = nl.DeleteAddress(tap1, *core::ParseCIDR("2001:db8:1::10/64"));
  ASSERT_FALSE(gone6);
  EXPECT_TRUE(gone6.error().Is(KernelErrno(EADDRNOTAVAIL)));
}

// Either outcome passes, depending on whether the running kernel supports VLAN links, but a
// refusal must be EOPNOTSUPP and no other error.
TEST_F(NetlinkLabTest, VLANCreationFailsCleanlyOrWorks) {
  lab::Sandbox a("nl-vlan");
  Sh(a, {"ip", "tuntap", "add", "dev", "tap1", "mode", "tap"});
  testing::InNetns in(a.NetnsPath());
  SystemNetlink nl;
  const int parent = nl.LinkByName("tap1")->index;
  auto r = nl.CreateVLAN("tap1.10", parent, 10, 1400);
  if (r) {
    // A kernel with 802.1Q.
    auto v = nl.LinkByName("tap1.10");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, "vlan");
    EXPECT_EQ(v->vlan_id, 10);
    EXPECT_EQ(v->parent_index, parent);
    EXPECT_EQ(v->mtu, 1400);
    // The VLAN id differs from the first call, so it is the link name that collides.
    EXPECT_TRUE(nl.CreateVLAN("tap1.10", parent, 11, 0).error().Is(KernelErrno(EEXIST)));
    ASSERT_TRUE(nl.DeleteLink(v->index));
  } else {
    EXPECT_TRUE(r.error().Is(KernelErrno(EOPNOTSUPP))) << r.error().Message();
  }
  // Holds on both paths: the link was deleted above, or the refused creation left nothing behind.
  EXPECT_FALSE(nl.LinkByName("tap1.10"));
}

TEST_F(NetlinkLabTest, RoutesAndRules) {
  lab::Sandbox a("nl-route");
  Sh(a, {"ip", "tuntap", "add", "dev", "tap1", "mode", "tap"});
  Sh(a, {"ip", "link", "set", "tap1", "up"});
  Sh(a, {"ip", "addr", "add", "10.60.0.1/24", "dev", "tap1"});
  Sh(a, {"ip", "route", "add", "default", "via", "10.60.0.254", "metric", "20", "proto", "static"});
  Sh(a, {"ip", "route", "add", "10.70.0.0/16", "nexthop", "via", "10.60.0.2", "weight", "2", "nexthop", "via",
         "10.60.0.3"});
  Sh(a, {"ip", "route", "add", "default", "via", "10.60.0.9", "table", "100"});
  Sh(a, {"ip", "rule", "add", "fwmark", "0x10/0xff", "table", "100", "priority", "1000"});
  Sh(a, {"ip", "rule", "add", "from", "10.60.0.0/24", "iif", "tap1", "table", "100", "priority", "1001"});

  testing::InNetns in(a.NetnsPath());
  SystemNetlink nl;
  auto routes = nl.ListRoutes(AF_INET);
  ASSERT_TRUE(routes) << routes.error().Message();
  // These point into the list in routes, which must stay alive and unchanged while they are used.
  const Route* main_default = nullptr;
  const Route* table_default = nullptr;
  const Route* multipath = nullptr;
  for (const Route& r : *routes) {
    // Two default routes exist, so the table number is what tells them apart.
    if (r.IsDefault() && r.table == kTableMain) {
      main_default = &r;
    } else if (r.IsDefault() && r.table == 100) {
      table_default = &r;
    } else if (r.dst && r.dst->ToString() == "10.70.0.0/16") {
      multipath = &r;
    }
  }
  ASSERT_NE(main_default, nullptr);
  EXPECT_EQ(main_default->gateway->ToString(), "10.60.0.254");
  EXPECT_EQ(main_default->priority, 20U);
  EXPECT_EQ(main_default->protocol, RTPROT_STATIC);
  EXPECT_EQ(main_default->oif, nl.LinkByName("tap1")->index);
  ASSERT_NE(table_default, nullptr);
  EXPECT_EQ(table_default->gateway->ToString(), "10.60.0.9");
  ASSERT_NE(multipath, nullptr);
  ASSERT_EQ(multipath->multipath.size(), 2U);
  EXPECT_EQ(multipath->multipath[0].gateway->ToString(), "10.60.0.2");
  // The kernel's message carries a next hop's weight less one, so the 2 given to ip travels as 1
  // and has to be raised again when read.
  EXPECT_EQ(multipath->multipath[0].weight, 2);
  EXPECT_EQ(multipath->multipath[1].gateway->ToString(), "10.60.0.3");
  // The gateways of a multipath route belong to its next hops, so the route itself has none.
  EXPECT_FALSE(multipath->gateway);

  auto rules = nl.ListRules(AF_INET);
  ASSERT_TRUE(rules) << rules.error().Message();
  const Rule* mark = nullptr;
  const Rule* from = nullptr;
  for (const Rule& r : *rules) {
    // The priorities given to ip above serve as keys to find the two rules among the kernel's own.
    if (r.priority == 1000) {
      mark = &r;
    }
    if (r.priority == 1001) {
      from = &r;
    }
  }
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->table, 100U);
  // A missing mark or mask reads as 0 and fails the comparison.
  EXPECT_EQ(mark->fwmark.value_or(0), 0x10U);
  EXPECT_EQ(mark->fwmask.value_or(0), 0xffU);
  EXPECT_EQ(mark->action, FR_ACT_TO_TBL);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->src->ToString(), "10.60.0.0/24");
  EXPECT_EQ(from->iif, "tap1");
  // The kernel's own rules are there too (local, main, default).
  EXPECT_GE(rules->size(), 5U);
}

}  // namespace
}  // namespace quenzo::host
