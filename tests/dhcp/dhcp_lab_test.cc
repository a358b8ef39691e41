// The DHCP server and DHCP client areas in lab sandboxes joined by veth
// pairs, against the real dnsmasq (started through the lab's systemctl
// stand-in, which runs the packaged unit's start), dhclient with Debian's
// script and hooks, and ip. Each scenario runs twice: over the real daemon's
// API, and over the managers alone driven through dhcp_dns_lab_tool. Peer
// hosts run `dhclient -1` with files of their own, or dnsmasq as the DHCP
// server of the router's client.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dhcp/address_watch.h"
#include "dhcp/lab_helpers.h"
#include "dhcp/lab_target.h"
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
using dhcplab::Answer;
using dhcplab::FindBy;
using dhcplab::Kind;
using dhcplab::PeerDhclient;
using dhcplab::PeerLease;
using dhcplab::PeerRelease;
using dhcplab::Target;
using lab::Sandbox;
using namespace std::chrono_literals;

constexpr const char* kDropIn = "/etc/dnsmasq.d/quenzo_dhcp.conf";

class DHCPLab : public lab::LabTest, public ::testing::WithParamInterface<Kind> {
 protected:
  bool daemon() const { return GetParam() == Kind::kDaemon; }
};

bool InPool(const std::string& address, const std::string& first, const std::string& last) {
  auto a = dnsmasq::ParseIPv4(address);
  return a && *a >= *dnsmasq::ParseIPv4(first) && *a <= *dnsmasq::ParseIPv4(last);
}

const std::string kWizard = R"({"interface":"lan0","address_space":"192.168.50.0/24","gateway":"192.168.50.1",)"
                            R"("address_pool":"192.168.50.100-192.168.50.150","dns_servers":["192.168.50.1"]})";

