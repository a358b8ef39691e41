// The DHCP server and DHCP client areas of the real daemon over HTTP, in lab
// sandboxes joined by veth pairs, against the real dnsmasq (started through
// the lab's systemctl stand-in, which runs the packaged unit's start),
// dhclient with Debian's script and hooks, and ip. Peer hosts run
// `dhclient -1` with files of their own, or dnsmasq as the DHCP server of the
// router's client.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dhcp/address_watch.h"
#include "dhcp/lab_helpers.h"
#include "dnsmasq/forms.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dhcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using core::json::Value;
using dhcplab::FindBy;
using dhcplab::PeerDhclient;
using dhcplab::PeerLease;
using dhcplab::PeerRelease;
using dhcplab::Router;
using lab::Sandbox;
using namespace std::chrono_literals;

constexpr const char* kDropIn = "/etc/dnsmasq.d/quenzo_dhcp.conf";

class DHCPLab : public lab::LabTest {};

bool InPool(const std::string& address, const std::string& first, const std::string& last) {
  auto a = dnsmasq::ParseIPv4(address);
  return a && *a >= *dnsmasq::ParseIPv4(first) && *a <= *dnsmasq::ParseIPv4(last);
}

const std::string kWizard = R"({"interface":"lan0","address_space":"192.168.50.0/24","gateway":"192.168.50.1",)"
                            R"("address_pool":"192.168.50.100-192.168.50.150","dns_servers":["192.168.50.1"]})";

