// The DHCP server and client managers against the real dnsmasq (through the
// lab's systemctl stand-in, which runs the packaged unit's start), dhclient
// with Debian's script and hooks, and ip, in lab sandboxes joined by veth
// pairs. Peer hosts run `dhclient -1` with files of their own, or dnsmasq as
// the DHCP server of the router's client.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dhcp/address_watch.h"
#include "dhcp/tool_lab_helpers.h"
#include "dnsmasq/forms.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dhcp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using labtool::Managers;
using labtool::Once;
using labtool::PeerDhclient;
using labtool::PeerLease;
using labtool::PeerRelease;
using labtool::ToolResult;
using core::json::Value;
using lab::Sandbox;
using namespace std::chrono_literals;

constexpr const char* kDropIn = "/etc/dnsmasq.d/quenzo_dhcp.conf";

class DHCPToolLab : public lab::LabTest {};

#define EXPECT_OK(res) EXPECT_TRUE((res).ok()) << (res).raw
#define ASSERT_OK(res) ASSERT_TRUE((res).ok()) << (res).raw

const Value* FindBy(const Value& list, const std::string& key, const std::string& value) {
  for (const auto& e : list) {
    if (e.value(key, "") == value) {
      return &e;
    }
  }
  return nullptr;
}

bool InPool(const std::string& address, const std::string& first, const std::string& last) {
  auto a = dnsmasq::ParseIPv4(address);
  return a && *a >= *dnsmasq::ParseIPv4(first) && *a <= *dnsmasq::ParseIPv4(last);
}

const std::string kWizard = R"({"interface":"lan0","address_space":"192.168.50.0/24","gateway":"192.168.50.1",)"
                            R"("address_pool":"192.168.50.100-192.168.50.150","dns_servers":["192.168.50.1"]})";