TEST_P(DHCPLab, ServerWizardReservationsStatesAndDisable) {
  Sandbox box("dhsrv");
  Sandbox lan("dhlan");
  ASSERT_TRUE(box.Link("lan0", lan, "eth0", "192.168.50.1/24", "").Ok());
  const std::string mac = dhcplab::MACOf(lan, "eth0");
  std::string mac_id = "lease-" + mac;
  std::erase(mac_id, ':');
  auto router = dhcplab::Start(GetParam(), box, "servers");
  ASSERT_TRUE(router->ready()) << router->Output();

  // The wizard on the LAN link: a lease from the pool with the router and
  // DNS options.
  Answer wizard = router->Call({"wizard", kWizard});
  ASSERT_DONE(wizard);
  EXPECT_EQ(wizard.body, "{\"success\":true}\n");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c1"), 0) << PeerLease(lan, "c1");
  std::string lease = PeerLease(lan, "c1");
  EXPECT_TRUE(InPool(dhcplab::LeasedAddress(lease), "192.168.50.100", "192.168.50.150")) << lease;
  EXPECT_THAT(lease, HasSubstr("option routers 192.168.50.1;"));
  EXPECT_THAT(lease, HasSubstr("option domain-name-servers 192.168.50.1;"));

  Value leases = router->Call({"lease-list"}).json;
  ASSERT_EQ(leases.size(), 1U) << leases.dump();
  EXPECT_EQ(leases[0].value("id", ""), mac_id);
  EXPECT_EQ(leases[0].value("status", ""), "bound");
  EXPECT_EQ(leases[0].value("server", ""), "lan0");
  Value servers = router->Call({"server-list"}).json;
  ASSERT_EQ(servers.size(), 1U) << servers.dump();
  EXPECT_TRUE(servers[0].value("running", false));
  EXPECT_EQ(servers[0].value("active_leases", 0), 1);

  // A reservation by MAC: the fixed address on the next request, listed as
  // "static" under the reservation's own id, by which it is deleted.
  Answer reserved =
      router->Call({"lease-save", R"({"mac_address":")" + mac + R"(","address":"192.168.50.77","hostname":"fixed"})"});
  ASSERT_DONE(reserved);
  const std::string static_id = reserved.json.value("id", "");
  EXPECT_THAT(static_id, StartsWith("static-"));
  PeerRelease(lan, "eth0", "c1");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c2"), 0);
  EXPECT_EQ(dhcplab::LeasedAddress(PeerLease(lan, "c2")), "192.168.50.77");
  leases = router->Call({"lease-list"}).json;
  Value listed = FindBy(leases, "address", "192.168.50.77");
  ASSERT_TRUE(listed.is_object()) << leases.dump();
  EXPECT_EQ(listed.value("status", ""), "static");
  EXPECT_EQ(listed.value("id", ""), static_id);
  EXPECT_FALSE(listed.value("dynamic", true));

  EXPECT_DONE(router->Call({"lease-delete", static_id}));
  EXPECT_THAT(dhcplab::Slurp(box, kDropIn), Not(HasSubstr("dhcp-host=")));
  PeerRelease(lan, "eth0", "c2");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c3"), 0);
  const std::string pooled = dhcplab::LeasedAddress(PeerLease(lan, "c3"));
  EXPECT_TRUE(InPool(pooled, "192.168.50.100", "192.168.50.150")) << pooled;

  // Make-static keeps the client on its address; a reservation never seen
  // waits; the summary counts all of it.
  Answer made = router->Call({"lease-make-static", mac, pooled, "*", "made"});
  ASSERT_DONE(made);
  EXPECT_EQ(made.json.value("server", ""), "all");
  const std::string made_id = made.json.value("id", "");
  ASSERT_DONE(router->Call({"lease-save", R"({"mac_address":"02:00:00:00:00:99","address":"192.168.50.99"})"}));
  leases = router->Call({"lease-list"}).json;
  std::vector<std::string> rows;
  for (const auto& l : leases) {
    rows.push_back(l.value("address", "") + " " + l.value("status", ""));
  }
  EXPECT_THAT(rows, ElementsAre("192.168.50.99 waiting", pooled + " static"));
  EXPECT_EQ(FindBy(leases, "address", pooled).value("id", ""), made_id);
  EXPECT_EQ(router->Call({"server-summary"}).body,
            "{\"total_servers\":1,\"active_servers\":1,\"total_networks\":1,\"active_leases\":" +
                std::to_string(leases.size() - 1) + ",\"static_leases\":2,\"total_options\":8}\n");

  // Disabling the only server: dnsmasq is restarted (a hang-up would keep
  // serving the old ranges); a reserved client still gets its address from
  // the subnet's static range, a new client gets nothing.
  box.ClearSystemctlCalls();
  Answer disabled = router->Call({"server-state", "dhcp-lan0", "1"});
  EXPECT_DONE(disabled);
  EXPECT_EQ(disabled.body, "{\"success\":true}\n");
  EXPECT_THAT(box.SystemctlCalls(), ElementsAre("systemctl restart dnsmasq"));
  EXPECT_THAT(dhcplab::Slurp(box, kDropIn), Not(HasSubstr("# --- DHCP Server:")));
  PeerRelease(lan, "eth0", "c3");
  ASSERT_EQ(PeerDhclient(lan, "eth0", "c4"), 0);
  EXPECT_EQ(dhcplab::LeasedAddress(PeerLease(lan, "c4")), pooled);
  PeerRelease(lan, "eth0", "c4");
  EXPECT_DONE(router->Call({"lease-delete", made_id}));
  EXPECT_EQ(PeerDhclient(lan, "eth0", "c5", 6), 2);
  EXPECT_EQ(dhcplab::LeasedAddress(PeerLease(lan, "c5")), "");
  EXPECT_FALSE(router->Call({"server-list"}).json[0].value("running", true));
}

