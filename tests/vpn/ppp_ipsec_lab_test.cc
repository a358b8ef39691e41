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
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::vpn {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lab::Daemon;
using lab::Sandbox;
using Value = core::json::Value;

constexpr const char* kAdminPassword = "lab-admin-pass-1";
constexpr int kPort = 8080;

class PPPIPSecLab : public lab::LabTest {};

Value Json(const lab::HttpResponse& r) {
  auto v = core::json::Parse(r.body);
  return v ? *v : Value();
}

lab::DaemonOptions WithAdmin() {
  lab::DaemonOptions o;
  o.args = {"-addr", ":8080"};
  o.env = {{"NORVANE_ADMIN_PASSWORD", kAdminPassword}};
  return o;
}

struct Client {
  const Sandbox& box;
  std::string token;

  static Client Login(const Sandbox& box, const std::string& user, const std::string& password) {
    auto r = box.Http("POST", kPort, "/api/auth/login",
                      core::json::DumpBody(Value{{"username", user}, {"password", password}}),
                      {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Client{box, Json(r).value("token", "")};
  }
  lab::HttpResponse Do(std::string_view method, std::string_view path, std::string_view body = {}) const {
    lab::Headers h = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) {
      h.emplace_back("Content-Type", "application/json");
    }
    return box.Http(method, kPort, path, body, h, std::chrono::seconds(60));
  }
  lab::HttpResponse Post(std::string_view path, const Value& body) const {
    return Do("POST", path, core::json::DumpBody(body));
  }
  Value Get(std::string_view path) const { return Json(Do("GET", path)); }
};

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

Value Named(const Value& list, const std::string& name) {
  for (const Value& v : list) {
    if (v.value("name", "") == name) {
      return v;
    }
  }
  return Value();
}

struct Net {
  Sandbox router{"router"};
  Sandbox peer{"peer"};
  Sandbox client{"client"};
  Net() {
    EXPECT_TRUE(router.Link("wan0", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
    EXPECT_TRUE(router.Link("lan0", client, "eth0", "198.51.100.1/24", "198.51.100.2/24").Ok());
  }
};

// A site-to-site tunnel made over the API against a charon configured by
// hand, and a road-warrior client of the remote-access server.
TEST_F(PPPIPSecLab, IPsecSiteToSiteAndRemoteAccess) {
  Net net;
  // The protected networks: an address on each side's loopback.
  ASSERT_TRUE(net.router.Exec({"ip", "addr", "add", "10.1.0.1/24", "dev", "lo"}).Ok());
  ASSERT_TRUE(net.peer.Exec({"ip", "addr", "add", "10.2.0.1/24", "dev", "lo"}).Ok());
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kPort)) << daemon.Output();
  Client c = Client::Login(net.router, "admin", kAdminPassword);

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

  // The peer's charon, configured by hand.
  ASSERT_TRUE(net.peer.Exec({"systemctl", "start", "strongswan"}).Ok());
  ASSERT_TRUE(
      net.peer.WriteFile("/etc/swanctl/conf.d/peer.conf",
                         "connections {\n  router {\n    local_addrs = 192.0.2.2\n    remote_addrs = 192.0.2.1\n"
                         "    local {\n      auth = psk\n    }\n    remote {\n      auth = psk\n    }\n"
                         "    children {\n      nets {\n        local_ts = 10.2.0.0/24\n"
                         "        remote_ts = 10.1.0.0/24\n        esp_proposals = aes256-sha256-modp2048\n"
                         "      }\n    }\n  }\n}\nsecrets {\n  ike-router {\n    id = 192.0.2.1\n"
                         "    secret = \"lab \\\"site\\\" key #1\"\n  }\n}\n",
                         0600));
  auto loaded = net.peer.Exec({"swanctl", "--load-all"});
  ASSERT_TRUE(loaded.Ok()) << loaded.Describe();

  auto started = c.Do("POST", "/api/vpn/ipsec/tunnels/site%20b/start");
  ASSERT_EQ(started.status, 200) << started.body;
  for (const Sandbox* box : {&net.router, &net.peer}) {
    const std::string sas = box->Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output;
    EXPECT_THAT(sas, HasSubstr("INSTALLED")) << sas;
  }
  EXPECT_TRUE(Eventually([&] {
    return net.router.Exec({"ping", "-c", "1", "-W", "1", "-I", "10.1.0.1", "10.2.0.1"}).Ok();
  }));
  Value tunnel = Named(c.Get("/api/vpn/ipsec/tunnels"), "site b");
  EXPECT_EQ(tunnel.value("status", ""), "ESTABLISHED") << tunnel.dump();
  EXPECT_TRUE(tunnel.value("running", false));
  EXPECT_EQ(c.Get("/api/vpn/status").value("active_ipsec", -1), 1);

  // Terminated: both sides lose the SA and the listing says so.
  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/site%20b/stop").status, 200);
  EXPECT_TRUE(Eventually([&] {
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
  Client viewer = Client::Login(net.router, "viewer", "viewer-pass");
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
  ASSERT_TRUE(daemon.WaitForPort(kPort)) << daemon.Output();
  Client c = Client::Login(router, "admin", kAdminPassword);

  // An unrelated pppoe-server of the host, with a pid file of its own.
  auto other = router.Exec({"pppoe-server", "-I", "lan1", "-S", "other", "-X", "/run/other-pppoe.pid"});
  ASSERT_TRUE(other.Ok()) << other.Describe();
  ASSERT_TRUE(Eventually([&] { return router.FileExists("/run/other-pppoe.pid"); }));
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
  ASSERT_TRUE(peer.WriteFile("/etc/xl2tpd/peer.conf", "[global]\nport = 1701\n\n[lac router]\nlns = 192.0.2.1\n"));
  ASSERT_TRUE(peer.Exec({"mkdir", "-p", "/run/xl2tpd"}).Ok());
  lab::Process lac({.argv = {lab::SandboxScript(), "exec", peer.Name(), "--", "xl2tpd", "-D", "-c",
                             "/etc/xl2tpd/peer.conf", "-p", "/run/peer-xl2tpd.pid", "-C", "/run/xl2tpd/peer-control"}});
  ASSERT_TRUE(Eventually([&] { return peer.FileExists("/run/xl2tpd/peer-control"); })) << lac.Output();
  ASSERT_TRUE(peer.Exec({"sh", "-c", "echo 'c router' > /run/xl2tpd/peer-control"}).Ok());
  EXPECT_TRUE(lac.WaitForOutput("Connection established to 192.0.2.1, 1701", 20s)) << lac.Output();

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

// Values that would change what a secrets file, a daemon's options,
// xl2tpd.conf or swanctl's files mean are refused naming their field, and
// every one of those files keeps its bytes.
TEST_F(PPPIPSecLab, InjectionAttemptsChangeNoFile) {
  Sandbox router("router");
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kPort)) << daemon.Output();
  Client c = Client::Login(router, "admin", kAdminPassword);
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
    EXPECT_THAT(Json(r).value("message", ""), StartsWith(a.field)) << r.body;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quenzo::vpn