TEST_F(DHCPToolLab, ServerWizardReservationsStatesAndDisable) {
  Sandbox router("dhsrv");
  Sandbox lan("dhlan");
  ASSERT_TRUE(router.Link("lan0", lan, "eth0", "192.168.50.1/24", "").Ok());
  const std::string mac = labtool::MACOf(lan, "eth0");
  std::string mac_id = "lease-" + mac;
  std::erase(mac_id, ':');
  Managers m(router, "servers");
  ASSERT_TRUE(m.ready()) << m.daemon().Output();

  // The wizard on the LAN link: a lease from the pool with the router and
  // DNS options.
  ASSERT_OK(m.Call({"wizard", kWizard}));
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c1"), 0) << PeerLease(lan, "c1");
  std::string lease = PeerLease(lan, "c1");
  EXPECT_TRUE(InPool(labtool::LeasedAddress(lease), "192.168.50.100", "192.168.50.150")) << lease;
  EXPECT_THAT(lease, HasSubstr("option routers 192.168.50.1;"));
  EXPECT_THAT(lease, HasSubstr("option domain-name-servers 192.168.50.1;"));

  ToolResult leases = m.Call({"lease-list"});
  ASSERT_OK(leases);
  ASSERT_EQ(leases.json.size(), 1U) << leases.raw;
  EXPECT_EQ(leases.json[0].value("id", ""), mac_id);
  EXPECT_EQ(leases.json[0].value("status", ""), "bound");
  EXPECT_EQ(leases.json[0].value("server", ""), "lan0");
  ToolResult servers = m.Call({"server-list"});
  ASSERT_EQ(servers.json.size(), 1U) << servers.raw;
  EXPECT_TRUE(servers.json[0].value("running", false));
  EXPECT_EQ(servers.json[0].value("active_leases", 0), 1);

  // A reservation by MAC: the fixed address on the next request, listed as
  // "static" under the reservation's own id, by which it is deleted.
  ToolResult reserved =
      m.Call({"lease-save", R"({"mac_address":")" + mac + R"(","address":"192.168.50.77","hostname":"fixed"})"});
  ASSERT_OK(reserved);
  const std::string static_id = reserved.json.value("id", "");
  EXPECT_THAT(static_id, StartsWith("static-"));
  PeerRelease(lan, "eth0", "c1");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c2"), 0);
  EXPECT_EQ(labtool::LeasedAddress(PeerLease(lan, "c2")), "192.168.50.77");
  leases = m.Call({"lease-list"});
  const Value* listed = FindBy(leases.json, "address", "192.168.50.77");
  ASSERT_NE(listed, nullptr) << leases.raw;
  EXPECT_EQ(listed->value("status", ""), "static");
  EXPECT_EQ(listed->value("id", ""), static_id);
  EXPECT_FALSE(listed->value("dynamic", true));

  ASSERT_OK(m.Call({"lease-delete", static_id}));
  EXPECT_THAT(labtool::Slurp(router, kDropIn), Not(HasSubstr("dhcp-host=")));
  PeerRelease(lan, "eth0", "c2");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c3"), 0);
  const std::string pooled = labtool::LeasedAddress(PeerLease(lan, "c3"));
  EXPECT_TRUE(InPool(pooled, "192.168.50.100", "192.168.50.150")) << pooled;

  // Make-static keeps the client on its address; a reservation never seen
  // waits; the summary counts all of it.
  ToolResult made = m.Call({"lease-make-static", mac, pooled, "*", "made"});
  ASSERT_OK(made);
  EXPECT_EQ(made.json.value("server", ""), "all");
  ASSERT_OK(m.Call({"lease-save", R"({"mac_address":"02:00:00:00:00:99","address":"192.168.50.99"})"}));
  leases = m.Call({"lease-list"});
  std::vector<std::string> rows;
  for (const auto& l : leases.json) {
    rows.push_back(l.value("address", "") + " " + l.value("status", ""));
  }
  EXPECT_THAT(rows, ElementsAre("192.168.50.99 waiting", pooled + " static"));
  EXPECT_EQ(FindBy(leases.json, "address", pooled)->value("id", ""), made.json.value("id", ""));
  ToolResult summary = m.Call({"server-summary"});
  EXPECT_EQ(summary.json,
            core::json::Parse(R"({"total_servers":1,"active_servers":1,"total_networks":1,)"
                              R"("active_leases":)" +
                              std::to_string(leases.json.size() - 1) + R"(,"static_leases":2,"total_options":8})")
                .value())
      << summary.raw;

  // Disabling the only server: dnsmasq is restarted (a hang-up would keep
  // serving the old ranges); a reserved client still gets its address from
  // the subnet's static range, a new client gets nothing.
  router.ClearSystemctlCalls();
  ASSERT_OK(m.Call({"server-state", "dhcp-lan0", "1"}));
  EXPECT_THAT(router.SystemctlCalls(), ElementsAre("systemctl restart dnsmasq"));
  EXPECT_THAT(labtool::Slurp(router, kDropIn), Not(HasSubstr("# --- DHCP Server:")));
  PeerRelease(lan, "eth0", "c3");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c4"), 0);
  EXPECT_EQ(labtool::LeasedAddress(PeerLease(lan, "c4")), pooled);
  PeerRelease(lan, "eth0", "c4");
  ASSERT_OK(m.Call({"lease-delete", made.json.value("id", "")}));
  EXPECT_EQ(PeerDhclient(lan, "eth0", "c5", 6), 2);
  EXPECT_EQ(labtool::LeasedAddress(PeerLease(lan, "c5")), "");
  EXPECT_FALSE(m.Call({"server-list"}).json[0].value("running", true));
}

// The router's client is served by dnsmasq in a peer sandbox.
class DHCPClientToolLab : public DHCPToolLab {
 protected:
  void Start() {
    router_.emplace("dhcr");
    peer_.emplace("dhcpeer");
    ASSERT_TRUE(router_->Link("wan0", *peer_, "eth0", "", "10.70.0.1/24").Ok());
    // The link holds no other host: the server need not ping each new
    // address for 3 s before it offers it (--no-ping).
    server_.emplace(*peer_, lab::DaemonOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                                                        "--interface=eth0", "--bind-interfaces",
                                                        "--dhcp-range=10.70.0.50,10.70.0.99,255.255.255.0,2m",
                                                        "--dhcp-option=3,10.70.0.1", "--dhcp-option=6,10.70.0.1",
                                                        "--dhcp-leasefile=/var/lib/misc/peer.leases",
                                                        "--dhcp-authoritative", "--no-ping", "--log-facility=-"},
                                               .binary = "/usr/sbin/dnsmasq"});
    ASSERT_TRUE(server_->WaitForOutput("DHCP, IP range", 20s)) << server_->Output();
  }

  Value Client(const Managers& m) const {
    ToolResult r = m.Call({"client-list"});
    return r.ok() && r.json.size() == 1 ? r.json[0] : Value();
  }

  bool DefaultRoute() const {
    auto r = router_->Exec({"ip", "-4", "route", "show", "default"});
    return r.output.find("default via 10.70.0.1 dev wan0") != std::string::npos;
  }

  std::optional<Sandbox> router_;
  std::optional<Sandbox> peer_;
  std::optional<lab::Daemon> server_;
};