// The router's client is served by dnsmasq in a peer sandbox, which also
// answers names.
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

  Value Client(const Target& t) const {
    Value list = t.Call({"client-list"}).json;
    return list.is_array() && list.size() == 1 ? list[0] : Value();
  }

  // Bound, with the lease showing: dhclient writes its lease file right
  // after it gave the link the address, and the listing shows the lease
  // once both agree.
  bool Leased(const Target& t) const {
    Value c = Client(t);
    return c.value("status", "") == "bound" && c.value("lease_time", 0) > 0;
  }

  // The name as the router's own resolver answers it ("" for no answer).
  std::string Resolve(const std::string& name) const { return dhcplab::Dig(*box_, "127.0.0.1", name).value_or(""); }
  // Whether the daemon's resolver forwards to server.
  bool Upstream(const Target& t, const std::string& server) const {
    Value servers = t.Call({"dns-status"}).json["active_servers"];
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

TEST_P(DHCPClientLab, BoundRouteRestartRenewReleaseDelete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto router = dhcplab::Start(GetParam(), *box_, "clients");
  ASSERT_TRUE(router->ready()) << router->Output();

  // Bound with gateway, server, DNS servers and expiry, and the default route.
  Answer created = router->Call({"client-add", R"({"interface":"wan0","enabled":true,"add_default_route":true,)"
                                               R"("use_peer_dns":true})"});
  ASSERT_DONE(created);
  EXPECT_EQ(created.json.value("id", ""), "dhcp-wan0");
  ASSERT_TRUE(testutil::Eventually([&] { return Leased(*router); }, 30s)) << Client(*router).dump();
  Value c = Client(*router);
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
  EXPECT_EQ(router->Call({"client-summary"}).body,
            "{\"total_clients\":1,\"bound_clients\":1,\"searching\":0,\"disabled\":0}\n");

  // Peer DNS: the lease's server becomes an upstream server of the router's
  // resolver, and /etc/resolv.conf stays the resolver's own. Only the
  // daemon joins the client to the resolver.
  if (daemon()) {
    EXPECT_TRUE(testutil::Eventually([&] { return Resolve("peer.example") == "10.99.9.9"; }, 20s))
        << dhcplab::Slurp(*box_, "/run/norvane-router/dhcp-dns.conf");
    EXPECT_TRUE(Upstream(*router, "10.70.0.1")) << router->Call({"dns-status"}).raw;
    std::string resolv = dhcplab::Slurp(*box_, "/etc/resolv.conf");
    EXPECT_THAT(resolv, HasSubstr("# Managed by Quenzo DNS Controller\n"));
    EXPECT_THAT(resolv, HasSubstr("nameserver 127.0.0.1\n"));
    EXPECT_THAT(resolv, Not(HasSubstr("10.70.0.1")));
  }

  // A release (no clients file was read at start, so no sync task starts
  // dhclient again): the listing shows what the link has, which is no
  // address and no lease, and the lease's server leaves the resolver.
  ASSERT_DONE(router->Call({"client-release", "dhcp-wan0"}));
  c = Client(*router);
  EXPECT_EQ(c.value("status", ""), "stopped");
  EXPECT_EQ(c.value("ip_address", "?"), "");
  EXPECT_EQ(c.value("gateway", "?"), "");
  EXPECT_EQ(c.value("dhcp_server", "?"), "");
  EXPECT_EQ(c["dns_servers"], Value::array());
  if (daemon()) {
    EXPECT_FALSE(Upstream(*router, "10.70.0.1")) << router->Call({"dns-status"}).raw;
    EXPECT_THAT(dhcplab::Slurp(*box_, "/etc/resolv.conf"), HasSubstr("# Managed by Quenzo DNS Controller\n"));
  }
  ASSERT_DONE(router->Call({"client-renew", "dhcp-wan0"}));
  ASSERT_TRUE(testutil::Eventually([&] { return Client(*router).value("status", "") == "bound"; }, 30s))
      << Client(*router).dump();

  // A restart over the stored client finds its dhclient alive and keeps it,
  // also once the sync pass (which exists only when the file was read at
  // start) has run; the tool runs that pass on demand.
  const int first = Client(*router).value("pid", 0);
  router->Restart();
  ASSERT_TRUE(router->ready()) << router->Output();
  if (!daemon()) {
    ASSERT_DONE(router->Call({"client-sync"}));
  }
  EXPECT_EQ(Client(*router).value("pid", 0), first);
  EXPECT_EQ(Client(*router).value("status", ""), "bound");

  // Without add_default_route the router is neither asked for nor installed
  // (the enter hook drops it); the route dhclient installed earlier belongs
  // to its lease and goes with it.
  Answer updated = router->Call({"client-update", "dhcp-wan0", R"({"add_default_route":false})"});
  ASSERT_DONE(updated);
  EXPECT_FALSE(updated.json.value("add_default_route", true)) << updated.raw;
  EXPECT_THAT(dhcplab::Slurp(*box_, "/etc/dhcp/dhclient-enter-hooks.d/no-default-route"), HasSubstr("    \"wan0\")\n"));
  EXPECT_THAT(dhcplab::Slurp(*box_, "/etc/dhcp/dhclient-wan0.conf"), Not(HasSubstr("routers")));

  // Renew: a new dhclient, bound again.
  const int before = Client(*router).value("pid", 0);
  Answer renewed = router->Call({"client-renew", "dhcp-wan0"});
  EXPECT_DONE(renewed);
  if (daemon()) {
    EXPECT_EQ(renewed.body, "{\"status\":\"renewed\"}\n");
  }
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        Value now = Client(*router);
        return now.value("status", "") == "bound" && now.value("pid", 0) != before;
      },
      30s))
      << Client(*router).dump();

  // Release: the lease goes back to the server and the address and its
  // routes go with it; the sync task of the restarted router (its file was
  // read at start) starts dhclient again, and this lease brings no default
  // route. That task may bind before the link is looked at, so the release
  // shows in what the kernel and the server report, not in the link's state
  // afterwards.
  const std::string held = Client(*router).value("ip_address", "");
  dhcptest::AddressWatch watch(*box_);
  ASSERT_TRUE(watch.ready()) << watch.Output();
  Answer released = router->Call({"client-release", "dhcp-wan0"});
  EXPECT_DONE(released);
  if (daemon()) {
    EXPECT_EQ(released.body, "{\"status\":\"released\"}\n");
  }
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
  Answer deleted = router->Call({"client-delete", "dhcp-wan0"});
  EXPECT_DONE(deleted);
  if (daemon()) {
    EXPECT_EQ(deleted.body, "{\"status\":\"deleted\"}\n");
  }
  EXPECT_FALSE(box_->FileExists("/run/dhclient.wan0.pid"));
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto cmdline = box_->ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        return !cmdline || cmdline->find("dhclient") == std::string::npos;
      },
      10s));
  EXPECT_EQ(router->Call({"client-list"}).body, "[]\n");
  if (daemon()) {
    EXPECT_FALSE(Upstream(*router, "10.70.0.1")) << router->Call({"dns-status"}).raw;
  }

  // A client made again on the link starts from what the host has, not from
  // the lease file the earlier one left.
  ASSERT_TRUE(testutil::Eventually([&] { return dhcplab::IPv4Of(*box_, "wan0").empty(); }, 10s));
  ASSERT_DONE(router->Call({"client-add", R"({"interface":"wan0","enabled":false})"}));
  c = Client(*router);
  EXPECT_EQ(c.value("ip_address", "?"), "");
  EXPECT_EQ(c.value("gateway", "?"), "");
  EXPECT_EQ(c["dns_servers"], Value::array());
  EXPECT_EQ(c.value("domain", "?"), "");
}