TEST_F(DHCPLab, ServerWizardReservationsStatesAndDisable) {
  Sandbox box("dhsrv");
  Sandbox lan("dhlan");
  ASSERT_TRUE(box.Link("lan0", lan, "eth0", "192.168.50.1/24", "").Ok());
  const std::string mac = dhcplab::MACOf(lan, "eth0");
  std::string mac_id = "lease-" + mac;
  std::erase(mac_id, ':');
  Router router(box);
  ASSERT_TRUE(router.ready()) << router.daemon().Output();

  // The wizard on the LAN link: a lease from the pool with the router and
  // DNS options.
  auto wizard = router.Do("POST", "/api/dhcp-server/setup", kWizard);
  ASSERT_EQ(wizard.status, 200) << wizard.body;
  EXPECT_EQ(wizard.body, "{\"success\":true}\n");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c1"), 0) << PeerLease(lan, "c1");
  std::string lease = PeerLease(lan, "c1");
  EXPECT_TRUE(InPool(dhcplab::LeasedAddress(lease), "192.168.50.100", "192.168.50.150")) << lease;
  EXPECT_THAT(lease, HasSubstr("option routers 192.168.50.1;"));
  EXPECT_THAT(lease, HasSubstr("option domain-name-servers 192.168.50.1;"));

  Value leases = router.Get("/api/dhcp-server/leases");
  ASSERT_EQ(leases.size(), 1U) << leases.dump();
  EXPECT_EQ(leases[0].value("id", ""), mac_id);
  EXPECT_EQ(leases[0].value("status", ""), "bound");
  EXPECT_EQ(leases[0].value("server", ""), "lan0");
  Value servers = router.Get("/api/dhcp-server/servers");
  ASSERT_EQ(servers.size(), 1U) << servers.dump();
  EXPECT_TRUE(servers[0].value("running", false));
  EXPECT_EQ(servers[0].value("active_leases", 0), 1);

  // A reservation by MAC: the fixed address on the next request, listed as
  // "static" under the reservation's own id, by which it is deleted.
  auto reserved = router.Do("POST", "/api/dhcp-server/leases/static",
                            R"({"mac_address":")" + mac + R"(","address":"192.168.50.77","hostname":"fixed"})");
  ASSERT_EQ(reserved.status, 200) << reserved.body;
  const std::string static_id = dhcplab::Json(reserved).value("id", "");
  EXPECT_THAT(static_id, StartsWith("static-"));
  PeerRelease(lan, "eth0", "c1");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c2"), 0);
  EXPECT_EQ(dhcplab::LeasedAddress(PeerLease(lan, "c2")), "192.168.50.77");
  Value listed = FindBy(router.Get("/api/dhcp-server/leases"), "address", "192.168.50.77");
  ASSERT_TRUE(listed.is_object()) << router.Get("/api/dhcp-server/leases").dump();
  EXPECT_EQ(listed.value("status", ""), "static");
  EXPECT_EQ(listed.value("id", ""), static_id);
  EXPECT_FALSE(listed.value("dynamic", true));

  auto deleted = router.Do("DELETE", "/api/dhcp-server/leases/" + static_id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_THAT(dhcplab::Slurp(box, kDropIn), Not(HasSubstr("dhcp-host=")));
  PeerRelease(lan, "eth0", "c2");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c3"), 0);
  const std::string pooled = dhcplab::LeasedAddress(PeerLease(lan, "c3"));
  EXPECT_TRUE(InPool(pooled, "192.168.50.100", "192.168.50.150")) << pooled;

  // Make-static keeps the client on its address; a reservation never seen
  // waits; the summary counts all of it.
  auto made =
      router.Do("POST", "/api/dhcp-server/leases/make-static",
                R"({"mac_address":")" + mac + R"(","address":")" + pooled + R"(","hostname":"*","comment":"made"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(dhcplab::Json(made).value("server", ""), "all");
  const std::string made_id = dhcplab::Json(made).value("id", "");
  ASSERT_EQ(router
                .Do("POST", "/api/dhcp-server/leases/static",
                    R"({"mac_address":"02:00:00:00:00:99","address":"192.168.50.99"})")
                .status,
            200);
  leases = router.Get("/api/dhcp-server/leases");
  std::vector<std::string> rows;
  for (const auto& l : leases) {
    rows.push_back(l.value("address", "") + " " + l.value("status", ""));
  }
  EXPECT_THAT(rows, ElementsAre("192.168.50.99 waiting", pooled + " static"));
  EXPECT_EQ(FindBy(leases, "address", pooled).value("id", ""), made_id);
  auto summary = router.Do("GET", "/api/dhcp-server/summary");
  EXPECT_EQ(summary.body, "{\"total_servers\":1,\"active_servers\":1,\"total_networks\":1,\"active_leases\":" +
                              std::to_string(leases.size() - 1) + ",\"static_leases\":2,\"total_options\":8}\n");

  // Disabling the only server: dnsmasq is restarted (a hang-up would keep
  // serving the old ranges); a reserved client still gets its address from
  // the subnet's static range, a new client gets nothing.
  box.ClearSystemctlCalls();
  auto disabled = router.Do("POST", "/api/dhcp-server/servers/dhcp-lan0/state", R"({"disabled":true})");
  EXPECT_EQ(disabled.body, "{\"success\":true}\n");
  EXPECT_THAT(box.SystemctlCalls(), ElementsAre("systemctl restart dnsmasq"));
  EXPECT_THAT(dhcplab::Slurp(box, kDropIn), Not(HasSubstr("# --- DHCP Server:")));
  PeerRelease(lan, "eth0", "c3");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c4"), 0);
  EXPECT_EQ(dhcplab::LeasedAddress(PeerLease(lan, "c4")), pooled);
  PeerRelease(lan, "eth0", "c4");
  EXPECT_EQ(router.Do("DELETE", "/api/dhcp-server/leases/" + made_id).status, 200);
  EXPECT_EQ(PeerDhclient(lan, "eth0", "c5", 6), 2);
  EXPECT_EQ(dhcplab::LeasedAddress(PeerLease(lan, "c5")), "");
  EXPECT_FALSE(router.Get("/api/dhcp-server/servers")[0].value("running", true));
}

// The router's client is served by dnsmasq in a peer sandbox.
class DHCPClientLab : public DHCPLab {
 protected:
  void Start() {
    box_.emplace("dhcr");
    peer_.emplace("dhcpeer");
    ASSERT_TRUE(box_->Link("wan0", *peer_, "eth0", "", "10.70.0.1/24").Ok());
    // The link holds no other host: the server need not ping each new
    // address for 3 s before it offers it (--no-ping).
    server_.emplace(
        *peer_,
        lab::DaemonOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                    "--address=/peer.example/10.99.9.9", "--interface=eth0", "--bind-interfaces",
                                    "--dhcp-range=10.70.0.50,10.70.0.99,255.255.255.0,2m", "--dhcp-option=3,10.70.0.1",
                                    "--dhcp-option=6,10.70.0.1", "--dhcp-leasefile=/var/lib/misc/peer.leases",
                                    "--dhcp-authoritative", "--no-ping", "--log-facility=-"},
                           .binary = "/usr/sbin/dnsmasq"});
    ASSERT_TRUE(server_->WaitForOutput("DHCP, IP range", 20s)) << server_->Output();
  }

  Value Client(const Router& r) const {
    Value list = r.Get("/api/dhcp/clients");
    return list.is_array() && list.size() == 1 ? list[0] : Value();
  }

  // Bound, with the lease showing: dhclient writes its lease file right
  // after it gave the link the address, and the listing shows the lease
  // once both agree.
  bool Leased(const Router& r) const {
    Value c = Client(r);
    return c.value("status", "") == "bound" && c.value("lease_time", 0) > 0;
  }

  // The name as the router's own resolver answers it ("" for no answer).
  std::string Resolve(const std::string& name) const { return dhcplab::Dig(*box_, "127.0.0.1", name).value_or(""); }
  bool Upstream(const Router& r, const std::string& server) const {
    Value servers = r.Get("/api/dns/status")["active_servers"];
    return std::find(servers.begin(), servers.end(), Value(server)) != servers.end();
  }

  bool DefaultRoute() const {
    auto r = box_->Exec({"ip", "-4", "route", "show", "default"});
    return r.output.find("default via 10.70.0.1 dev wan0") != std::string::npos;
  }

  std::optional<Sandbox> box_;
  std::optional<Sandbox> peer_;
  std::optional<lab::Daemon> server_;
};

