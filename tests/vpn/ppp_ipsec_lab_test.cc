// IPsec and the PPP server side through the real daemon in lab sandboxes.
// This kernel has no ESP, no PPP and no L2TP (tests/lab/README.md): strongSwan
// carries ESP in userspace (kernel-libipsec, which the lab's strongswan unit
// loads), so the IPsec tests are real tunnels carrying real pings; pppd
// cannot open /dev/ppp, so the PPPoE, PPTP and L2TP tests go as far as the
// host programs get before pppd: PPPoE discovery, xl2tpd's control
// connection, pptpd's start, and the files each reads.
//
//   router (daemon)  wan0 192.0.2.1 ---- 192.0.2.2 eth0  peer
//                    lan0 198.51.100.1 -- 198.51.100.2 eth0  client
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/strings.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"
#include "vpn/ipsec_lab_support.h"

namespace quenzo::vpn {
namespace {

using lab::ApiClient;
using lab::Json;
using lab::kAdminPassword;
using lab::kApiPort;
using lab::WithAdmin;

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lab::Daemon;
using lab::Sandbox;
using Value = core::json::Value;

class PPPIPSecLab : public lab::LabTest {};

using lab_support::ConfigurePeerCharon;
using lab_support::kSiteB;
using lab_support::Named;

struct Net {
  Sandbox router{"router"};
  Sandbox peer{"peer"};
  Sandbox client{"client"};
  Net() {
    lab_support::JoinSites(router, peer);
    EXPECT_TRUE(router.Link("lan0", client, "eth0", "198.51.100.1/24", "198.51.100.2/24").Ok());
  }
};

// A site-to-site tunnel made over the API against a charon configured by
// hand, and a road-warrior client of the remote-access server.
TEST_F(PPPIPSecLab, IPsecSiteToSiteAndRemoteAccess) {
  Net net;
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);

  const std::string psk = "lab \"site\" key #1";
  auto saved = c.Post("/api/vpn/ipsec/tunnels", Value{{"name", "site b"},
                                                      {"local_addrs", "192.0.2.1"},
                                                      {"remote_addrs", "192.0.2.2"},
                                                      {"preshared_key", psk},
                                                      {"local_subnet", "10.1.0.0/24"},
                                                      {"remote_subnet", "10.2.0.0/24"},
                                                      {"esp_proposals", "aes256-sha256-modp2048"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_THAT(net.router.SystemctlCalls(), Contains("systemctl start strongswan"));

  ConfigurePeerCharon(net.peer);

  // The start answers at once; the listing shows the outcome.
  auto started = c.Do("POST", "/api/vpn/ipsec/tunnels/site%20b/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Json(started).value("status", ""), "CONNECTING");
  for (const Sandbox* box : {&net.router, &net.peer}) {
    EXPECT_TRUE(testutil::Eventually([&] {
      return box->Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output.find("INSTALLED") !=
             std::string::npos;
    })) << box->Name();
  }
  EXPECT_TRUE(testutil::Eventually([&] {
    return net.router.Exec({"ping", "-c", "1", "-W", "1", "-I", "10.1.0.1", "10.2.0.1"}).Ok();
  }));
  Value tunnel = Named(c.Get("/api/vpn/ipsec/tunnels"), "site b");
  EXPECT_EQ(tunnel.value("status", ""), "ESTABLISHED") << tunnel.dump();
  EXPECT_TRUE(tunnel.value("running", false));
  EXPECT_EQ(c.Get("/api/vpn/status").value("active_ipsec", -1), 1);

  // Terminated: both sides lose the SA and the listing says so.
  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/site%20b/stop").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] {
    return net.peer.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output.find("INSTALLED") ==
           std::string::npos;
  }));
  EXPECT_EQ(Named(c.Get("/api/vpn/ipsec/tunnels"), "site b").value("status", ""), "DISCONNECTED");
  EXPECT_EQ(c.Get("/api/vpn/status").value("active_ipsec", -1), 0);

  // Remote access: a client charon authenticates with the server's key and
  // is given an address of the pool.
  const std::string rw_key = "road warrior key 7";
  auto rw = c.Post("/api/vpn/servers/ipsec", Value{{"enabled", true},
                                                   {"pool_address", "10.10.30.0/24"},
                                                   {"preshared_key", rw_key},
                                                   {"local_subnet", "10.1.0.0/24"}});
  ASSERT_EQ(rw.status, 200) << rw.body;
  EXPECT_TRUE(c.Get("/api/vpn/servers/ipsec").value("running", false));
  ASSERT_TRUE(net.client.Exec({"systemctl", "start", "strongswan"}).Ok());
  ASSERT_TRUE(net.client.WriteFile("/etc/swanctl/conf.d/rw.conf",
                                   "connections {\n  home {\n    remote_addrs = 198.51.100.1\n    vips = 0.0.0.0\n"
                                   "    local {\n      auth = psk\n      id = laptop\n    }\n"
                                   "    remote {\n      auth = psk\n    }\n"
                                   "    children {\n      home {\n        remote_ts = 10.1.0.0/24\n"
                                   "        esp_proposals = aes256-sha256-modp2048\n      }\n    }\n  }\n}\n"
                                   "secrets {\n  ike-home {\n    secret = \"" +
                                       rw_key + "\"\n  }\n}\n",
                                   0600));
  ASSERT_TRUE(net.client.Exec({"swanctl", "--load-all"}).Ok());
  auto dialled = net.client.Exec({"swanctl", "--initiate", "--child", "home"});
  ASSERT_TRUE(dialled.Ok()) << dialled.Describe();
  const std::string client_sas = net.client.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output;
  EXPECT_THAT(client_sas, HasSubstr("[10.10.30.")) << "a virtual address of the pool: " << client_sas;
  EXPECT_GE(c.Get("/api/vpn/servers/ipsec").value("active_sessions", 0), 1);

  // The read role sees neither key.
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer = ApiClient::Login(net.router, "viewer", "viewer-pass");
  for (const char* path : {"/api/vpn/ipsec/tunnels", "/api/vpn/servers/ipsec"}) {
    const std::string body = viewer.Do("GET", path).body;
    EXPECT_THAT(body, Not(HasSubstr("site\\\""))) << path;
    EXPECT_THAT(body, Not(HasSubstr(rw_key))) << path;
  }
  EXPECT_THAT(daemon.Output(), Not(HasSubstr(rw_key)));
  const std::string rw_conf = net.router.ReadFile("/etc/swanctl/conf.d/rw-server.conf").value_or("");
  EXPECT_THAT(rw_conf, HasSubstr("secret = \"" + rw_key + "\""));
  EXPECT_THAT(
      net.router.Exec({"stat", "-c", "%a", "/etc/swanctl/conf.d/rw-server.conf", "/etc/swanctl/conf.d/tunnels.conf"})
          .output,
      "600\n600\n");
}

// A change charon refuses (a DH group it does not know) answers with
// swanctl's reason in a few lines and leaves ipsec.json, tunnels.conf and
// the running tunnel as they were; deleting the tunnel ends its SAs, so the
// protected networks no longer reach each other and the peer's charon shows
// no tunnel either.
TEST_F(PPPIPSecLab, IPsecRefusedLoadAndDelete) {
  Net net;
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  ConfigurePeerCharon(net.peer);
  ASSERT_EQ(c.Post("/api/vpn/ipsec/tunnels", kSiteB).status, 200);
  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/site%20b/start").status, 200);
  auto ping = [&] { return net.router.Exec({"ping", "-c", "1", "-W", "1", "-I", "10.1.0.1", "10.2.0.1"}).Ok(); };
  ASSERT_TRUE(testutil::Eventually(ping)) << c.Get("/api/vpn/ipsec/tunnels").dump();

  const std::string conf = net.router.ReadFile("/etc/swanctl/conf.d/tunnels.conf").value_or("");
  const std::string stored = net.router.ReadFile("/etc/norvane-router/vpn/ipsec.json").value_or("");
  Value bad = kSiteB;
  bad["name"] = "bad";
  bad["remote_addrs"] = "192.0.2.3";
  bad["esp_proposals"] = "aes256-sha256-modp999";
  auto refused = c.Post("/api/vpn/ipsec/tunnels", bad);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("loading connection 'bad' failed"));
  EXPECT_THAT(refused.body, Not(HasSubstr("plugin '")));
  EXPECT_LT(refused.body.size(), 600U) << refused.body;
  EXPECT_EQ(net.router.ReadFile("/etc/swanctl/conf.d/tunnels.conf").value_or(""), conf);
  EXPECT_EQ(net.router.ReadFile("/etc/norvane-router/vpn/ipsec.json").value_or(""), stored);
  EXPECT_EQ(c.Get("/api/vpn/ipsec/tunnels").size(), 1U);
  EXPECT_THAT(net.router.Exec({"swanctl", "--list-conns"}, {.merge_stderr = false}).output, Not(HasSubstr("bad:")));
  EXPECT_TRUE(ping()) << "the running tunnel still carries traffic";