// A pid file naming a process that is no dhclient of this interface: the
// client reads "stopped" and the process survives every stop. The router
// starts without a clients file, so no sync pass starts a dhclient that
// would replace the pid file meanwhile.
TEST_P(DHCPLab, StalePidFileNeverKillsItsNewOwner) {
  Sandbox box("dhstale");
  ASSERT_TRUE(box.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}).Ok());
  lab::Daemon other(box, lab::DaemonOptions{.args = {"1000"}, .binary = "/usr/bin/sleep"});
  const std::string pid = std::to_string(other.Pid());
  {
    auto router = dhcplab::Start(GetParam(), box, "clients");
    ASSERT_TRUE(router->ready()) << router->Output();
    ASSERT_DONE(router->Call({"client-add", R"({"interface":"wan0","enabled":true})"}));
    ASSERT_DONE(router->Call({"client-release", "dhcp-wan0"}));
    ASSERT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));

    Value c = router->Call({"client-list"}).json[0];
    EXPECT_EQ(c.value("status", ""), "stopped");
    EXPECT_EQ(c.value("pid", -1), 0);
    EXPECT_DONE(router->Call({"client-release", "dhcp-wan0"}));
    EXPECT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));
    EXPECT_DONE(router->Call({"client-state", "dhcp-wan0", "0"}));
    EXPECT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));
    EXPECT_DONE(router->Call({"client-delete", "dhcp-wan0"}));
    EXPECT_TRUE(other.Running());
  }

  // The same where the stale pid file is there when the managers load a
  // stored, enabled client: each operation on managers built afresh, which
  // end before a sync pass would start dhclient (the tool alone can do
  // that).
  if (!daemon()) {
    ASSERT_TRUE(box.WriteFile("/etc/norvane-router/dhcp_clients.json",
                              R"({"clients":[{"id":"dhcp-wan0","interface":"wan0","enabled":true}]})"));
    ASSERT_TRUE(box.WriteFile("/run/dhclient.wan0.pid", pid + "\n"));
    Answer listed = dhcplab::Once(box, "clients", {"client-list"});
    ASSERT_DONE(listed);
    EXPECT_EQ(listed.json[0].value("status", ""), "stopped");
    EXPECT_EQ(listed.json[0].value("pid", -1), 0);
    EXPECT_DONE(dhcplab::Once(box, "clients", {"client-state", "dhcp-wan0", "0"}));
    EXPECT_DONE(dhcplab::Once(box, "clients", {"client-delete", "dhcp-wan0"}));
  }
  EXPECT_TRUE(other.Running());
  EXPECT_THAT(box.ReadFile("/proc/" + pid + "/cmdline").value_or(""), StartsWith("/usr/bin/sleep"));
}