TEST_F(DHCPClientLab, BoundRouteRestartRenewReleaseDelete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::optional<Router> router;
  router.emplace(*box_);
  ASSERT_TRUE(router->ready()) << router->daemon().Output();

  // Bound with gateway, server, DNS servers and expiry, and the default route.
  auto created = router->Do("POST", "/api/dhcp/clients",
                            R"({"interface":"wan0","enabled":true,"add_default_route":true,"use_peer_dns":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(dhcplab::Json(created).value("id", ""), "dhcp-wan0");
  ASSERT_TRUE(testutil::Eventually([&] { return Leased(*router); }, 30s)) << Client(*router).dump();
  Value c = Client(*router);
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
  EXPECT_EQ(router->Do("GET", "/api/dhcp/clients/summary").body,
            "{\"total_clients\":1,\"bound_clients\":1,\"searching\":0,\"disabled\":0}\n");

  // Peer DNS: the lease's server becomes an upstream server of the router's
  // resolver, and /etc/resolv.conf stays the resolver's own.
  EXPECT_TRUE(testutil::Eventually([&] { return Resolve("peer.example") == "10.99.9.9"; }, 20s))
      << dhcplab::Slurp(*box_, "/run/norvane-router/dhcp-dns.conf");
  EXPECT_TRUE(Upstream(*router, "10.70.0.1")) << router->Get("/api/dns/status").dump();
  std::string resolv = dhcplab::Slurp(*box_, "/etc/resolv.conf");
  EXPECT_THAT(resolv, HasSubstr("# Managed by Quenzo DNS Controller\n"));
  EXPECT_THAT(resolv, HasSubstr("nameserver 127.0.0.1\n"));
  EXPECT_THAT(resolv, Not(HasSubstr("10.70.0.1")));

  // A release (this daemon read no clients file, so no sync task starts
  // dhclient again): the listing shows what the link has, which is no
  // address and no lease, and the lease's server leaves the resolver.
  ASSERT_EQ(router->Do("POST", "/api/dhcp/clients/dhcp-wan0/release").status, 200);
  c = Client(*router);
  EXPECT_EQ(c.value("status", ""), "stopped");
  EXPECT_EQ(c.value("ip_address", "?"), "");
  EXPECT_EQ(c.value("gateway", "?"), "");
  EXPECT_EQ(c.value("dhcp_server", "?"), "");
  EXPECT_EQ(c["dns_servers"], Value::array());
  EXPECT_FALSE(Upstream(*router, "10.70.0.1")) << router->Get("/api/dns/status").dump();
  EXPECT_THAT(dhcplab::Slurp(*box_, "/etc/resolv.conf"), HasSubstr("# Managed by Quenzo DNS Controller\n"));
  auto again = router->Do("POST", "/api/dhcp/clients/dhcp-wan0/renew");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(testutil::Eventually([&] { return Client(*router).value("status", "") == "bound"; }, 30s))
      << Client(*router).dump();

  // A restart of the daemon finds the client's dhclient alive and keeps it.
  const int first = Client(*router).value("pid", 0);
  router.reset();
  router.emplace(*box_);
  ASSERT_TRUE(router->ready()) << router->daemon().Output();
  EXPECT_EQ(Client(*router).value("pid", 0), first);
  EXPECT_EQ(Client(*router).value("status", ""), "bound");

  // Without add_default_route the router is neither asked for nor installed
  // (the enter hook drops it); the route dhclient installed earlier belongs
  // to its lease and goes with it.
  auto updated = router->Do("PUT", "/api/dhcp/clients/dhcp-wan0", R"({"add_default_route":false})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_FALSE(dhcplab::Json(updated).value("add_default_route", true));
  EXPECT_THAT(dhcplab::Slurp(*box_, "/etc/dhcp/dhclient-enter-hooks.d/no-default-route"), HasSubstr("    \"wan0\")\n"));
  EXPECT_THAT(dhcplab::Slurp(*box_, "/etc/dhcp/dhclient-wan0.conf"), Not(HasSubstr("routers")));

  // Renew: a new dhclient, bound again.
  const int before = Client(*router).value("pid", 0);
  auto renewed = router->Do("POST", "/api/dhcp/clients/dhcp-wan0/renew");
  EXPECT_EQ(renewed.body, "{\"status\":\"renewed\"}\n");
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        Value now = Client(*router);
        return now.value("status", "") == "bound" && now.value("pid", 0) != before;
      },
      30s))
      << Client(*router).dump();

  // Release: the lease goes back to the server and the address and its
  // routes go with it; the sync task of the restarted daemon (its file was
  // read at start) starts dhclient again, and this lease brings no default
  // route. That task may bind before the link is looked at, so the release
  // shows in what the kernel and the server report, not in the link's state
  // afterwards.
  const std::string held = Client(*router).value("ip_address", "");
  dhcptest::AddressWatch watch(*box_);
  ASSERT_TRUE(watch.ready()) << watch.Output();
  auto released = router->Do("POST", "/api/dhcp/clients/dhcp-wan0/release");
  EXPECT_EQ(released.body, "{\"status\":\"released\"}\n");
  EXPECT_TRUE(watch.WaitDeleted("wan0", held, 10s)) << held << "\n" << watch.Output();
  EXPECT_TRUE(server_->WaitForOutput("DHCPRELEASE(eth0) " + held.substr(0, held.find('/')) + " ", 10s))
      << server_->Output();
  EXPECT_FALSE(DefaultRoute());
  EXPECT_TRUE(testutil::Eventually([&] { return Client(*router).value("status", "") == "bound"; }, 30s))
      << Client(*router).dump();
  EXPECT_THAT(dhcplab::IPv4Of(*box_, "wan0"), Not(IsEmpty()));
  EXPECT_FALSE(DefaultRoute());

  // Delete stops dhclient.
  const int pid = Client(*router).value("pid", 0);
  ASSERT_GT(pid, 0);
  auto deleted = router->Do("DELETE", "/api/dhcp/clients/dhcp-wan0");
  EXPECT_EQ(deleted.body, "{\"status\":\"deleted\"}\n");
  EXPECT_FALSE(box_->FileExists("/run/dhclient.wan0.pid"));
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto cmdline = box_->ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        return !cmdline || cmdline->find("dhclient") == std::string::npos;
      },
      10s));
  EXPECT_EQ(router->Do("GET", "/api/dhcp/clients").body, "[]\n");
  EXPECT_FALSE(Upstream(*router, "10.70.0.1")) << router->Get("/api/dns/status").dump();

  // A client made again on the link starts from what the host has, not from
  // the lease file the earlier one left.
  ASSERT_TRUE(testutil::Eventually([&] { return dhcplab::IPv4Of(*box_, "wan0").empty(); }, 10s));
  auto remade = router->Do("POST", "/api/dhcp/clients", R"({"interface":"wan0","enabled":false})");
  ASSERT_EQ(remade.status, 201) << remade.body;
  c = Client(*router);
  EXPECT_EQ(c.value("ip_address", "?"), "");
  EXPECT_EQ(c.value("gateway", "?"), "");
  EXPECT_EQ(c["dns_servers"], Value::array());
  EXPECT_EQ(c.value("domain", "?"), "");
}