TEST_F(DHCPClientToolLab, BoundRouteRenewReleaseDelete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::optional<Managers> m;
  m.emplace(*router_, "clients");
  ASSERT_TRUE(m->ready()) << m->daemon().Output();

  // Bound with gateway, server, DNS servers and expiry, and the default route.
  ASSERT_OK(m->Call({"client-add", R"({"interface":"wan0","enabled":true,"add_default_route":true,)"
                                   R"("use_peer_dns":true})"}));
  // dhclient sets the address before it writes its lease file: the lease's
  // details show once both are there.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        Value c = Client(*m);
        return c.value("status", "") == "bound" && c.value("lease_time", 0) != 0;
      },
      30s))
      << Client(*m).dump();
  Value c = Client(*m);
  EXPECT_EQ(c.value("id", ""), "dhcp-wan0");
  EXPECT_EQ(c.value("gateway", ""), "10.70.0.1");
  EXPECT_EQ(c.value("dhcp_server", ""), "10.70.0.1");
  EXPECT_EQ(c["dns_servers"], Value::array({"10.70.0.1"}));
  EXPECT_EQ(c.value("lease_time", 0), 120);
  const std::string address = c.value("ip_address", "");
  EXPECT_TRUE(InPool(address.substr(0, address.find('/')), "10.70.0.50", "10.70.0.99")) << address;
  EXPECT_THAT(c.value("expires_in", ""), ::testing::MatchesRegex("[0-9]+m [0-9]+s"));
  auto expires = core::Time::ParseRFC3339(c.value("expires_at", ""));
  ASSERT_TRUE(expires);
  EXPECT_GT(*expires, core::Time::Now());
  EXPECT_GT(c.value("pid", 0), 0);
  EXPECT_TRUE(testutil::Eventually([&] { return DefaultRoute(); }, 10s));

  // The sync task exists only when the file was read at start: a restart of
  // the managers over the stored client finds its dhclient alive and keeps it.
  const int first = c.value("pid", 0);
  m.reset();
  m.emplace(*router_, "clients");
  ASSERT_TRUE(m->ready()) << m->daemon().Output();
  ASSERT_OK(m->Call({"client-sync"}));
  EXPECT_EQ(Client(*m).value("pid", 0), first);

  // Without add_default_route the router is neither asked for nor installed
  // (the enter hook drops it); the route dhclient installed earlier belongs
  // to its lease and goes with it.
  ASSERT_OK(m->Call({"client-update", "dhcp-wan0", R"({"add_default_route":false})"}));
  EXPECT_THAT(labtool::Slurp(*router_, "/etc/dhcp/dhclient-enter-hooks.d/no-default-route"),
              HasSubstr("    \"wan0\")\n"));
  EXPECT_THAT(labtool::Slurp(*router_, "/etc/dhcp/dhclient-wan0.conf"), Not(HasSubstr("routers")));

  // Renew: a new dhclient, bound again.
  const int before = Client(*m).value("pid", 0);
  ASSERT_OK(m->Call({"client-renew", "dhcp-wan0"}));
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        Value now = Client(*m);
        return now.value("status", "") == "bound" && now.value("pid", 0) != before;
      },
      30s))
      << Client(*m).dump();

  // Release: the lease goes back to the server and the address and its
  // routes go with it; the next sync pass starts dhclient again, and this
  // lease brings no default route. That pass may bind before the link is
  // looked at, so the release shows in what the kernel and the server
  // report, not in the link's state afterwards.
  const std::string held = Client(*m).value("ip_address", "");
  dhcptest::AddressWatch watch(*router_);
  ASSERT_TRUE(watch.ready()) << watch.Output();
  ASSERT_OK(m->Call({"client-release", "dhcp-wan0"}));
  EXPECT_TRUE(watch.WaitDeleted("wan0", held, 10s)) << held << "\n" << watch.Output();
  EXPECT_TRUE(server_->WaitForOutput("DHCPRELEASE(eth0) " + held.substr(0, held.find('/')) + " ", 10s))
      << server_->Output();
  EXPECT_FALSE(DefaultRoute());
  EXPECT_TRUE(testutil::Eventually([&] { return Client(*m).value("status", "") == "bound"; }, 30s))
      << Client(*m).dump();
  EXPECT_THAT(labtool::IPv4Of(*router_, "wan0"), Not(IsEmpty()));
  EXPECT_FALSE(DefaultRoute());

  // Delete stops dhclient.
  const int pid = Client(*m).value("pid", 0);
  ASSERT_GT(pid, 0);
  ASSERT_OK(m->Call({"client-delete", "dhcp-wan0"}));
  EXPECT_FALSE(router_->FileExists("/run/dhclient.wan0.pid"));
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto cmdline = router_->ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        return !cmdline || cmdline->find("dhclient") == std::string::npos;
      },
      10s));
  EXPECT_EQ(m->Call({"client-list"}).json, Value::array());
}