// Faults, one table over one router: refusals answer in their route's style,
// leave every file as it was and restart nothing; a restart that fails is
// reported and undone; damaged settings files are kept aside; a renamed
// client takes its new name's id.
TEST_P(DHCPLab, Faults) {
  Sandbox box("dhfault");
  Sandbox lan("dhflan");
  ASSERT_TRUE(box.Link("lan0", lan, "eth0", "192.168.50.1/24", "").Ok());
  ASSERT_TRUE(box.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}).Ok());
  auto router = dhcplab::Start(GetParam(), box, "clients,servers,dns");
  ASSERT_TRUE(router->ready()) << router->Output();
  ASSERT_DONE(router->Call({"wizard", kWizard}));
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
    router->Restart();
    ASSERT_TRUE(router->ready()) << router->Output();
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
    std::vector<std::string> op;
    int status;           // the daemon's; a refusal is exit status 1 from the tool
    std::string answer;   // the daemon's, exact, or its beginning when it ends in '*'
    std::string message;  // a refusal's text begins so
    bool untouched;       // nothing stored, nothing restarted
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"a DHCP option dnsmasq rejects",
       [&] {
         ASSERT_DONE(router->Call({"network-save", R"({"id":"net-192.168.50.0_24","address":"192.168.50.0/24",)"
                                                   R"("gateway":"192.168.50.1","dns_servers":["192.168.50.1"],)"
                                                   R"("dhcp_options":["opt-ntp"]})"}));
       },
       {"option-save", R"({"id":"opt-ntp","name":"ntp-servers","code":42,"value":"x"})"},
       400,
       "dnsmasq configuration test failed: dnsmasq: bad IP address at line *",
       "dnsmasq configuration test failed: dnsmasq: bad IP address at line ",
       true,
       [&] {
         // Still served: the refused drop-in never reached dnsmasq.
         PeerRelease(lan, "eth0", "f0");
         EXPECT_EQ(PeerDhclient(lan, "eth0", "f1"), 0);
         EXPECT_THAT(PeerLease(lan, "f1"), HasSubstr("option routers 192.168.50.1;"));
       }},
      {"record named #",
       nullptr,
       {"dns-save-record", R"({"name":"#","type":"A","address":"10.6.6.6"})"},
       400,
       R"({"error":true,"message":"invalid DNS name \"#\"*)",
       "invalid DNS name \"#\"",
       true,
       nullptr},
      {"record name a/b",
       nullptr,
       {"dns-save-record", R"({"name":"a/b","type":"A","address":"10.6.6.6"})"},
       400,
       R"({"error":true,"message":"invalid DNS name \"a/b\"*)",
       "invalid DNS name \"a/b\"",
       true,
       nullptr},
      {"host name x,ignore",
       nullptr,
       {"lease-save", R"({"mac_address":"02:00:00:00:00:01","address":"192.168.50.60","hostname":"x,ignore"})"},
       400,
       "invalid hostname \"x,ignore\"*",
       "invalid hostname \"x,ignore\"",
       true,
       nullptr},
      {"server interfaces eth0,eth1",
       nullptr,
       {"server-save", R"({"interface":"eth0,eth1","address_pool":"10.0.0.10-10.0.0.20"})"},
       400,
       "invalid interface name \"eth0,eth1\"*",
       "invalid interface name \"eth0,eth1\"",
       true,
       nullptr},
      {"client interfaces eth0,eth1",
       nullptr,
       {"client-add", R"({"interface":"eth0,eth1"})"},
       400,
       "{\"error\":\"invalid interface name\"}\n",
       "invalid interface name",
       true,
       nullptr},
      {"pool end 10.0.0.20,static",
       nullptr,
       {"server-save", R"({"interface":"lan0","address_pool":"10.0.0.10-10.0.0.20,static"})"},
       400,
       "invalid address pool \"10.0.0.10-10.0.0.20,static\"*",
       "invalid address pool \"10.0.0.10-10.0.0.20,static\"",
       true,
       nullptr},
      {"a restart that fails",
       [&] { ASSERT_TRUE(box.SetSystemctlFault("dnsmasq", "restart", "Job for dnsmasq.service failed.")); },
       // A TXT record is a line of the drop-in: its change restarts dnsmasq.
       {"dns-save-record", R"({"name":"late.lab","type":"TXT","address":"late"})"},
       400,
       R"({"error":true,"message":"failed to restart dnsmasq: exit status 1*)",
       "failed to restart dnsmasq: exit status 1",
       false,
       [&] {
         // Nothing of the change stays: not the record, not the stored
         // settings, not the drop-in, which dnsmasq was restarted on again.
         EXPECT_THAT(box.SystemctlCalls(), ElementsAre("systemctl restart dnsmasq", "systemctl restart dnsmasq"));
         ASSERT_TRUE(box.ClearSystemctlFault("dnsmasq", "restart"));
         EXPECT_THAT(router->Call({"dns-records"}).body, Not(HasSubstr("late.lab")));
         EXPECT_THAT(dhcplab::Slurp(box, "/etc/norvane-router/dns/settings.json"), Not(HasSubstr("late.lab")));
         EXPECT_THAT(dhcplab::Slurp(box, "/etc/dnsmasq.d/quenzo_dns.conf"), Not(HasSubstr("late.lab")));
       }},
      {"damaged DHCP server settings",
       [&] {
         ASSERT_TRUE(box.WriteFile("/etc/norvane-router/dhcp_server.json", "{\"servers\": ["));
         restart();
       },
       {"network-save", R"({"id":"net-x","address":"10.50.0.0/24"})"},
       200,
       "{\"id\":\"net-x\",*",
       "",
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
       {"dns-save-record", R"({"name":"kept.lab","address":"10.6.6.7"})"},
       200,
       "*",
       "",
       false,
       [&] { kept_aside("/etc/norvane-router/dns/settings.json", "not json"); }},
      {"damaged DHCP client settings",
       [&] {
         ASSERT_TRUE(box.WriteFile("/etc/norvane-router/dhcp_clients.json", "{\"clients\": 7}"));
         restart();
       },
       {"client-add", R"({"interface":"wan0"})"},
       201,
       "{\"id\":\"dhcp-wan0\",*",
       "",
       false,
       [&] { kept_aside("/etc/norvane-router/dhcp_clients.json", "{\"clients\": 7}"); }},
      {"a renamed client",
       [&] {
         ASSERT_DONE(router->Rename("wan0", "wan9"));
         ASSERT_TRUE(box.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0q"}).Ok());
       },
       {"client-add", R"({"interface":"wan0"})"},
       201,
       "{\"id\":\"dhcp-wan0\",*",
       "",
       false,
       [&] {
         std::vector<std::string> ids;
         for (const auto& c : router->Call({"client-list"}).json) {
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
    Answer r = router->Call(c.op);
    if (c.status < 300) {
      EXPECT_DONE(r);
    } else {
      EXPECT_TRUE(r.refused) << r.raw;
      EXPECT_THAT(r.Message(), StartsWith(c.message));
    }
    if (r.http) {
      EXPECT_EQ(r.http->status, c.status) << r.raw;
      if (!c.answer.empty() && c.answer.back() == '*') {
        EXPECT_THAT(r.body, StartsWith(c.answer.substr(0, c.answer.size() - 1)));
      } else {
        EXPECT_EQ(r.body, c.answer);
      }
    }
    if (c.untouched) {
      EXPECT_EQ(snapshot(), files_before);
      EXPECT_THAT(box.SystemctlCalls(), IsEmpty());
    }
    if (c.after) {
      c.after();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Through, DHCPLab, lab::Targets(), lab::TargetName);
INSTANTIATE_TEST_SUITE_P(Through, DHCPClientLab, lab::Targets(), lab::TargetName);

}  // namespace
}  // namespace quenzo::dhcp