// A pid file naming a process that is no dhclient of this interface: the
// client reads "stopped" and the process survives every stop. The daemon
// starts without a clients file, so no sync pass starts a dhclient that
// would replace the pid file meanwhile.
TEST_F(DHCPLab, StalePidFileNeverKillsItsNewOwner) {
  Sandbox box("dhstale");
  ASSERT_TRUE(box.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}).Ok());
  Router router(box);
  ASSERT_TRUE(router.ready()) << router.daemon().Output();
  ASSERT_EQ(router.Do("POST", "/api/dhcp/clients", R"({"interface":"wan0","enabled":true})").status, 201);
  ASSERT_EQ(router.Do("POST", "/api/dhcp/clients/dhcp-wan0/release").status, 200);

  lab::Daemon other(box, lab::DaemonOptions{.args = {"1000"}, .binary = "/usr/bin/sleep"});
  const std::string pid = std::to_string(other.Pid());
  ASSERT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));

  Value c = router.Get("/api/dhcp/clients")[0];
  EXPECT_EQ(c.value("status", ""), "stopped");
  EXPECT_EQ(c.value("pid", -1), 0);
  EXPECT_EQ(router.Do("POST", "/api/dhcp/clients/dhcp-wan0/release").status, 200);
  EXPECT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));
  EXPECT_EQ(router.Do("POST", "/api/dhcp/clients/dhcp-wan0/state", R"({"enabled":false})").status, 200);
  EXPECT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));
  EXPECT_EQ(router.Do("DELETE", "/api/dhcp/clients/dhcp-wan0").status, 200);
  EXPECT_TRUE(other.Running());
  EXPECT_THAT(box.ReadFile("/proc/" + pid + "/cmdline").value_or(""), StartsWith("/usr/bin/sleep"));
}