// A pid file naming a process that is no dhclient of this interface: the
// process survives every stop, and the client reads "stopped".
TEST_F(DHCPToolLab, StalePidFileNeverKillsItsNewOwner) {
  Sandbox router("dhstale");
  ASSERT_TRUE(router.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}).Ok());
  lab::Daemon other(router, lab::DaemonOptions{.args = {"1000"}, .binary = "/usr/bin/sleep"});
  const std::string pid = std::to_string(other.Pid());
  ASSERT_TRUE(router.WriteFile("/etc/norvane-router/dhcp_clients.json",
                               R"({"clients":[{"id":"dhcp-wan0","interface":"wan0","enabled":true}]})"));
  ASSERT_TRUE(router.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));

  ToolResult listed = Once(router, "clients", {"client-list"});
  ASSERT_OK(listed);
  EXPECT_EQ(listed.json[0].value("status", ""), "stopped");
  EXPECT_EQ(listed.json[0].value("pid", -1), 0);
  EXPECT_OK(Once(router, "clients", {"client-state", "dhcp-wan0", "0"}));
  EXPECT_OK(Once(router, "clients", {"client-delete", "dhcp-wan0"}));
  EXPECT_TRUE(other.Running());
  EXPECT_THAT(router.ReadFile("/proc/" + pid + "/cmdline").value_or(""), StartsWith("/usr/bin/sleep"));
}

