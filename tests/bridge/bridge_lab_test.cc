// The bridge manager against the real kernel, ip and bridge programs of a lab
// sandbox. bridge_lab_tool runs the manager inside the sandbox (one operation
// per run, each run a fresh start that loads and reapplies bridge.json); the
// results are checked with the host's own tools inside the same sandbox, and
// traffic comes from two peer sandboxes joined to the bridge's ports by veth
// pairs.
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"
#include "lab/targets.h"

namespace quenzo::bridge {
namespace {

using core::json::Value;
using lab::Sandbox;

constexpr const char* kStore = "/etc/norvane-router/bridge.json";

class BridgeLab : public lab::LabTest {};

// Runs one manager operation inside the sandbox.
lab::Answer Tool(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), BRIDGE_LAB_TOOL);
  return lab::RunTool(box, args);
}

#define EXPECT_SUCCESS(res) EXPECT_EQ((res).exit, 0) << (res).raw

// A host program's JSON output (ip -j, bridge -j) inside the sandbox.
Value HostJSON(const Sandbox& box, const std::vector<std::string>& argv) {
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec(argv, opts);
  EXPECT_TRUE(r.Ok()) << r.Describe() << r.error;
  auto v = core::json::Parse(r.output);
  EXPECT_TRUE(v.has_value()) << r.output;
  return v ? *v : Value();
}

// The `bridge -d -j link` entry of one port, or null.
Value PortLink(const Sandbox& box, const std::string& iface) {
  Value links = HostJSON(box, {"bridge", "-d", "-j", "link", "show"});
  for (const auto& l : links) {
    if (l.value("ifname", "") == iface) {
      return l;
    }
  }
  return Value();
}

// The `ip -d -j link show` entry of one link, or null.
Value IpLink(const Sandbox& box, const std::string& name) {
  Value links = HostJSON(box, {"ip", "-d", "-j", "link", "show"});
  for (const auto& l : links) {
    if (l.value("ifname", "") == name) {
      return l;
    }
  }
  return Value();
}

std::vector<std::string> IPv4Of(const Sandbox& box, const std::string& name) {
  std::vector<std::string> out;
  Value links = HostJSON(box, {"ip", "-j", "-4", "addr", "show", "dev", name});
  for (const auto& l : links) {
    for (const auto& a : l.value("addr_info", Value::array())) {
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    }
  }
  return out;
}