  ASSERT_EQ(c.Do("DELETE", "/api/vpn/ipsec/tunnels/site%20b").status, 200);
  EXPECT_EQ(c.Get("/api/vpn/ipsec/tunnels").size(), 0U);
  EXPECT_THAT(net.router.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output, Not(HasSubstr("INSTALLED")));
  EXPECT_TRUE(testutil::Eventually([&] {
    return net.peer.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output.find("INSTALLED") ==
           std::string::npos;
  }));
  EXPECT_FALSE(ping()) << "a deleted tunnel carries no traffic";
  EXPECT_EQ(c.Get("/api/vpn/status").value("active_ipsec", -1), 0);
}

// A peer's xl2tpd as an L2TP client of the router (at 192.0.2.1 unless
// said otherwise), asked to place a call; null when it did not start.
std::unique_ptr<lab::Process> CallRouterFromPeer(const Sandbox& peer, const std::string& router = "192.0.2.1") {
  if (!peer.WriteFile("/etc/xl2tpd/peer.conf", "[global]\nport = 1701\n\n[lac router]\nlns = " + router + "\n") ||
      !peer.Exec({"mkdir", "-p", "/run/xl2tpd"}).Ok()) {
    return nullptr;
  }
  auto lac = std::make_unique<lab::Process>(lab::Process::Options{
      .argv = {lab::SandboxScript(), "exec", peer.Name(), "--", "xl2tpd", "-D", "-c", "/etc/xl2tpd/peer.conf", "-p",
               "/run/peer-xl2tpd.pid", "-C", "/run/xl2tpd/peer-control"}});
  if (!testutil::Eventually([&] { return peer.FileExists("/run/xl2tpd/peer-control"); }) ||
      !peer.Exec({"sh", "-c", "echo 'c router' > /run/xl2tpd/peer-control"}).Ok()) {
    ADD_FAILURE() << lac->Output();
    return nullptr;
  }
  return lac;
}

// The PPPoE, L2TP and PPTP servers up to pppd (which this kernel cannot
// run): discovery answers with the configured names and stops when the
// server is disabled; a peer's xl2tpd gets its control connection; pptpd
// runs over the files the daemon wrote. The PPPoE server is stopped through
// its pid file only: another pppoe-server of the host keeps running.
TEST_F(PPPIPSecLab, PPPoEL2TPAndPPTPServers) {
  Sandbox router("router");
  Sandbox peer("peer");
  ASSERT_TRUE(router.Link("wan0", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
  ASSERT_TRUE(router.Link("lan1", peer, "eth1").Ok());
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);

  // An unrelated pppoe-server of the host, with a pid file of its own.
  auto other = router.Exec({"pppoe-server", "-I", "lan1", "-S", "other", "-X", "/run/other-pppoe.pid"});
  ASSERT_TRUE(other.Ok()) << other.Describe();
  ASSERT_TRUE(testutil::Eventually([&] { return router.FileExists("/run/other-pppoe.pid"); }));
  const std::string other_pid = router.ReadFile("/run/other-pppoe.pid").value_or("");

  auto discover = [&](const char* dev) {
    return peer.Exec({"pppoe-discovery", "-I", dev, "-t", "1", "-a", "2"}, {.timeout = 20s});
  };
  auto on =
      c.Post("/api/vpn/servers/pppoe", Value{{"enabled", true}, {"interface", "wan0"}, {"service_name", "isp-lab"}});
  ASSERT_EQ(on.status, 200) << on.body;
  Value pppoe = c.Get("/api/vpn/servers/pppoe");
  EXPECT_TRUE(pppoe.value("running", false)) << pppoe.dump();
  auto found = discover("eth0");
  EXPECT_TRUE(found.Ok()) << found.Describe();
  EXPECT_THAT(found.output, HasSubstr("Access-Concentrator: sbx-" + router.Name()));
  EXPECT_THAT(found.output, HasSubstr("Service-Name: isp-lab"));
  EXPECT_THAT(router.ReadFile("/etc/ppp/pppoe-server-options").value_or(""),
              StartsWith("auth\nrequire-chap\nlogin\nlcp-echo-interval 10\n"));

  auto off = c.Post("/api/vpn/servers/pppoe", Value{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(c.Get("/api/vpn/servers/pppoe").value("running", true));
  EXPECT_FALSE(discover("eth0").Ok()) << "a disabled server answers no discovery";
  EXPECT_TRUE(router.FileExists("/proc/" + std::string(other_pid.substr(0, other_pid.find_first_of(" \n"))) + "/stat"))
      << "the other pppoe-server still runs";
  EXPECT_TRUE(discover("eth1").Ok()) << "and still answers";

  // L2TP: the files as the daemon writes them, and a peer's xl2tpd that
  // reaches the control connection (the call then ends at pppd).
  auto l2tp = c.Post("/api/vpn/servers/l2tp", Value{{"enabled", true}});
  ASSERT_EQ(l2tp.status, 200) << l2tp.body;
  EXPECT_EQ(router.ReadFile("/etc/xl2tpd/xl2tpd.conf").value_or(""),
            "[global]\nport = 1701\n\n[lns default]\nip range = 10.10.10.10-10.10.10.50\nlocal ip = 10.10.10.1\n"
            "require chap = yes\nrefuse pap = yes\nrequire authentication = yes\nname = l2tpd\n"
            "pppoptfile = /etc/ppp/options.xl2tpd.server\nlength bit = yes\n");
  EXPECT_EQ(router.ReadFile("/etc/ppp/options.xl2tpd.server").value_or(""),
            "require-mschap-v2\nms-dns 1.1.1.1\nms-dns 8.8.8.8\nauth\nmtu 1400\nmru 1400\nproxyarp\nnodefaultroute\n");
  EXPECT_TRUE(c.Get("/api/vpn/servers/l2tp").value("running", false));
  auto lac = CallRouterFromPeer(peer);
  ASSERT_TRUE(lac);
  EXPECT_TRUE(lac->WaitForOutput("Connection established to 192.0.2.1, 1701", 20s)) << lac->Output();

  // PPTP: pptpd restarted over the files the daemon wrote.
  auto pptp = c.Post("/api/vpn/servers/pptp", Value{{"enabled", true}, {"require_mppe", true}});
  ASSERT_EQ(pptp.status, 200) << pptp.body;
  EXPECT_THAT(router.SystemctlCalls(), Contains("systemctl restart pptpd"));
  EXPECT_TRUE(c.Get("/api/vpn/servers/pptp").value("running", false));
  EXPECT_EQ(router.ReadFile("/etc/pptpd.conf").value_or(""),
            "option /etc/ppp/pptpd-options\nlogwtmp\nlocalip 10.10.20.1\nremoteip 10.10.20.10-50\n");
  EXPECT_EQ(router.ReadFile("/etc/ppp/pptpd-options").value_or(""),
            "name pptpd\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\nrequire-mppe-128\n"
            "ms-dns 1.1.1.1\nms-dns 8.8.8.8\nproxyarp\nnodefaultroute\nlock\nnobsdcomp\nnovj\nnovjccomp\nnologfd\n");
  EXPECT_THAT(router.Exec({"ss", "-ltn"}).output, HasSubstr(":1723"));
  Value status = c.Get("/api/vpn/status");
  EXPECT_FALSE(status.value("pppoe_server_running", true));
  EXPECT_TRUE(status.value("pptp_server_running", false));
  EXPECT_TRUE(status.value("l2tp_server_running", false));

  // Accounts reach both secrets files, private to root.
  ASSERT_EQ(c.Post("/api/vpn/ppp/secrets", Value{{"name", "alice"}, {"password", "a \"quoted\" pass"}}).status, 200);
  for (const char* file : {"/etc/ppp/chap-secrets", "/etc/ppp/pap-secrets"}) {
    EXPECT_THAT(router.ReadFile(file).value_or(""), HasSubstr("\"alice\"\t*\t\"a \\\"quoted\\\" pass\"\t*\n"));
    EXPECT_EQ(router.Exec({"stat", "-c", "%a", file}).output, "600\n");
  }
}

// What pppd does once its link is up, which this kernel cannot (no
// /dev/ppp): make the link pppN and write /run/pppN.pid; it stays until
// signalled, as a session's pppd does. Bound over /usr/sbin/pppd inside a
// sandbox, so pppoe-server and xl2tpd start it with their own arguments.
constexpr const char* kPPPDStandIn =
    "#!/bin/sh\n"
    "n=0\n"
    "while ip link show ppp$n >/dev/null 2>&1; do n=$((n+1)); done\n"
    "ip tuntap add dev ppp$n mode tun && ip link set ppp$n up || exit 1\n"
    "printf '%s\\n' $$ > /run/ppp$n.pid\n"
    "trap 'ip link del ppp$n; rm -f /run/ppp$n.pid; exit 0' TERM HUP INT\n"
    "while :; do sleep 1; done\n";

void StandInForPPPD(const Sandbox& box) {
  ASSERT_TRUE(box.WriteFile("/run/lab-pppd", kPPPDStandIn, 0755));
  auto bound = box.Exec({"mount", "--bind", "/run/lab-pppd", "/usr/sbin/pppd"});
  ASSERT_TRUE(bound.Ok()) << bound.Describe();
}

// Each server counts the sessions it made, and the total counts each once:
// a real PPPoE session from a peer's pppoe and a real L2TP call from a
// peer's xl2tpd, each ending in the pppd its server starts (the stand-in
// above, since this kernel has no PPP).
TEST_F(PPPIPSecLab, EachServerCountsItsOwnSessions) {
  Sandbox router("router");
  Sandbox peer("peer");
  ASSERT_TRUE(router.Link("wan0", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
  ASSERT_TRUE(router.Link("lan1", peer, "eth1").Ok());
  StandInForPPPD(router);
  StandInForPPPD(peer);
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);
  ASSERT_EQ(
      c.Post("/api/vpn/servers/pppoe", Value{{"enabled", true}, {"interface", "lan1"}, {"service_name", "isp"}}).status,
      200);
  ASSERT_EQ(c.Post("/api/vpn/servers/l2tp", Value{{"enabled", true}}).status, 200);
  auto counts = [&] {
    return std::vector<int>{c.Get("/api/vpn/servers/pppoe").value("active_sessions", -1),
                            c.Get("/api/vpn/servers/l2tp").value("active_sessions", -1),
                            c.Get("/api/vpn/servers/pptp").value("active_sessions", -1),
                            c.Get("/api/vpn/status").value("total_active_tunnels", -1)};
  };
  auto reach = [&](const std::vector<int>& want) { return testutil::Eventually([&] { return counts() == want; }); };
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));

  // PPPoE: the peer's pppoe runs discovery and holds the session open.
  lab::Process pppoe(
      {.argv = {lab::SandboxScript(), "exec", peer.Name(), "--", "sh", "-c", "sleep 600 | pppoe -I eth1 -S isp"}});
  EXPECT_TRUE(reach({1, 0, 0, 1})) << ::testing::PrintToString(counts()) << pppoe.Output();

  // L2TP: the peer's xl2tpd places a call; the router's xl2tpd starts pppd.
  auto lac = CallRouterFromPeer(peer);
  ASSERT_TRUE(lac);
  EXPECT_TRUE(reach({1, 1, 0, 2})) << ::testing::PrintToString(counts()) << lac->Output();
  EXPECT_THAT(router.Exec({"ip", "-br", "link"}).output, HasSubstr("ppp1"));
}

// A change of one L2TP client reaches the running xl2tpd through its control
// pipe for that client alone: xl2tpd keeps running and the calls it carries
// stay up, the L2TP server's session of one peer and another client's call
// out to another (pppd cannot run on this kernel: the stand-in bound over it
// holds each call's link as pppd would). Only a save that finds no xl2tpd
// reading its pipe restarts it, and its answer says so.
TEST_F(PPPIPSecLab, AnL2TPClientsChangeLeavesXl2tpdAndItsCallsAlone) {
  Net net;
  StandInForPPPD(net.router);
  StandInForPPPD(net.peer);
  StandInForPPPD(net.client);
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);

  // The server's session: the client sandbox's xl2tpd calls the router.
  ASSERT_EQ(c.Post("/api/vpn/servers/l2tp", Value{{"enabled", true}}).status, 200);
  auto caller = CallRouterFromPeer(net.client, "198.51.100.1");
  ASSERT_TRUE(caller);
  ASSERT_TRUE(caller->WaitForOutput("Call established with 198.51.100.1", 20s)) << caller->Output();
  // A call out: the router's client hq to the peer's LNS.
  ASSERT_TRUE(net.peer.WriteFile("/etc/xl2tpd/lns.conf",
                                 "[global]\nport = 1701\n\n[lns default]\nip range = 10.9.0.10-10.9.0.20\n"
                                 "local ip = 10.9.0.1\n"));
  ASSERT_TRUE(net.peer.Exec({"mkdir", "-p", "/run/xl2tpd"}).Ok());
  lab::Process lns({.argv = {lab::SandboxScript(), "exec", net.peer.Name(), "--", "xl2tpd", "-D", "-c",
                             "/etc/xl2tpd/lns.conf", "-p", "/run/lns.pid", "-C", "/run/xl2tpd/lns-control"}});
  ASSERT_TRUE(testutil::Eventually([&] { return net.peer.FileExists("/run/xl2tpd/lns-control"); })) << lns.Output();
  auto hq = c.Post("/api/vpn/l2tp/clients", Value{{"name", "hq"}, {"connect_to", "192.0.2.2"}, {"username", "u"}});
  ASSERT_EQ(hq.status, 200) << hq.body;
  EXPECT_FALSE(Json(hq).contains("restarted")) << hq.body;
  ASSERT_TRUE(lns.WaitForOutput("Call established with 192.0.2.1", 20s)) << lns.Output();

  // What runs: xl2tpd and the pppd of each call (the stand-in's pid files).
  auto running = [&] {
    return net.router
        .Exec({"sh", "-c", "cat /run/xl2tpd.pid; for f in /run/ppp[0-9]*.pid; do echo \"$f $(cat $f)\"; done"})
        .output;
  };
  // The call out's pppd on the router comes up after the LNS has the call.
  ASSERT_TRUE(testutil::Eventually([&] { return running().find("/run/ppp1.pid") != std::string::npos; }))
      << "two calls: " << running();
  const std::string before = running();
  auto alive = [&](const std::string& listing) {
    std::istringstream lines(listing);
    std::string first;
    std::getline(lines, first);
    bool all = net.router.FileExists("/proc/" + first + "/stat");
    for (std::string file, pid; lines >> file >> pid;) {
      all = all && net.router.FileExists("/proc/" + pid + "/stat");
    }
    return all;
  };
  ASSERT_TRUE(alive(before)) << before;
  net.router.ClearSystemctlCalls();

  // Another client: added, dialled (xl2tpd knows it without a restart),
  // changed, deleted.
  struct Step {
    const char* what;
    std::string method, path;
    Value body;
  } steps[] = {
      {"added", "POST", "/api/vpn/l2tp/clients",
       Value{{"name", "dc"}, {"connect_to", "203.0.113.9"}, {"disabled", true}}},
      {"dialled", "POST", "/api/vpn/l2tp/clients/dc/connect", Value()},
      {"changed", "POST", "/api/vpn/l2tp/clients",
       Value{{"name", "dc"}, {"connect_to", "203.0.113.10"}, {"disabled", true}}},
      {"deleted", "DELETE", "/api/vpn/l2tp/clients/dc", Value()},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = s.body.is_null() ? c.Do(s.method, s.path) : c.Post(s.path, s.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(Json(r).contains("restarted")) << r.body;
    EXPECT_EQ(running(), before) << "xl2tpd and both calls' pppd run on";
  }
  EXPECT_TRUE(alive(before)) << running();
  EXPECT_THAT(net.router.SystemctlCalls(), Not(Contains(HasSubstr("xl2tpd"))));
  EXPECT_THAT(lns.Output(), Not(HasSubstr("closed to"))) << "hq's call out stays";
  EXPECT_THAT(caller->Output(), Not(HasSubstr("closed to"))) << "the server's session stays";
  EXPECT_EQ(c.Get("/api/vpn/servers/l2tp").value("active_sessions", -1), 1);
  const std::string conf = net.router.ReadFile("/etc/xl2tpd/xl2tpd.conf").value_or("");
  EXPECT_THAT(conf, HasSubstr("[lns default]\n"));
  EXPECT_THAT(conf, HasSubstr("[lac hq]\n"));
  EXPECT_THAT(conf, Not(HasSubstr("[lac dc]")));

  // No xl2tpd reads its pipe: the save starts it, and says so.
  ASSERT_TRUE(net.router.Exec({"systemctl", "stop", "xl2tpd"}).Ok());
  auto restarted =
      c.Post("/api/vpn/l2tp/clients", Value{{"name", "dc"}, {"connect_to", "203.0.113.9"}, {"disabled", true}});
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(Json(restarted).value("restarted", ""), "xl2tpd") << restarted.body;
  EXPECT_TRUE(net.router.FileExists("/run/xl2tpd/l2tp-control"));
  EXPECT_TRUE(c.Get("/api/vpn/servers/l2tp").value("running", false));
}

// How many times text occurs in out.
std::size_t Occurrences(const std::string& out, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

// The peer's xl2tpd as the LNS that the router's L2TP clients call
// (192.0.2.2); it logs each control connection it takes from a new SCCRQ.
std::unique_ptr<lab::Process> StartPeerLNS(const Sandbox& peer) {
  if (!peer.WriteFile("/etc/xl2tpd/lns.conf",
                      "[global]\nport = 1701\n\n[lns default]\nip range = 10.9.0.10-10.9.0.20\n"
                      "local ip = 10.9.0.1\n") ||
      !peer.Exec({"mkdir", "-p", "/run/xl2tpd"}).Ok()) {
    return nullptr;
  }
  auto lns = std::make_unique<lab::Process>(
      lab::Process::Options{.argv = {lab::SandboxScript(), "exec", peer.Name(), "--", "xl2tpd", "-D", "-c",
                                     "/etc/xl2tpd/lns.conf", "-p", "/run/lns.pid", "-C", "/run/xl2tpd/lns-control"}});
  if (!testutil::Eventually([&] { return peer.FileExists("/run/xl2tpd/lns-control"); })) {
    ADD_FAILURE() << lns->Output();
    return nullptr;
  }
  return lns;
}

constexpr std::string_view kCallIn = "Connection established to 192.0.2.1";

// A save of each PPP server and of an L2TP client that changes nothing
// leaves the host programs as they run: the PPPoE server's pppoe-server,
// pptpd and xl2tpd keep their pids, nothing is restarted or stopped, and the
// calls go on: the router's client call out to the peer's LNS and a call in
// from the client sandbox to the L2TP server. (pppd cannot run on this
// kernel: the stand-in holds each call's link as pppd would, so the calls
// are tested up to xl2tpd's control connections and sessions.)
TEST_F(PPPIPSecLab, AnUnchangedSaveKeepsEachProgramAndItsCalls) {
  Net net;
  StandInForPPPD(net.router);
  StandInForPPPD(net.peer);
  StandInForPPPD(net.client);
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);

  const Value pppoe{{"enabled", true}, {"interface", "lan0"}, {"service_name", "isp"}};
  const Value hq{{"name", "hq"}, {"connect_to", "192.0.2.2"}, {"username", "u"}, {"password", "p"}};
  ASSERT_EQ(c.Post("/api/vpn/servers/pppoe", pppoe).status, 200);
  ASSERT_EQ(c.Post("/api/vpn/servers/pptp", Value{{"enabled", true}}).status, 200);
  ASSERT_EQ(c.Post("/api/vpn/servers/l2tp", Value{{"enabled", true}}).status, 200);
  auto lns = StartPeerLNS(net.peer);
  ASSERT_TRUE(lns);
  ASSERT_EQ(c.Post("/api/vpn/l2tp/clients", hq).status, 200);
  ASSERT_TRUE(lns->WaitForOutput(kCallIn, 20s)) << lns->Output();
  auto caller = CallRouterFromPeer(net.client, "198.51.100.1");
  ASSERT_TRUE(caller);
  ASSERT_TRUE(caller->WaitForOutput("Call established with 198.51.100.1", 20s)) << caller->Output();

  auto pids = [&] {
    std::string all;
    for (const char* f : {"/run/norvane-pppoe-server.pid", "/run/pptpd.pid", "/run/xl2tpd.pid"}) {
      all += std::string(f) + "=" + net.router.ReadFile(f).value_or("<none>");
    }
    return all;
  };
  ASSERT_EQ(Occurrences(pids(), "<none>"), 0U) << pids();
  struct Row {
    const char* what;
    std::string path;
    Value body;
  } rows[] = {
      {"L2TP server", "/api/vpn/servers/l2tp", Value{{"enabled", true}}},
      {"L2TP client", "/api/vpn/l2tp/clients", hq},
      {"PPPoE server", "/api/vpn/servers/pppoe", Value{{"enabled", true}}},
      {"PPTP server", "/api/vpn/servers/pptp", Value{{"enabled", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = pids();
    const std::size_t calls_out = Occurrences(lns->Output(), kCallIn);
    const std::size_t ended_out = Occurrences(lns->Output(), "closed to");
    const std::size_t ended_in = Occurrences(caller->Output(), "closed to");
    net.router.ClearSystemctlCalls();
    auto saved = c.Post(row.path, row.body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_FALSE(Json(saved).contains("restarted")) << saved.body;
    EXPECT_EQ(pids(), before);
    for (const std::string& call : net.router.SystemctlCalls()) {
      EXPECT_THAT(call, StartsWith("systemctl is-active")) << "nothing is restarted or stopped";
    }
    EXPECT_EQ(Occurrences(lns->Output(), kCallIn), calls_out) << "no new call out: " << lns->Output();
    EXPECT_EQ(Occurrences(lns->Output(), "closed to"), ended_out) << "the call out stays";
    EXPECT_EQ(Occurrences(caller->Output(), "closed to"), ended_in) << "the call in stays";
  }
  EXPECT_TRUE(c.Get("/api/vpn/servers/pppoe").value("running", false));
  EXPECT_TRUE(c.Get("/api/vpn/servers/pptp").value("running", false));
  EXPECT_EQ(c.Get("/api/vpn/servers/l2tp").value("active_sessions", -1), 1);
}

// An L2TP server change that xl2tpd must restart for ends the calls it
// carries: the router's enabled clients are dialled again at once (the
// peer's LNS takes a new SCCRQ for each), a disabled one is not, and the
// answer says xl2tpd was restarted. A disabled server is reported stopped
// while xl2tpd runs on for the clients. (Tested up to xl2tpd's control
// connection: this kernel has no PPP.)
TEST_F(PPPIPSecLab, AnL2TPServerRestartDialsTheClientsAgain) {
  Net net;
  StandInForPPPD(net.router);
  StandInForPPPD(net.peer);
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);

  ASSERT_EQ(c.Post("/api/vpn/servers/l2tp", Value{{"enabled", true}}).status, 200);
  auto lns = StartPeerLNS(net.peer);
  ASSERT_TRUE(lns);
  ASSERT_EQ(c.Post("/api/vpn/l2tp/clients", Value{{"name", "hq"}, {"connect_to", "192.0.2.2"}}).status, 200);
  ASSERT_EQ(
      c.Post("/api/vpn/l2tp/clients", Value{{"name", "dc"}, {"connect_to", "192.0.2.2"}, {"disabled", true}}).status,
      200);
  ASSERT_TRUE(lns->WaitForOutput(kCallIn, 20s)) << lns->Output();

  struct Step {
    const char* what;
    Value body;
    bool running;  // the server's own state afterwards
  } steps[] = {
      {"another pool", Value{{"enabled", true}, {"default_profile", "default-encryption"}}, true},
      {"disabled", Value{{"enabled", false}}, false},
  };
  std::size_t calls = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string pid = net.router.ReadFile("/run/xl2tpd.pid").value_or("");
    auto changed = c.Post("/api/vpn/servers/l2tp", s.body);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(Json(changed).value("restarted", ""), "xl2tpd") << changed.body;
    EXPECT_NE(net.router.ReadFile("/run/xl2tpd.pid").value_or(""), pid) << "xl2tpd was restarted";
    ++calls;
    EXPECT_TRUE(testutil::Eventually([&] { return Occurrences(lns->Output(), kCallIn) >= calls; }))
        << "hq is dialled again: " << lns->Output();
    Value server = c.Get("/api/vpn/servers/l2tp");
    EXPECT_EQ(server.value("running", !s.running), s.running) << server.dump();
    EXPECT_EQ(c.Get("/api/vpn/status").value("l2tp_server_running", !s.running), s.running);
  }
  EXPECT_EQ(Occurrences(lns->Output(), kCallIn), calls) << "dc, disabled, is never dialled: " << lns->Output();
  const std::string xl2tpd_pid(core::TrimSpace(net.router.ReadFile("/run/xl2tpd.pid").value_or("0")));
  EXPECT_TRUE(net.router.FileExists("/proc/" + xl2tpd_pid + "/stat")) << "xl2tpd runs on for the clients";
}

// Values that would change what a secrets file, a daemon's options,
// xl2tpd.conf or swanctl's files mean are refused naming their field, and
// every one of those files keeps its bytes.
TEST_F(PPPIPSecLab, InjectionAttemptsChangeNoFile) {
  Sandbox router("router");
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);
  ASSERT_EQ(c.Post("/api/vpn/ppp/secrets", Value{{"name", "alice"}, {"password", "p"}}).status, 200);
  ASSERT_EQ(c.Post("/api/vpn/servers/l2tp", Value{{"enabled", true}}).status, 200);
  ASSERT_EQ(
      c.Post("/api/vpn/ipsec/tunnels", Value{{"name", "t"}, {"remote_addrs", "192.0.2.2"}, {"preshared_key", "k"}})
          .status,
      200);
  const std::vector<std::string> files = {"/etc/ppp/chap-secrets",
                                          "/etc/ppp/pap-secrets",
                                          "/etc/xl2tpd/xl2tpd.conf",
                                          "/etc/ppp/options.xl2tpd.server",
                                          "/etc/swanctl/conf.d/tunnels.conf",
                                          "/etc/norvane-router/vpn/ppp_secrets.json",
                                          "/etc/norvane-router/vpn/ppp_profiles.json",
                                          "/etc/norvane-router/vpn/ipsec.json"};
  auto snapshot = [&] {
    std::string all;
    for (const std::string& f : files) {
      all += f + ":" + router.ReadFile(f).value_or("<none>") + "\n";
    }
    return all;
  };
  const std::string before = snapshot();
  const std::string line = "\n\"root\" * \"x\" *";
  struct Attempt {
    std::string path;
    Value body;
    std::string field;
  } attempts[] = {
      {"/api/vpn/ppp/secrets", {{"name", "bob" + line}, {"password", "p"}}, "name:"},
      {"/api/vpn/ppp/secrets", {{"name", "bob"}, {"password", "p" + line}}, "password:"},
      {"/api/vpn/ppp/secrets", {{"name", "bob"}, {"password", "p"}, {"service", "* \"x"}}, "service:"},
      {"/api/vpn/ppp/secrets",
       {{"name", "bob"}, {"password", "p"}, {"remote_address", "10.0.0.1 #"}},
       "remote_address:"},
      {"/api/vpn/ppp/profiles", {{"name", "p"}, {"dns_servers", "1.1.1.1\nnoauth"}}, "dns_servers:"},
      {"/api/vpn/ppp/profiles", {{"name", "p"}, {"remote_address", "10.0.0.2 ]"}}, "remote_address:"},
      {"/api/vpn/ppp/profiles", {{"name", "../p"}}, "name:"},
      {"/api/vpn/servers/pppoe", {{"enabled", true}, {"interface", "wan0\n"}}, "interface:"},
      {"/api/vpn/servers/l2tp", {{"enabled", true}, {"default_profile", "x]\n[lns evil"}}, "default_profile:"},
      {"/api/vpn/servers/ipsec", {{"enabled", true}, {"preshared_key", "k\n}"}}, "preshared_key:"},
      {"/api/vpn/servers/ipsec",
       {{"enabled", true}, {"preshared_key", "k"}, {"local_subnet", "0.0.0.0/0 }"}},
       "local_subnet:"},
      {"/api/vpn/ipsec/tunnels", {{"name", "t"}, {"remote_addrs", "192.0.2.2 }"}}, "remote_addrs:"},
      {"/api/vpn/ipsec/tunnels", {{"name", "t"}, {"remote_id", "@x # y"}}, "remote_id:"},
      {"/api/vpn/ipsec/tunnels", {{"name", "t"}, {"esp_proposals", "aes\nstart_action = start"}}, "esp_proposals:"},
      {"/api/vpn/ipsec/tunnels", {{"name", "t"}, {"preshared_key", "k\n}"}}, "preshared_key:"},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.path + " " + a.body.dump());
    auto r = c.Post(a.path, a.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(lab::NamesField(Json(r).value("message", ""), a.field.substr(0, a.field.size() - 1))) << r.body;
  }
  EXPECT_EQ(snapshot(), before);
}

// The PPP dial-out clients up to what this kernel lets pppd do: it stops at
// start ("Couldn't open the /dev/ppp device", and the PPPoE plugin finds no
// PPPoE in the kernel) before it sends anything, so the PPPoE discovery stage
// (PADI/PADO/PADR/PADS) is run with the values of the client's peers file by
// the user-space pppoe program against a pppoe-server,
// the L2TP client's xl2tpd gets its control connection to a peer's LNS, and
// the files, secrets lines, dial failures and renames are checked as the
// daemon makes them.
TEST_F(PPPIPSecLab, PPPClients) {
  Sandbox router("router");
  Sandbox peer("peer");
  ASSERT_TRUE(router.Link("eth1", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
  ASSERT_TRUE(peer.Exec({"pppoe-server", "-I", "eth0", "-C", "lab-ac", "-S", "isp-lab", "-X", "/run/ac.pid"}).Ok());
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);

  // PPPoE: the peers file and the secrets lines as written.
  auto saved = c.Post("/api/vpn/pppoe/clients", Value{{"name", "isp"},
                                                      {"interface", "eth1"},
                                                      {"username", "dial\"user"},
                                                      {"password", "dial pass"},
                                                      {"service_name", "isp-lab"},
                                                      {"default_route", true},
                                                      {"disabled", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(router.ReadFile("/etc/ppp/peers/isp").value_or(""),
            "# PPPoE Client: isp\nplugin rp-pppoe.so eth1\nuser \"dial\\\"user\"\nnoauth\nhide-password\n"
            "defaultroute\nreplacedefaultroute\nmtu 1492\nmru 1492\nusepeerdns\nnoipdefault\nipparam \"isp\"\n"
            "rp_pppoe_service \"isp-lab\"\nlinkname isp\n");
  EXPECT_EQ(router.Exec({"stat", "-c", "%a", "/etc/ppp/peers/isp"}).output, "600\n");
  for (const char* f : {"/etc/ppp/chap-secrets", "/etc/ppp/pap-secrets"}) {
    EXPECT_THAT(router.ReadFile(f).value_or(""), HasSubstr("\"dial\\\"user\" * \"dial pass\" *\n")) << f;
  }
  // The discovery stage with the interface and service the peers file names:
  // pppd cannot get that far here, so the user-space pppoe program runs it
  // (PADI, PADO, PADR, PADS) against the access concentrator and ends the
  // session it is given at once (PADT: its input is empty).
  const std::string peers = router.ReadFile("/etc/ppp/peers/isp").value_or("");
  auto option = [&](const std::string& prefix) {
    std::istringstream lines(peers);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) {
        return line.substr(prefix.size());
      }
    }
    return std::string();
  };
  const std::string link = option("plugin rp-pppoe.so ");
  std::string service = option("rp_pppoe_service ");
  ASSERT_GE(service.size(), 2U) << peers;
  service = service.substr(1, service.size() - 2);
  ASSERT_EQ(link, "eth1") << peers;
  auto discovery = router.Exec(
      {"sh", "-c", "timeout 15 pppoe -I \"$1\" -S \"$2\" -D /run/pppoe.dbg -T 5 </dev/null; cat /run/pppoe.dbg", "sh",
       link, service},
      {.timeout = 20s});
  EXPECT_THAT(discovery.output, ::testing::ContainsRegex("RCVD PPPoE Discovery \\(8863\\) PADO"));
  EXPECT_THAT(discovery.output, HasSubstr("lab-ac")) << "the PADO names the access concentrator";
  EXPECT_THAT(discovery.output, ::testing::ContainsRegex("RCVD PPPoE Discovery \\(8863\\) PADS sess-id [1-9]"))
      << discovery.output;
  // Dialling: pon starts pppd, which stops at start on this kernel.
  auto dial = c.Do("POST", "/api/vpn/pppoe/clients/isp/connect");
  EXPECT_EQ(dial.status, 500);
  EXPECT_THAT(Json(dial).value("message", ""), StartsWith("failed to dial pppoe isp: "));
  EXPECT_THAT(Json(dial).value("message", ""), HasSubstr("/dev/ppp"));
  Value listed = Named(c.Get("/api/vpn/pppoe/clients"), "isp");
  EXPECT_FALSE(listed.value("running", true));
  EXPECT_EQ(c.Post("/api/vpn/pppoe/clients/isp/state", Value{{"enabled", true}}).status, 200);
  EXPECT_FALSE(Named(c.Get("/api/vpn/pppoe/clients"), "isp").value("disabled", true));

  // A client line survives a change of the server's accounts, and the other way round.
  ASSERT_EQ(c.Post("/api/vpn/ppp/secrets", Value{{"name", "alice"}, {"password", "a"}}).status, 200);
  EXPECT_THAT(router.ReadFile("/etc/ppp/chap-secrets").value_or(""), HasSubstr("\"dial\\\"user\" * \"dial pass\" *\n"));
  ASSERT_EQ(
      c.Post("/api/vpn/pppoe/clients",
             Value{{"name", "isp2"}, {"interface", "eth1"}, {"username", "b"}, {"password", "b"}, {"disabled", true}})
          .status,
      200);
  EXPECT_THAT(router.ReadFile("/etc/ppp/chap-secrets").value_or(""), HasSubstr("\"alice\"\t*\t\"a\"\t*\n"));
  // A state change must say which state: one without a body is refused;
  // "disabled" reads as the inverse of "enabled". A delete removes the
  // client, its peers file and its secrets lines.
  auto unsaid = c.Do("POST", "/api/vpn/pppoe/clients/isp2/state");
  EXPECT_EQ(unsaid.status, 400) << unsaid.body;
  EXPECT_THAT(Json(unsaid).value("message", ""), HasSubstr("\"enabled\""));
  auto off = c.Do("POST", "/api/vpn/pppoe/clients/isp2/state", R"({"disabled":true})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(Json(off).value("enabled", true));
  EXPECT_TRUE(Named(c.Get("/api/vpn/pppoe/clients"), "isp2").value("disabled", false));
  EXPECT_THAT(router.ReadFile("/etc/ppp/pap-secrets").value_or(""), HasSubstr("\"b\" * \"b\" *\n"));
  auto gone = c.Do("DELETE", "/api/vpn/pppoe/clients/isp2");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(Named(c.Get("/api/vpn/pppoe/clients"), "isp2").is_null());
  EXPECT_FALSE(router.FileExists("/etc/ppp/peers/isp2"));
  for (const char* f : {"/etc/ppp/chap-secrets", "/etc/ppp/pap-secrets"}) {
    EXPECT_THAT(router.ReadFile(f).value_or(""), Not(HasSubstr("\"b\" * \"b\" *\n"))) << f;
    EXPECT_THAT(router.ReadFile(f).value_or(""), HasSubstr("\"dial\\\"user\" * \"dial pass\" *\n")) << f;
  }

  // PPTP: its peers file and CHAP line; dialling stops at pppd.
  ASSERT_EQ(c.Post("/api/vpn/pptp/clients", Value{{"name", "office"},
                                                  {"connect_to", "192.0.2.2"},
                                                  {"username", "bob"},
                                                  {"password", "b0b"},
                                                  {"disabled", true}})
                .status,
            200);
  EXPECT_EQ(router.ReadFile("/etc/ppp/peers/office").value_or(""),
            "# PPTP Client: office (Profile: default-encryption)\npty \"pptp 192.0.2.2 --nolaunchpppd\"\n"
            "name \"bob\"\nremotename PPTP\nrequire-mppe-128\nms-dns 1.1.1.1\nms-dns 8.8.8.8\n10.10.20.1:10.10.20.10\n"
            "file /etc/ppp/options.pptp\nipparam \"office\"\nlinkname office\n");
  EXPECT_THAT(router.ReadFile("/etc/ppp/chap-secrets").value_or(""), HasSubstr("\"bob\" PPTP \"b0b\" *\n"));
  EXPECT_THAT(router.ReadFile("/etc/ppp/pap-secrets").value_or(""), Not(HasSubstr("bob")));
  // What the peers file names comes with the host's programs (the pptp
  // package: its options file and its pptp program), so pppd gets as far as
  // this kernel lets it: /dev/ppp.
  EXPECT_TRUE(router.FileExists("/etc/ppp/options.pptp")) << "scripts/deps.sh installs pptp-linux";
  EXPECT_TRUE(router.Exec({"sh", "-c", "command -v pptp"}).Ok());
  auto pptp = c.Do("POST", "/api/vpn/pptp/clients/office/connect");
  EXPECT_EQ(pptp.status, 500);
  EXPECT_THAT(Json(pptp).value("message", ""), StartsWith("failed to start PPTP office: "));
  EXPECT_THAT(Json(pptp).value("message", ""), HasSubstr("/dev/ppp"));
  EXPECT_THAT(Json(pptp).value("message", ""), Not(HasSubstr("options file")));

  // A profile that uses encryption: the options pppd reads pass pppd's own
  // check of its options (exit status 2 is its refusal of one, such as
  // "unrecognized option 'mppe-128'"; on this kernel it then stops for want
  // of /dev/ppp, exit status 4).
  ASSERT_EQ(c.Post("/api/vpn/ppp/profiles", Value{{"name", "enc-yes"}, {"use_encryption", "yes"}}).status, 200);
  for (const char* kind : {"pptp", "l2tp"}) {
    auto made = c.Post(std::string("/api/vpn/") + kind + "/clients", Value{{"name", std::string("enc") + kind},
                                                                           {"connect_to", "192.0.2.2"},
                                                                           {"username", "e"},
                                                                           {"password", "e"},
                                                                           {"profile", "enc-yes"},
                                                                           {"disabled", true}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto pppd_takes = [&](const char* file) {
    auto checked = router.Exec({"pppd", "file", file, "pty", "true", "dryrun"});
    EXPECT_NE(checked.exit, 2) << file << ": " << checked.Describe();
    EXPECT_THAT(checked.output, Not(HasSubstr("unrecognized option"))) << file;
  };
  for (const char* file : {"/etc/ppp/peers/encpptp", "/etc/ppp/options.l2tpd.encl2tp"}) {
    EXPECT_THAT(router.ReadFile(file).value_or(""), HasSubstr("require-mppe-128\n")) << file;
    pppd_takes(file);
  }
  // The profile changes: both clients' files carry its new lines at once,
  // without a save of either client, and pppd still takes them.
  ASSERT_EQ(c.Post("/api/vpn/ppp/profiles",
                   Value{{"name", "enc-yes"}, {"use_encryption", "no"}, {"dns_servers", "9.9.9.9, 149.112.112.112"}})
                .status,
            200);
  for (const char* file : {"/etc/ppp/peers/encpptp", "/etc/ppp/options.l2tpd.encl2tp"}) {
    const std::string text = router.ReadFile(file).value_or("");
    EXPECT_THAT(text, HasSubstr("\nnomppe\nms-dns 9.9.9.9\nms-dns 149.112.112.112\n")) << file;
    EXPECT_THAT(text, Not(HasSubstr("require-mppe-128"))) << file;
    pppd_takes(file);
  }
  // Names that name no client are refused before pppd or xl2tpd is asked.
  for (const char* path : {"/api/vpn/l2tp/clients/missing/connect", "/api/vpn/pptp/clients/missing/connect",
                           "/api/vpn/pppoe/clients/missing/connect", "/api/vpn/ipsec/tunnels/missing/start",
                           "/api/vpn/wireguard/interfaces/missing/start"}) {
    EXPECT_EQ(c.Do("POST", path).status, 404) << path;
  }

  // L2TP: the client's xl2tpd reaches the peer's LNS (the call then ends at
  // pppd on both sides).
  ASSERT_TRUE(peer.WriteFile("/etc/xl2tpd/lns.conf",
                             "[global]\nport = 1701\n\n[lns default]\nip range = 10.9.0.10-10.9.0.20\n"
                             "local ip = 10.9.0.1\n"));
  ASSERT_TRUE(peer.Exec({"mkdir", "-p", "/run/xl2tpd"}).Ok());
  lab::Process lns({.argv = {lab::SandboxScript(), "exec", peer.Name(), "--", "xl2tpd", "-D", "-c",
                             "/etc/xl2tpd/lns.conf", "-p", "/run/lns.pid", "-C", "/run/xl2tpd/lns-control"}});
  ASSERT_TRUE(testutil::Eventually([&] { return peer.FileExists("/run/xl2tpd/lns-control"); })) << lns.Output();
  auto l2tp = c.Post(
      "/api/vpn/l2tp/clients",
      Value{{"name", "hq"}, {"connect_to", "192.0.2.2"}, {"username", "u"}, {"password", "p w"}, {"disabled", true}});
  ASSERT_EQ(l2tp.status, 200) << l2tp.body;
  EXPECT_THAT(router.ReadFile("/etc/xl2tpd/xl2tpd.conf").value_or(""),
              HasSubstr("[lac hq]\nlns = 192.0.2.2\nppp debug = yes\npppoptfile = /etc/ppp/options.l2tpd.hq\n"));
  EXPECT_THAT(router.ReadFile("/etc/ppp/options.l2tpd.hq").value_or(""), HasSubstr("password \"p w\"\n"));
  EXPECT_THAT(router.SystemctlCalls(), Contains("systemctl restart xl2tpd"));
  ASSERT_TRUE(testutil::Eventually([&] { return router.FileExists("/run/xl2tpd/l2tp-control"); }));
  auto dialled = c.Do("POST", "/api/vpn/l2tp/clients/hq/connect");
  EXPECT_EQ(dialled.status, 200) << dialled.body;
  EXPECT_TRUE(lns.WaitForOutput("Connection established to 192.0.2.1, 1701", 20s)) << lns.Output();

  // A rename of the client's link reaches it (and its peers file), and the
  // Debian files after it.
  auto renamed = c.Post("/api/interfaces/eth1/rename", Value{{"new_name", "wan0"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Named(c.Get("/api/vpn/pppoe/clients"), "isp").value("interface", ""), "wan0");
  EXPECT_THAT(router.ReadFile("/etc/ppp/peers/isp").value_or(""), HasSubstr("plugin rp-pppoe.so wan0\n"));
  EXPECT_THAT(router.ReadFile("/etc/norvane-router/vpn/pppoe_instances.json").value_or(""), HasSubstr("\"wan0\""));
  EXPECT_THAT(router.Exec({"sh", "-c", "cat /etc/network/interfaces.d/* 2>/dev/null"}).output, Not(HasSubstr("eth1")));

  // The read role: no password, no change.
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer = ApiClient::Login(router, "viewer", "viewer-pass");
  for (const char* path : {"/api/vpn/pppoe/clients", "/api/vpn/pptp/clients", "/api/vpn/l2tp/clients"}) {
    const std::string body = viewer.Do("GET", path).body;
    for (const char* secret : {"dial pass", "b0b", "p w"}) {
      EXPECT_THAT(body, Not(HasSubstr(secret))) << path;
    }
  }
  EXPECT_THAT(daemon.Output(), Not(HasSubstr("dial pass")));

  // The /interface pppoe-client menu through the Telnet-style port.
  auto cli = [&](const std::string& user, const std::string& password, const std::string& command) {
    return router.Exec({QUENZO_CLIENT_BINARY, "-addr", "127.0.0.1:8282", "-u", user, "-p", password, "-c", command})
        .output;
  };
  ASSERT_TRUE(router.WaitForPort(8282));
  EXPECT_THAT(cli("viewer", "viewer-pass", "/interface pppoe-client print"),
              ::testing::ContainsRegex("R +isp +wan0 +dial\\\"user +stopped"));
  EXPECT_THAT(cli("viewer", "viewer-pass", "/interface pppoe-client add name=x interface=wan0 user=u"),
              HasSubstr("Permission denied: viewer role cannot modify PPPoE"));
  EXPECT_THAT(cli("admin", kAdminPassword, "/interface pppoe-client add name=shell1 interface=wan0 user=s password=t"),
              HasSubstr("PPPoE client shell1 added."));
  EXPECT_TRUE(router.FileExists("/etc/ppp/peers/shell1"));
  EXPECT_THAT(router.ReadFile("/etc/ppp/pap-secrets").value_or(""), HasSubstr("\"s\" * \"t\" *\n"));
  EXPECT_THAT(cli("admin", kAdminPassword, "/interface pppoe-client disconnect shell1"),
              HasSubstr("Disconnected PPPoE client shell1."));
  EXPECT_THAT(cli("admin", kAdminPassword, "/interface pppoe-client remove shell1"),
              HasSubstr("PPPoE client shell1 removed."));
  EXPECT_FALSE(router.FileExists("/etc/ppp/peers/shell1"));
}

// Values that would add a pppd option or a line to a peers, options,
// secrets or xl2tpd file are refused naming their field; nothing is stored
// and no file changes.
TEST_F(PPPIPSecLab, PPPClientInjectionAttemptsChangeNoFile) {
  Sandbox router("router");
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);
  ASSERT_EQ(
      c.Post("/api/vpn/pppoe/clients", Value{{"name", "isp"}, {"username", "u"}, {"password", "p"}, {"disabled", true}})
          .status,
      200);
  ASSERT_EQ(
      c.Post("/api/vpn/l2tp/clients", Value{{"name", "hq"}, {"connect_to", "192.0.2.2"}, {"disabled", true}}).status,
      200);
  const std::vector<std::string> files = {"/etc/ppp/peers/isp",
                                          "/etc/ppp/chap-secrets",
                                          "/etc/ppp/pap-secrets",
                                          "/etc/xl2tpd/xl2tpd.conf",
                                          "/etc/ppp/options.l2tpd.hq",
                                          "/etc/norvane-router/vpn/pppoe_instances.json",
                                          "/etc/norvane-router/vpn/pptp_instances.json",
                                          "/etc/norvane-router/vpn/l2tp_instances.json"};
  auto snapshot = [&] {
    std::string all;
    for (const std::string& f : files) {
      all += f + ":" + router.ReadFile(f).value_or("<none>") + "\n";
    }
    return all;
  };
  const std::string before = snapshot();
  struct Attempt {
    std::string path;
    Value body;
    std::string field;
  } attempts[] = {
      {"/api/vpn/pppoe/clients", {{"name", "../../etc/x"}}, "name:"},
      {"/api/vpn/pppoe/clients", {{"name", "-detach"}}, "name:"},
      {"/api/vpn/pppoe/clients", {{"name", "isp"}, {"interface", "eth0 nodetach"}}, "interface:"},
      {"/api/vpn/pppoe/clients", {{"name", "isp"}, {"username", "u\nplugin /tmp/evil.so"}}, "username:"},
      {"/api/vpn/pppoe/clients", {{"name", "isp"}, {"password", "p\n\"root\" * \"x\" *"}}, "password:"},
      {"/api/vpn/pppoe/clients", {{"name", "isp"}, {"service_name", "s\nnoauth"}}, "service_name:"},
      {"/api/vpn/pptp/clients", {{"name", "o"}, {"connect_to", "x\" --evil \"y"}}, "connect_to:"},
      {"/api/vpn/pptp/clients", {{"name", "o"}, {"connect_to", "192.0.2.2"}, {"profile", "p\nnoauth"}}, "profile:"},
      {"/api/vpn/l2tp/clients", {{"name", "hq]"}, {"connect_to", "192.0.2.2"}}, "name:"},
      {"/api/vpn/l2tp/clients", {{"name", "hq"}, {"connect_to", "192.0.2.2\n[lac evil]"}}, "connect_to:"},
      {"/api/vpn/l2tp/clients", {{"name", "hq"}, {"connect_to", "192.0.2.2"}, {"password", "p\nnoauth"}}, "password:"},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.path + " " + a.body.dump());
    auto r = c.Post(a.path, a.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(lab::NamesField(Json(r).value("message", ""), a.field.substr(0, a.field.size() - 1))) << r.body;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(c.Get("/api/vpn/pptp/clients").size(), 0U);
}

// A default route that a PPP client's pppd installs is the daemon's own: the
// static routing's clean-up leaves it while that pppd runs, and sweeps it
// once it is gone. (pppd cannot run here: a link named ppp0, a pppd-named
// process and the pid file pppd would write stand in for it.)
TEST_F(PPPIPSecLab, APPPClientsDefaultRouteIsNotSwept) {
  Sandbox router("router");
  Sandbox peer("peer");
  ASSERT_TRUE(router.Link("eth1", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
  ASSERT_TRUE(router.Link("ppp0", peer, "eth1", "100.64.0.7/32").Ok());
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);
  ASSERT_EQ(c.Post("/api/routes", Value{{"dst_address", "default"}, {"gateway", "192.0.2.2"}, {"distance", 5}}).status,
            200);
  ASSERT_EQ(c.Post("/api/vpn/pppoe/clients",
                   Value{{"name", "isp"}, {"interface", "eth1"}, {"default_route", true}, {"disabled", true}})
                .status,
            200);
  // The client's "pppd": a process of that name, its pid file with its link.
  // Found by its program file: the sandboxes share one process table, and
  // other tests' real pppd may run beside it.
  ASSERT_TRUE(router.Exec({"cp", "/bin/sleep", "/run/pppd"}).Ok());
  lab::Process pppd({.argv = {lab::SandboxScript(), "exec", router.Name(), "--", "/run/pppd", "300"}});
  std::string pid;
  ASSERT_TRUE(testutil::Eventually([&] {
    pid = router
              .Exec({"sh", "-c",
                     "for p in /proc/[0-9]*; do [ \"$(readlink $p/exe 2>/dev/null)\" = /run/pppd ] && echo "
                     "${p#/proc/}; done"})
              .output;
    return !pid.empty();
  }));
  ASSERT_TRUE(router.WriteFile("/run/ppp-isp.pid", pid.substr(0, pid.find('\n')) + "\nppp0\n"));
  ASSERT_TRUE(router.Exec({"ip", "route", "add", "default", "dev", "ppp0", "proto", "boot"}).Ok());
  // Each pass of the clean-up sweeps another program's default route
  // through eth1 while it leaves the client's: two passes are watched.
  auto defaults = [&] { return router.Exec({"ip", "-4", "route", "show", "default"}).output; };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(
        router.Exec({"ip", "route", "append", "default", "via", "192.0.2.9", "dev", "eth1", "proto", "dhcp", "onlink"})
            .Ok())
        << defaults();
    EXPECT_TRUE(testutil::Eventually([&] { return defaults().find("proto dhcp") == std::string::npos; })) << defaults();
    EXPECT_THAT(defaults(), HasSubstr("default dev ppp0")) << daemon.Output();
  }
  // Once the client's pppd is gone, the route is no one's own: it is swept.
  pppd.Stop();
  EXPECT_TRUE(testutil::Eventually([&] { return defaults().find("ppp0") == std::string::npos; })) << defaults();
}

}  // namespace
}  // namespace quenzo::vpn