// Faults, one table over one router: refusals leave every file as it was
// and restart nothing; damaged settings files are kept aside; a renamed
// client takes its new name's id.
TEST_F(DHCPToolLab, Faults) {
  Sandbox router("dhfault");
  Sandbox lan("dhflan");
  ASSERT_TRUE(router.Link("lan0", lan, "eth0", "192.168.50.1/24", "").Ok());
  std::optional<Managers> m;
  m.emplace(router, "clients,servers,dns");
  ASSERT_TRUE(m->ready()) << m->daemon().Output();
  ASSERT_OK(m->Call({"wizard", kWizard}));
  ASSERT_EQ(PeerDhclient(lan, "eth0", "f0"), 0);

  const std::vector<std::string> files = {kDropIn,
                                          "/etc/dnsmasq.d/quenzo_dns.conf",
                                          "/etc/norvane-router/dhcp_server.json",
                                          "/etc/norvane-router/dns/settings.json",
                                          "/etc/norvane-router/dhcp_clients.json",
                                          "/etc/resolv.conf"};
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const auto& f : files) {
      out.push_back(labtool::Slurp(router, f));
    }
    return out;
  };
  // Restarts the managers over their files, as a daemon restart would.
  auto restart = [&] {
    m.reset();
    m.emplace(router, "clients,servers,dns");
    ASSERT_TRUE(m->ready()) << m->daemon().Output();
  };
  auto kept_aside = [&](const std::string& path, const std::string& bytes) {
    auto dir = path.substr(0, path.rfind('/'));
    auto name = path.substr(path.rfind('/') + 1);
    auto r = router.Exec({"find", dir, "-maxdepth", "1", "-name", name + ".bad-*"});
    auto found = labtool::Trim(r.output);
    EXPECT_FALSE(found.empty()) << path << " was not kept aside";
    if (!found.empty()) {
      EXPECT_EQ(labtool::Slurp(router, found.substr(0, found.find('\n'))), bytes);
    }
  };

  struct Case {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> call;
    std::string want_error;  // a prefix; "" = the call succeeds
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"a DHCP option dnsmasq rejects",
       [&] {
         ASSERT_OK(m->Call({"network-save", R"({"id":"net-192.168.50.0_24","address":"192.168.50.0/24",)"
                                            R"("gateway":"192.168.50.1","dns_servers":["192.168.50.1"],)"
                                            R"("dhcp_options":["opt-ntp"]})"}));
       },
       {"option-save", R"({"id":"opt-ntp","name":"ntp-servers","code":42,"value":"x"})"},
       "dnsmasq configuration test failed: dnsmasq: bad IP address at line ",
       [&] {
         // Still served: the refused drop-in never reached dnsmasq.
         PeerRelease(lan, "eth0", "f0");
         EXPECT_EQ(PeerDhclient(lan, "eth0", "f1"), 0);
         EXPECT_THAT(PeerLease(lan, "f1"), HasSubstr("option routers 192.168.50.1;"));
       }},
      {"record named #",
       nullptr,
       {"dns-save-record", R"({"name":"#","type":"A","address":"10.6.6.6"})"},
       "invalid DNS name \"#\"",
       nullptr},
      {"record name a/b",
       nullptr,
       {"dns-save-record", R"({"name":"a/b","type":"A","address":"10.6.6.6"})"},
       "invalid DNS name \"a/b\"",
       nullptr},
      {"host name x,ignore",
       nullptr,
       {"lease-save", R"({"mac_address":"02:00:00:00:00:01","address":"192.168.50.60","hostname":"x,ignore"})"},
       "invalid host name \"x,ignore\"",
       nullptr},
      {"interfaces eth0,eth1",
       nullptr,
       {"server-save", R"({"interface":"eth0,eth1","address_pool":"10.0.0.10-10.0.0.20"})"},
       "invalid interface name \"eth0,eth1\"",
       nullptr},
      {"pool end 10.0.0.20,static",
       nullptr,
       {"server-save", R"({"interface":"lan0","address_pool":"10.0.0.10-10.0.0.20,static"})"},
       "invalid address pool \"10.0.0.10-10.0.0.20,static\"",
       nullptr},
      {"damaged DHCP server settings",
       [&] {
         ASSERT_TRUE(router.WriteFile("/etc/norvane-router/dhcp_server.json", "{\"servers\": ["));
         restart();
       },
       {"network-save", R"({"id":"net-x","address":"10.50.0.0/24"})"},
       "",
       [&] {
         kept_aside("/etc/norvane-router/dhcp_server.json", "{\"servers\": [");
         EXPECT_THAT(labtool::Slurp(router, "/etc/norvane-router/dhcp_server.json"), HasSubstr("10.50.0.0/24"));
       }},
      {"damaged DNS settings",
       [&] {
         ASSERT_TRUE(router.WriteFile("/etc/norvane-router/dns/settings.json", "not json"));
         restart();
       },
       {"dns-save-record", R"({"name":"kept.lab","address":"10.6.6.7"})"},
       "",
       [&] { kept_aside("/etc/norvane-router/dns/settings.json", "not json"); }},
      {"damaged DHCP client settings",
       [&] {
         ASSERT_TRUE(router.WriteFile("/etc/norvane-router/dhcp_clients.json", "{\"clients\": 7}"));
         restart();
         ASSERT_TRUE(router.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}).Ok());
       },
       {"client-add", R"({"interface":"wan0"})"},
       "",
       [&] { kept_aside("/etc/norvane-router/dhcp_clients.json", "{\"clients\": 7}"); }},
      {"a renamed client",
       [&] {
         ASSERT_TRUE(router.Exec({"ip", "link", "set", "wan0", "name", "wan9"}).Ok());
         ASSERT_OK(m->Call({"client-rename", "wan0", "wan9"}));
         ASSERT_TRUE(router.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0q"}).Ok());
       },
       {"client-add", R"({"interface":"wan0"})"},
       "",
       [&] {
         std::vector<std::string> ids;
         for (const auto& c : m->Call({"client-list"}).json) {
           ids.push_back(c.value("id", "") + "=" + c.value("interface", ""));
         }
         EXPECT_THAT(ids, ElementsAre("dhcp-wan0=wan0", "dhcp-wan9=wan9"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before());
    }
    const auto files_before = snapshot();
    router.ClearSystemctlCalls();
    ToolResult r = m->Call(c.call);
    if (c.want_error.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_EQ(r.exit, 1) << r.raw;
      EXPECT_THAT(r.error(), StartsWith(c.want_error));
      EXPECT_EQ(snapshot(), files_before);
      EXPECT_THAT(router.SystemctlCalls(), IsEmpty());
    }
    if (c.after) {
      c.after();
    }
  }
}

}  // namespace
}  // namespace quenzo::dhcp