std::string MACOf(const Sandbox& box, const std::string& name) {
  auto r = box.Exec({"cat", "/sys/class/net/" + name + "/address"});
  return r.Ok() ? r.output.substr(0, r.output.find('\n')) : r.Describe();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// Whether the kernel of the sandbox can filter VLANs on a bridge.
bool KernelHasBridgeVLANs(const Sandbox& box) {
  bool ok = box.Exec({"ip", "link", "add", "qprobe0", "type", "bridge", "vlan_filtering", "1"}).Ok();
  box.Exec({"ip", "link", "del", "qprobe0"});
  return ok;
}

const Value* FindBy(const Value& list, const std::string& key, const std::string& value) {
  for (const auto& e : list) {
    if (e.value(key, "") == value) {
      return &e;
    }
  }
  return nullptr;
}

TEST_F(BridgeLab, BridgePortsAddressesForwardingTableAndRestart) {
  Sandbox router("brrouter");
  Sandbox a("brpeera");
  Sandbox b("brpeerb");
  ASSERT_TRUE(router.Link("p1", a, "eth0", "", "10.0.0.2/24").Ok());
  ASSERT_TRUE(router.Link("p2", b, "eth0", "", "10.0.0.3/24").Ok());
  // The peers speak only when the test makes them: IPv6 router solicitations
  // would otherwise teach the bridge their addresses again right after a flush.
  for (const Sandbox* peer : {&a, &b}) {
    auto off = peer->Exec({"sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1"});
    ASSERT_TRUE(off.Ok()) << off.Describe();
  }

  // A bridge without spanning tree forwards at once.
  auto saved = Tool(router, {"save-bridge", R"({"id":"br-1","name":"br0","stp":"none","mtu":1400})"});
  ASSERT_EQ(saved.exit, 0) << saved.raw;
  Value br = IpLink(router, "br0");
  ASSERT_FALSE(br.is_null());
  EXPECT_EQ(br["linkinfo"].value("info_kind", ""), "bridge");
  EXPECT_EQ(br.value("mtu", 0), 1400);
  EXPECT_THAT(br.value("flags", Value::array()).dump(), ::testing::HasSubstr("\"UP\""));
  EXPECT_EQ(Trim(router.ReadFile("/sys/class/net/br0/bridge/stp_state").value_or("?")), "0");

  // Ports with their options.
  EXPECT_SUCCESS(Tool(router, {"save-port", R"({"id":"port-1","bridge":"br0","interface":"p1","learn":true,)"
                                            R"("priority":5,"path_cost":7})"}));
  EXPECT_SUCCESS(Tool(router, {"save-port", R"({"id":"port-2","bridge":"br0","interface":"p2","learn":true,)"
                                            R"("horizon":1})"}));
  Value p1 = PortLink(router, "p1");
  ASSERT_FALSE(p1.is_null());
  EXPECT_EQ(p1.value("master", ""), "br0");
  EXPECT_EQ(p1.value("priority", -1), 5);
  EXPECT_EQ(p1.value("cost", -1), 7);
  EXPECT_EQ(p1.value("learning", false), true);
  EXPECT_EQ(p1.value("isolated", true), false);
  Value p2 = PortLink(router, "p2");
  ASSERT_FALSE(p2.is_null());
  EXPECT_EQ(p2.value("master", ""), "br0");
  EXPECT_EQ(p2.value("priority", -1), 32);  // the default 128 is beyond the kernel's 0-63: left as it was
  EXPECT_EQ(p2.value("cost", -1), 10);
  EXPECT_EQ(p2.value("isolated", false), true);
  EXPECT_EQ(IpLink(router, "p1")["linkinfo"].value("info_slave_kind", ""), "bridge");

  // An address on the bridge; a bad one is refused before ip sees it.
  EXPECT_SUCCESS(Tool(router, {"add-ip", "br0", "10.0.0.1/24"}));
  EXPECT_THAT(IPv4Of(router, "br0"), ::testing::ElementsAre("10.0.0.1/24"));
  auto bad = Tool(router, {"add-ip", "br0", "10.0.0.9"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.json.value("error", ""), "invalid IP/CIDR: invalid CIDR address: 10.0.0.9");

  // Traffic through the bridge: a reaches b and the router, so both peers'
  // addresses are learned on their ports. Every side knows the others'
  // addresses for good: an ARP entry that went to probing some seconds after
  // the pings would draw an answer from a that teaches the bridge again
  // after the flush below.
  const std::string mac_a = MACOf(a, "eth0");
  const std::string mac_b = MACOf(b, "eth0");
  const std::string mac_br = MACOf(router, "br0");
  for (const auto& [box, dev, ip, mac] :
       {std::tuple<const Sandbox*, const char*, const char*, std::string>{&a, "eth0", "10.0.0.3", mac_b},
        {&a, "eth0", "10.0.0.1", mac_br},
        {&b, "eth0", "10.0.0.2", mac_a},
        {&router, "br0", "10.0.0.2", mac_a}}) {
    auto r = box->Exec({"ip", "neigh", "replace", ip, "lladdr", mac, "dev", dev, "nud", "permanent"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }
  auto ping = a.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.0.0.3"});
  ASSERT_TRUE(ping.Ok()) << ping.Describe();
  ASSERT_TRUE(a.Exec({"ping", "-c", "1", "-W", "2", "10.0.0.1"}).Ok());

  auto hosts = Tool(router, {"list-hosts", "br0"});
  ASSERT_EQ(hosts.exit, 0) << hosts.raw;
  const Value* ha = FindBy(hosts.json, "mac", mac_a);
  ASSERT_NE(ha, nullptr) << hosts.raw;
  EXPECT_EQ(ha->value("interface", ""), "p1");
  EXPECT_EQ(ha->value("bridge", ""), "br0");
  EXPECT_EQ(ha->value("flags", ""), "D");
  EXPECT_EQ(ha->value("vlan_id", 0), 1);
  const Value* hb = FindBy(hosts.json, "mac", mac_b);
  ASSERT_NE(hb, nullptr) << hosts.raw;
  EXPECT_EQ(hb->value("interface", ""), "p2");
  // The bridge's own address is a local entry.
  const Value* own = FindBy(hosts.json, "mac", MACOf(router, "br0"));
  ASSERT_NE(own, nullptr) << hosts.raw;
  EXPECT_EQ(own->value("flags", ""), "L");

  auto summary = Tool(router, {"summary"});
  EXPECT_EQ(summary.json.value("bridges_count", -1), 1) << summary.raw;
  EXPECT_EQ(summary.json.value("ports_count", -1), 2);
  EXPECT_GE(summary.json.value("hosts_count", 0), 3);

  // Flushing drops the learned entries and keeps the local ones.
  EXPECT_SUCCESS(Tool(router, {"flush", "br0"}));
  hosts = Tool(router, {"list-hosts", "br0"});
  ASSERT_EQ(hosts.exit, 0) << hosts.raw;
  EXPECT_EQ(FindBy(hosts.json, "mac", mac_a), nullptr) << hosts.raw;
  EXPECT_EQ(FindBy(hosts.json, "mac", mac_b), nullptr) << hosts.raw;
  EXPECT_NE(FindBy(hosts.json, "mac", MACOf(router, "br0")), nullptr) << hosts.raw;

  // Live members of the listings.
  auto bridges = Tool(router, {"list-bridges"});
  ASSERT_EQ(bridges.exit, 0) << bridges.raw;
  ASSERT_EQ(bridges.json.size(), 1U) << bridges.raw;
  const Value& lb = bridges.json[0];
  EXPECT_TRUE(lb.value("running", false)) << bridges.raw;
  EXPECT_EQ(lb.value("ports_count", 0), 2);
  EXPECT_EQ(lb.value("mac_address", ""), MACOf(router, "br0"));
  EXPECT_EQ(lb["ip_addresses"], Value::parse(R"(["10.0.0.1/24"])"));
  EXPECT_GT(lb.value("rx_packets", 0), 0);
  EXPECT_FALSE(lb.value("rx_human", "").empty());
  auto ports = Tool(router, {"list-ports"});
  ASSERT_EQ(ports.json.size(), 2U) << ports.raw;
  EXPECT_EQ(ports.json[0].value("status", ""), "forwarding") << ports.raw;
  EXPECT_EQ(ports.json[1].value("status", ""), "forwarding") << ports.raw;

  // Spanning tree on.
  EXPECT_SUCCESS(Tool(
      router, {"save-bridge", R"({"id":"br-1","name":"br0","stp":"rstp","mtu":1400,"ip_addresses":["10.0.0.1/24"]})"}));
  EXPECT_EQ(Trim(router.ReadFile("/sys/class/net/br0/bridge/stp_state").value_or("?")), "1");
  EXPECT_SUCCESS(Tool(
      router, {"save-bridge", R"({"id":"br-1","name":"br0","stp":"none","mtu":1400,"ip_addresses":["10.0.0.1/24"]})"}));

  // Disabling a port detaches it; enabling attaches it again with its options.
  EXPECT_SUCCESS(Tool(router, {"set-port-state", "port-2", "1"}));
  EXPECT_TRUE(PortLink(router, "p2").is_null());
  ports = Tool(router, {"list-ports"});
  EXPECT_EQ(ports.json[1].value("status", ""), "disabled") << ports.raw;
  EXPECT_SUCCESS(Tool(router, {"set-port-state", "port-2", "0"}));
  EXPECT_EQ(PortLink(router, "p2").value("isolated", false), true);

  // Disabling the bridge sets it down and leaves the ports attached.
  EXPECT_SUCCESS(Tool(router, {"set-bridge-state", "br-1", "1"}));
  EXPECT_THAT(IpLink(router, "br0").value("flags", Value::array()).dump(),
              ::testing::Not(::testing::HasSubstr("\"UP\"")));
  EXPECT_EQ(PortLink(router, "p1").value("master", ""), "br0");
  EXPECT_SUCCESS(Tool(router, {"set-bridge-state", "br-1", "0"}));

  // A start after the link vanished builds it again from bridge.json: the
  // bridge, its MTU and address, and both ports with their options.
  ASSERT_TRUE(router.Exec({"ip", "link", "del", "br0"}).Ok());
  EXPECT_SUCCESS(Tool(router, {"sync"}));
  br = IpLink(router, "br0");
  ASSERT_FALSE(br.is_null());
  EXPECT_EQ(br.value("mtu", 0), 1400);
  EXPECT_THAT(IPv4Of(router, "br0"), ::testing::ElementsAre("10.0.0.1/24"));
  EXPECT_EQ(PortLink(router, "p1").value("cost", -1), 7);
  EXPECT_EQ(PortLink(router, "p2").value("isolated", false), true);
  EXPECT_TRUE(a.Exec({"ping", "-c", "1", "-W", "2", "10.0.0.3"}).Ok());

  // A renamed member is carried into the stored records and attached under its
  // new name at the next start.
  ASSERT_TRUE(router.Exec({"ip", "link", "set", "p1", "down"}).Ok());
  ASSERT_TRUE(router.Exec({"ip", "link", "set", "p1", "name", "lan1"}).Ok());
  EXPECT_SUCCESS(Tool(router, {"rename", "p1", "lan1"}));
  EXPECT_THAT(router.ReadFile(kStore).value_or(""), ::testing::HasSubstr("\"interface\": \"lan1\""));
  ASSERT_TRUE(router.Exec({"ip", "link", "set", "lan1", "nomaster"}).Ok());
  EXPECT_SUCCESS(Tool(router, {"sync"}));
  EXPECT_EQ(PortLink(router, "lan1").value("master", ""), "br0");

  // Deleting the bridge detaches its ports and removes the link.
  EXPECT_SUCCESS(Tool(router, {"delete-bridge", "br-1"}));
  EXPECT_TRUE(IpLink(router, "br0").is_null());
  EXPECT_TRUE(PortLink(router, "lan1").is_null());
  EXPECT_TRUE(PortLink(router, "p2").is_null());
  EXPECT_EQ(router.ReadFile(kStore).value_or(""), "{\n  \"bridges\": [],\n  \"ports\": [],\n  \"vlans\": []\n}");
}

TEST_F(BridgeLab, NonBridgeLinksAreLeftAloneAndRefusedCreationIsKept) {
  Sandbox router("brforeign");
  ASSERT_TRUE(router.Exec({"ip", "link", "add", "vx0", "mtu", "1300", "type", "veth", "peer", "name", "vx1"}).Ok());

  auto r = Tool(router, {"save-bridge", R"({"id":"br-9","name":"vx0","ip_addresses":["10.5.0.1/24"]})"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.json.value("error", ""), "failed to create bridge vx0: a link of that name exists and is not a bridge");
  EXPECT_SUCCESS(Tool(router, {"set-bridge-state", "br-9", "0"}));
  EXPECT_SUCCESS(Tool(router, {"add-ip", "vx0", "10.6.0.1/24"}));
  EXPECT_SUCCESS(Tool(router, {"delete-bridge", "br-9"}));
  Value vx0 = IpLink(router, "vx0");
  ASSERT_FALSE(vx0.is_null());
  EXPECT_EQ(vx0["linkinfo"].value("info_kind", ""), "veth");
  EXPECT_EQ(vx0.value("mtu", 0), 1300);
  EXPECT_THAT(vx0.value("flags", Value::array()).dump(), ::testing::Not(::testing::HasSubstr("\"UP\"")));
  EXPECT_TRUE(IPv4Of(router, "vx0").empty());

  // A PVID the kernel cannot take is refused before ip runs, naming it, and
  // nothing is stored (the kernel's own refusal, reported with ip's output
  // while the record stays stored, is the unit tests').
  r = Tool(router, {"save-bridge", R"({"id":"br-5","name":"br5","vlan_filtering":true,"pvid":5000})"});
  EXPECT_EQ(r.exit, 1) << r.raw;
  EXPECT_EQ(r.json.value("error", ""), "invalid pvid 5000: must be 1-4094");
  EXPECT_THAT(router.ReadFile(kStore).value_or(""), ::testing::Not(::testing::HasSubstr("\"name\": \"br5\"")));
  EXPECT_TRUE(IpLink(router, "br5").is_null());

  // Names that are no interface names never reach ip.
  r = Tool(router, {"save-bridge", R"({"name":"br0 type dummy"})"});
  EXPECT_EQ(r.json.value("error", ""), "invalid interface name \"br0 type dummy\"");
  r = Tool(router, {"flush", "-h"});
  EXPECT_EQ(r.json.value("error", ""), "invalid interface name \"-h\"");
}

TEST_F(BridgeLab, VLANEntriesOnMembers) {
  Sandbox router("brvlan");
  Sandbox peer("brvpeer");
  ASSERT_TRUE(router.Link("p1", peer, "eth0").Ok());
  ASSERT_TRUE(router.Link("p2", peer, "eth1").Ok());
  const bool filtering = KernelHasBridgeVLANs(router);
  EXPECT_SUCCESS(
      Tool(router, {"save-bridge", std::string(R"({"id":"br-1","name":"br0","stp":"none","vlan_filtering":)") +
                                       (filtering ? "true" : "false") + "}"}));
  EXPECT_SUCCESS(Tool(router, {"save-port", R"({"id":"port-1","bridge":"br0","interface":"p1","pvid":99})"}));
  EXPECT_SUCCESS(Tool(router, {"save-port", R"({"id":"port-2","bridge":"br0","interface":"p2"})"}));
  // Stored and listed whatever the kernel made of the commands.
  EXPECT_SUCCESS(Tool(router, {"save-vlan", R"({"id":"bvlan-1","bridge":"br0","vlan_ids":"10,20-22",)"
                                            R"("tagged":["p1"],"untagged":["p2"]})"}));
  auto listed = Tool(router, {"list-vlans"});
  ASSERT_EQ(listed.json.size(), 1U) << listed.raw;
  EXPECT_EQ(listed.json[0]["current_tagged"], Value::parse(R"(["p1"])"));
  EXPECT_EQ(listed.json[0]["current_untagged"], Value::parse(R"(["p2"])"));
  EXPECT_EQ(Tool(router, {"summary"}).json.value("vlans_count", 0), 1);
  if (!filtering) {
    GTEST_SKIP() << "this kernel has no bridge VLAN filtering (CONFIG_BRIDGE_VLAN_FILTERING): the entry is "
                    "stored and listed, its VLANs on the members cannot be checked";
  }
  EXPECT_EQ(Trim(router.ReadFile("/sys/class/net/br0/bridge/vlan_filtering").value_or("?")), "1");

  // The VLANs of a port as "VID[P][U]" words from bridge -j vlan.
  auto vlans_of = [&](const std::string& iface) {
    std::vector<std::string> out;
    Value all = HostJSON(router, {"bridge", "-j", "vlan", "show"});
    for (const auto& port : all) {
      if (port.value("ifname", "") != iface) {
        continue;
      }
      for (const auto& v : port.value("vlans", Value::array())) {
        std::string w = std::to_string(v.value("vlan", 0));
        std::string flags = v.value("flags", Value::array()).dump();
        if (flags.find("PVID") != std::string::npos) w += "P";
        if (flags.find("Egress Untagged") != std::string::npos) w += "U";
        out.push_back(w);
      }
    }
    return out;
  };
  EXPECT_THAT(vlans_of("p1"), ::testing::UnorderedElementsAre("1U", "99PU", "10", "20", "21", "22"));
  EXPECT_THAT(vlans_of("p2"), ::testing::UnorderedElementsAre("1PU", "10U", "20U", "21U", "22U"));

  EXPECT_SUCCESS(Tool(router, {"set-vlan-state", "bvlan-1", "1"}));
  EXPECT_THAT(vlans_of("p1"), ::testing::UnorderedElementsAre("1U", "99PU"));
  EXPECT_THAT(vlans_of("p2"), ::testing::UnorderedElementsAre("1PU"));
  EXPECT_SUCCESS(Tool(router, {"set-vlan-state", "bvlan-1", "0"}));
  EXPECT_THAT(vlans_of("p2"), ::testing::UnorderedElementsAre("1PU", "10U", "20U", "21U", "22U"));

  EXPECT_SUCCESS(Tool(router, {"delete-vlan", "bvlan-1"}));
  EXPECT_THAT(vlans_of("p1"), ::testing::UnorderedElementsAre("1U", "99PU"));
}

}  // namespace
}  // namespace quenzo::bridge