// Faults, one table over one router: refusals answer in their route's style,
// leave every file as it was and restart nothing; a restart that fails is
// reported and undone; damaged settings files are kept aside; a renamed
// client takes its new name's id.
TEST_F(DHCPLab, Faults) {
  Sandbox box("dhfault");
  Sandbox lan("dhflan");
  ASSERT_TRUE(box.Link("lan0", lan, "eth0", "192.168.50.1/24", "").Ok());
  ASSERT_TRUE(box.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}).Ok());
  std::optional<Router> router;
  router.emplace(box);
  ASSERT_TRUE(router->ready()) << router->daemon().Output();
  ASSERT_EQ(router->Do("POST", "/api/dhcp-server/setup", kWizard).status, 200);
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
      out.push_back(dhcplab::Slurp(box, f));
    }
    return out;
  };
  auto restart = [&] {
    router.reset();
    router.emplace(box);
    ASSERT_TRUE(router->ready()) << router->daemon().Output();
  };
  auto kept_aside = [&](const std::string& path, const std::string& bytes) {
    auto dir = path.substr(0, path.rfind('/'));
    auto name = path.substr(path.rfind('/') + 1);
    auto found = dhcplab::Trim(box.Exec({"find", dir, "-maxdepth", "1", "-name", name + ".bad-*"}).output);
    EXPECT_FALSE(found.empty()) << path << " was not kept aside";
    if (!found.empty()) {
      EXPECT_EQ(dhcplab::Slurp(box, found.substr(0, found.find('\n'))), bytes);
    }
  };

  struct Case {
    std::string name;
    std::function<void()> before;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;  // exact, or its beginning when it ends in '*'
    bool refused;        // nothing stored, nothing restarted
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"a DHCP option dnsmasq rejects",
       [&] {
         ASSERT_EQ(router
                       ->Do("POST", "/api/dhcp-server/networks",
                            R"({"id":"net-192.168.50.0_24","address":"192.168.50.0/24","gateway":"192.168.50.1",)"
                            R"("dns_servers":["192.168.50.1"],"dhcp_options":["opt-ntp"]})")
                       .status,
                   200);
       },
       "POST", "/api/dhcp-server/options", R"({"id":"opt-ntp","name":"ntp-servers","code":42,"value":"x"})", 400,
       "dnsmasq configuration test failed: dnsmasq: bad IP address at line *", true,
       [&] {
         // Still served: the refused drop-in never reached dnsmasq.
         PeerRelease(lan, "eth0", "f0");
         EXPECT_EQ(PeerDhclient(lan, "eth0", "f1"), 0);
         EXPECT_THAT(PeerLease(lan, "f1"), HasSubstr("option routers 192.168.50.1;"));
       }},
      {"record named #", nullptr, "POST", "/api/dns/static", R"({"name":"#","type":"A","address":"10.6.6.6"})", 400,
       R"({"error":true,"message":"invalid DNS name \"#\"*)", true, nullptr},
      {"record name a/b", nullptr, "POST", "/api/dns/static", R"({"name":"a/b","type":"A","address":"10.6.6.6"})", 400,
       R"({"error":true,"message":"invalid DNS name \"a/b\"*)", true, nullptr},
      {"host name x,ignore", nullptr, "POST", "/api/dhcp-server/leases/static",
       R"({"mac_address":"02:00:00:00:00:01","address":"192.168.50.60","hostname":"x,ignore"})", 400,
       "invalid host name \"x,ignore\"*", true, nullptr},
      {"server interfaces eth0,eth1", nullptr, "POST", "/api/dhcp-server/servers",
       R"({"interface":"eth0,eth1","address_pool":"10.0.0.10-10.0.0.20"})", 400,
       "invalid interface name \"eth0,eth1\"*", true, nullptr},
      {"client interfaces eth0,eth1", nullptr, "POST", "/api/dhcp/clients", R"({"interface":"eth0,eth1"})", 400,
       "{\"error\":\"invalid interface name\"}\n", true, nullptr},
      {"pool end 10.0.0.20,static", nullptr, "POST", "/api/dhcp-server/servers",
       R"({"interface":"lan0","address_pool":"10.0.0.10-10.0.0.20,static"})", 400,
       "invalid address pool \"10.0.0.10-10.0.0.20,static\"*", true, nullptr},
      {"a restart that fails",
       [&] { ASSERT_TRUE(box.SetSystemctlFault("dnsmasq", "restart", "Job for dnsmasq.service failed.")); }, "POST",
       "/api/dns/static", R"({"name":"late.lab","address":"10.6.6.8"})", 400,
       R"({"error":true,"message":"failed to restart dnsmasq: exit status 1*)", false,
       [&] {
         // Nothing of the change stays: not the record, not the stored
         // settings, not the drop-in, which dnsmasq was restarted on again.
         EXPECT_THAT(box.SystemctlCalls(), ElementsAre("systemctl restart dnsmasq", "systemctl restart dnsmasq"));
         ASSERT_TRUE(box.ClearSystemctlFault("dnsmasq", "restart"));
         EXPECT_THAT(router->Do("GET", "/api/dns/static").body, Not(HasSubstr("late.lab")));
         EXPECT_THAT(dhcplab::Slurp(box, "/etc/norvane-router/dns/settings.json"), Not(HasSubstr("late.lab")));
         EXPECT_THAT(dhcplab::Slurp(box, "/etc/dnsmasq.d/quenzo_dns.conf"), Not(HasSubstr("late.lab")));
       }},
      {"damaged DHCP server settings",
       [&] {
         ASSERT_TRUE(box.WriteFile("/etc/norvane-router/dhcp_server.json", "{\"servers\": ["));
         restart();
       },
       "POST", "/api/dhcp-server/networks", R"({"id":"net-x","address":"10.50.0.0/24"})", 200, "{\"id\":\"net-x\",*",
       false,
       [&] {
         kept_aside("/etc/norvane-router/dhcp_server.json", "{\"servers\": [");
         EXPECT_THAT(dhcplab::Slurp(box, "/etc/norvane-router/dhcp_server.json"), HasSubstr("10.50.0.0/24"));
       }},
      {"damaged DNS settings",
       [&] {
         ASSERT_TRUE(box.WriteFile("/etc/norvane-router/dns/settings.json", "not json"));
         restart();
       },
       "POST", "/api/dns/static", R"({"name":"kept.lab","address":"10.6.6.7"})", 200, "*", false,
       [&] { kept_aside("/etc/norvane-router/dns/settings.json", "not json"); }},
      {"damaged DHCP client settings",
       [&] {
         ASSERT_TRUE(box.WriteFile("/etc/norvane-router/dhcp_clients.json", "{\"clients\": 7}"));
         restart();
       },
       "POST", "/api/dhcp/clients", R"({"interface":"wan0"})", 201, "{\"id\":\"dhcp-wan0\",*", false,
       [&] { kept_aside("/etc/norvane-router/dhcp_clients.json", "{\"clients\": 7}"); }},
      {"a renamed client",
       [&] {
         auto renamed = router->Do("POST", "/api/interfaces/wan0/rename", R"({"name":"wan9"})");
         ASSERT_EQ(renamed.status, 200) << renamed.body;
         ASSERT_TRUE(box.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0q"}).Ok());
       },
       "POST", "/api/dhcp/clients", R"({"interface":"wan0"})", 201, "{\"id\":\"dhcp-wan0\",*", false,
       [&] {
         std::vector<std::string> ids;
         for (const auto& c : router->Get("/api/dhcp/clients")) {
           ids.push_back(c.value("id", "") + "=" + c.value("interface", ""));
         }
         EXPECT_THAT(ids, ElementsAre("dhcp-wan0=wan0", "dhcp-wan9=wan9"));
         EXPECT_THAT(dhcplab::Slurp(box, "/etc/norvane-router/dhcp_clients.json"), HasSubstr("\"dhcp-wan9\""));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before());
    }
    const auto files_before = snapshot();
    box.ClearSystemctlCalls();
    auto r = router->Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (!c.answer.empty() && c.answer.back() == '*') {
      EXPECT_THAT(r.body, StartsWith(c.answer.substr(0, c.answer.size() - 1)));
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
    if (c.refused) {
      EXPECT_EQ(snapshot(), files_before);
      EXPECT_THAT(box.SystemctlCalls(), IsEmpty());
    }
    if (c.after) {
      c.after();
    }
  }
}

}  // namespace
}  // namespace quenzo::dhcp
