// WireGuard through the real daemon in lab sandboxes. This kernel has no
// WireGuard module: wg-quick falls back to wireguard-go by itself, in the
// daemon's sandbox and in the peers' alike, so the tunnels here are real
// tunnels carrying real pings.
//
//   router (daemon)  wan0 192.0.2.1 ---- 192.0.2.2 eth0  peer (wg-quick, by hand)
//                    lan0 198.51.100.1 -- 198.51.100.2 eth0  client (a client configuration)
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::vpn {
namespace {

using lab::ApiClient;
using lab::Json;
using lab::kAdminPassword;
using lab::kApiPort;
using lab::WithAdmin;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lab::Daemon;
using lab::Sandbox;
using Value = core::json::Value;

class WireGuardLab : public lab::LabTest {};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

struct Keys {
  std::string priv;
  std::string pub;
};

Keys MakeKeys(const Sandbox& box) {
  Keys k;
  k.priv = Trim(box.Exec({"wg", "genkey"}).output);
  lab::ExecOptions o;
  o.input = k.priv;
  o.merge_stderr = false;
  k.pub = Trim(box.Exec({"wg", "pubkey"}, o).output);
  return k;
}

bool Pings(const Sandbox& from, const std::string& to) { return from.Exec({"ping", "-c", "1", "-W", "1", to}).Ok(); }

// The interface index of a link: a restarted interface gets a new one.
std::string LinkIndex(const Sandbox& box, const std::string& link) {
  const std::string out = box.Exec({"ip", "-o", "link", "show", "dev", link}).output;
  return out.substr(0, out.find(':'));
}

Value FindNamed(const Value& list, const std::string& key, const std::string& value) {
  for (const Value& v : list) {
    if (v.value(key, "") == value) {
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

TEST_F(WireGuardLab, ATunnelToAReferencePeerAndAClientConfiguration) {
  Net net;
  auto daemon = std::make_unique<Daemon>(net.router, WithAdmin());
  ASSERT_TRUE(daemon->WaitForPort(kApiPort)) << daemon->Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);

  // The router's interface, its keys made by the daemon.
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/interfaces",
                 R"({"name":"wg0","listen_port":51820,"address":"10.99.0.1/24","comment":"lab"})")
                .status,
            200);
  const std::string router_pub =
      FindNamed(c.Get("/api/vpn/wireguard/interfaces"), "name", "wg0").value("public_key", "");
  ASSERT_EQ(router_pub.size(), 44U);

  // The peer, configured by hand with the reference tools.
  const Keys peer = MakeKeys(net.peer);
  const Keys psk{Trim(net.peer.Exec({"wg", "genpsk"}).output), ""};
  ASSERT_TRUE(net.peer.WriteFile(
      "/etc/wireguard/wgp.conf",
      "[Interface]\nPrivateKey = " + peer.priv +
          "\nAddress = 10.99.0.2/24\nListenPort = 51820\n\n[Peer]\nPublicKey = " + router_pub +
          "\nPresharedKey = " + psk.priv + "\nAllowedIPs = 10.99.0.1/32\nEndpoint = 192.0.2.1:51820\n",
      0600));
  auto up = net.peer.Exec({"wg-quick", "up", "wgp"});
  ASSERT_TRUE(up.Ok()) << up.Describe();

  Value peer_rec = {{"interface", "wg0"},
                    {"name", "site-b"},
                    {"public_key", peer.pub},
                    {"allowed_ips", {"10.99.0.2/32"}},
                    {"endpoint_address", "192.0.2.2:51820"},
                    {"preshared_key", psk.priv}};
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers", core::json::DumpBody(peer_rec)).status, 200);
  ASSERT_TRUE(testutil::Eventually([&] {
    return FindNamed(c.Get("/api/vpn/wireguard/interfaces"), "name", "wg0").value("running", false);
  })) << c.Do("GET", "/api/vpn/wireguard/interfaces").body
      << daemon->Output();
  const std::string index = LinkIndex(net.router, "wg0");

  // Traffic both ways, and both sides saw the handshake.
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(net.router, "10.99.0.2"); }))
      << net.router.Exec({"wg", "show"}).output;
  EXPECT_TRUE(Pings(net.peer, "10.99.0.1"));
  for (const Sandbox* box : {&net.router, &net.peer}) {
    const std::string hs = box->Exec({"wg", "show", "all", "latest-handshakes"}).output;
    EXPECT_THAT(hs, Not(HasSubstr("\t0\n"))) << hs;
  }
  Value listed = FindNamed(c.Get("/api/vpn/wireguard/peers?interface=wg0"), "public_key", peer.pub);
  EXPECT_THAT(listed.value("latest_handshake", ""), ::testing::EndsWith(" ago")) << listed.dump();
  EXPECT_GT(listed.value("transfer_rx_bytes", 0), 0) << listed.dump();
  EXPECT_GT(listed.value("transfer_tx_bytes", 0), 0) << listed.dump();
  EXPECT_EQ(listed.value("endpoint_address", ""), "192.0.2.2");
  EXPECT_EQ(listed.value("endpoint_port", 0), 51820);
  Value status = c.Get("/api/vpn/status");
  EXPECT_EQ(status.value("total_wireguard", -1), 1) << status.dump();
  EXPECT_EQ(status.value("active_wireguard", -1), 1) << status.dump();
  EXPECT_EQ(status.value("total_wg_peers", -1), 1) << status.dump();
  EXPECT_EQ(status.value("total_active_tunnels", -1), 1) << status.dump();
  // The preshared key went through a private file that is gone again.
  EXPECT_THAT(net.router.Exec({"sh", "-c", "ls /tmp | grep -c wg-psk || true"}).output, StartsWith("0"));

  // Disabling the peer stops the traffic, enabling brings it back; the
  // interface was never restarted.
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers/state",
                 core::json::DumpBody(Value{{"interface", "wg0"}, {"public_key", peer.pub}, {"enabled", false}}))
                .status,
            200);
  EXPECT_FALSE(Pings(net.router, "10.99.0.2"));
  EXPECT_THAT(net.router.Exec({"wg", "show", "wg0", "peers"}).output, Not(HasSubstr(peer.pub)));
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers/state",
                 core::json::DumpBody(Value{{"interface", "wg0"}, {"public_key", peer.pub}, {"enabled", true}}))
                .status,
            200);
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(net.router, "10.99.0.2"); }));
  EXPECT_EQ(LinkIndex(net.router, "wg0"), index);
  EXPECT_THAT(net.router.Exec({"wg", "show", "wg0", "preshared-keys"}).output, HasSubstr(psk.priv));

  // A remote client: its configuration, fed to wg-quick in a third sandbox,
  // connects. (The client's wg-quick hands its DNS line to resolvconf, which
  // the sandbox lacks: a stand-in in /usr/local/sbin takes it.)
  auto made = c.Do("POST", "/api/vpn/wireguard/client-config",
                   R"({"interface":"wg0","address":"10.99.0.3/32","endpoint":"198.51.100.1:51820"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string client_priv = Json(made).value("client_private_key", "");
  const std::string config = Json(made).value("config", "");
  EXPECT_THAT(config, HasSubstr("PublicKey = " + router_pub + "\n"));
  lab::ExecOptions pub_in;
  pub_in.input = client_priv;
  pub_in.merge_stderr = false;
  const std::string client_pub = Trim(net.client.Exec({"wg", "pubkey"}, pub_in).output);
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers",
                 core::json::DumpBody(Value{{"interface", "wg0"},
                                            {"name", "laptop"},
                                            {"public_key", client_pub},
                                            {"allowed_ips", {"10.99.0.3/32"}}}))
                .status,
            200);
  ASSERT_TRUE(net.client.WriteFile("/usr/local/sbin/resolvconf", "#!/bin/sh\ncat >/dev/null\nexit 0\n", 0755));
  ASSERT_TRUE(net.client.WriteFile("/etc/wireguard/wgc.conf", config, 0600));
  auto client_up = net.client.Exec({"wg-quick", "up", "wgc"});
  ASSERT_TRUE(client_up.Ok()) << client_up.Describe();
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(net.client, "10.99.0.1"); }))
      << net.client.Exec({"wg", "show"}).output;

  // The read role sees no private or preshared key anywhere.
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer = ApiClient::Login(net.router, "viewer", "viewer-pass");
  const std::string router_priv =
      FindNamed(c.Get("/api/vpn/wireguard/interfaces"), "name", "wg0").value("private_key", "");
  ASSERT_EQ(router_priv.size(), 44U);
  for (const char* path : {"/api/vpn/wireguard/interfaces", "/api/vpn/wireguard/peers",
                           "/api/vpn/wireguard/peers?interface=wg0", "/api/vpn/status"}) {
    auto r = viewer.Do("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_THAT(r.body, Not(HasSubstr(router_priv))) << path;
    EXPECT_THAT(r.body, Not(HasSubstr(psk.priv))) << path;
  }
  EXPECT_EQ(viewer.Do("POST", "/api/vpn/wireguard/client-config", R"({"interface":"wg0"})").status, 403);
  // Nor does the log.
  EXPECT_THAT(daemon->Output(), Not(HasSubstr(router_priv)));
  EXPECT_THAT(daemon->Output(), Not(HasSubstr(psk.priv)));

  // A restart: the interface taken down meanwhile comes up again from the
  // stored settings, with its peers, and the status counts it.
  daemon.reset();
  ASSERT_TRUE(net.router.Exec({"wg-quick", "down", "wg0"}).Ok());
  ASSERT_FALSE(net.router.Exec({"ip", "link", "show", "dev", "wg0"}).Ok());
  daemon = std::make_unique<Daemon>(net.router, WithAdmin());
  ASSERT_TRUE(daemon->WaitForPort(kApiPort)) << daemon->Output();
  c = ApiClient::Login(net.router);
  EXPECT_TRUE(testutil::Eventually([&] { return c.Get("/api/vpn/status").value("active_wireguard", 0) == 1; }))
      << c.Do("GET", "/api/vpn/status").body << daemon->Output();
  EXPECT_EQ(c.Get("/api/vpn/status").value("total_wg_peers", 0), 2);
  EXPECT_TRUE(testutil::Eventually([&] { return Pings(net.router, "10.99.0.2"); }));
  EXPECT_THAT(net.router.SystemctlCalls(), ::testing::Contains("systemctl enable wg-quick@wg0"));
}

// The pid of the userspace instance that serves the interface (the owner
// of its control socket); empty when none does.
std::string InstancePid(const Sandbox& box, const std::string& link) {
  const std::string out = box.Exec({"ss", "-xlpn"}).output;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/" + link + ".sock") == std::string::npos) {
      continue;
    }
    std::smatch m;
    if (std::regex_search(line, m, std::regex("pid=([0-9]+)"))) {
      return m[1].str();
    }
  }
  return "";
}

// Edits of a running interface while the peer pings through it, every
// 20 ms: a save of the same settings (as listed, and as an administrator
// sends it, without key or port) changes nothing and says so; an MTU edit
// without a key keeps the key pair. Neither restarts the userspace
// instance, none of the pings is lost, and the session with the peer goes
// on (no new handshake).
TEST_F(WireGuardLab, EditsOfARunningInterfaceKeepItsTrafficAndKey) {
  Net net;
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg0","address":"10.99.0.1/24"})").status, 200);
  const Value wg0 = FindNamed(c.Get("/api/vpn/wireguard/interfaces"), "name", "wg0");
  const std::string router_pub = wg0.value("public_key", "");
  ASSERT_EQ(router_pub.size(), 44U);
  const Keys peer = MakeKeys(net.peer);
  ASSERT_TRUE(net.peer.WriteFile("/etc/wireguard/wgp.conf",
                                 "[Interface]\nPrivateKey = " + peer.priv +
                                     "\nAddress = 10.99.0.2/24\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                     router_pub + "\nAllowedIPs = 10.99.0.1/32\nEndpoint = 192.0.2.1:51820\n",
                                 0600));
  auto up = net.peer.Exec({"wg-quick", "up", "wgp"});
  ASSERT_TRUE(up.Ok()) << up.Describe();
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers",
                 core::json::DumpBody(Value{{"interface", "wg0"},
                                            {"public_key", peer.pub},
                                            {"allowed_ips", {"10.99.0.2/32"}},
                                            {"endpoint_address", "192.0.2.2:51820"}}))
                .status,
            200);
  ASSERT_TRUE(testutil::Eventually([&] { return Pings(net.peer, "10.99.0.1"); }))
      << net.router.Exec({"wg", "show"}).output << daemon.Output();
  const std::string pid = InstancePid(net.router, "wg0");
  ASSERT_FALSE(pid.empty()) << net.router.Exec({"ss", "-xlpn"}).output;
  const std::string index = LinkIndex(net.router, "wg0");
  const std::string handshake = net.router.Exec({"wg", "show", "wg0", "latest-handshakes"}).output;
  ASSERT_THAT(handshake, HasSubstr(peer.pub));

  // Pings every 20 ms for 4 s, the edits made while they run.
  lab::Process pings({.argv = {lab::SandboxScript(), "exec", net.peer.Name(), "--", "ping", "-n", "-c", "200", "-i",
                               "0.02", "-W", "1", "10.99.0.1"}});
  ASSERT_TRUE(pings.WaitForOutput("bytes from")) << pings.Output();
  Value same = wg0;
  Value bare = {{"name", "wg0"}, {"address", "10.99.0.1/24"}};
  Value mtu = bare;
  mtu["mtu"] = 1380;
  struct Edit {
    const char* what;
    Value body;
    bool changed;
  } edits[] = {
      {"the same settings as listed", same, false},
      {"the same settings without key or port", bare, false},
      {"the MTU without a key", mtu, true},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    auto saved = c.Do("POST", "/api/vpn/wireguard/interfaces", core::json::DumpBody(e.body));
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(Json(saved).value("changed", !e.changed), e.changed) << saved.body;
    EXPECT_EQ(InstancePid(net.router, "wg0"), pid);
    EXPECT_EQ(LinkIndex(net.router, "wg0"), index);
  }
  ASSERT_EQ(pings.Wait(std::chrono::seconds(30)), 0) << pings.Output();
  EXPECT_THAT(pings.Stdout(), HasSubstr("200 packets transmitted, 200 received, 0% packet loss"));

  const Value edited = FindNamed(c.Get("/api/vpn/wireguard/interfaces"), "name", "wg0");
  EXPECT_EQ(edited.value("public_key", ""), router_pub);
  EXPECT_EQ(edited.value("private_key", ""), wg0.value("private_key", "?"));
  EXPECT_EQ(edited.value("listen_port", 0), 51820);
  EXPECT_EQ(edited.value("mtu", 0), 1380);
  EXPECT_THAT(net.router.Exec({"ip", "link", "show", "dev", "wg0"}).output, HasSubstr("mtu 1380"));
  EXPECT_EQ(net.router.Exec({"wg", "show", "wg0", "latest-handshakes"}).output, handshake);
  EXPECT_TRUE(Pings(net.peer, "10.99.0.1"));
  // The file says what runs, for a restart.
  EXPECT_THAT(net.router.ReadFile("/etc/wireguard/wg0.conf").value_or(""), HasSubstr("MTU = 1380\n"));
}

// Values that would add a line to wg-quick's file (which runs PostUp lines
// as root) or name a path are refused naming their field; nothing is
// written and an up after them runs nothing injected. A start that fails
// shows in the interface's status.
TEST_F(WireGuardLab, InjectionAttemptsAndAFailedStart) {
  Sandbox router("router");
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg0","address":"10.99.0.1/24"})").status, 200);
  const std::string key = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers",
                 R"({"interface":"wg0","public_key":")" + key + R"(","allowed_ips":["10.99.0.2/32"]})")
                .status,
            200);
  ASSERT_TRUE(testutil::Eventually([&] { return router.Exec({"ip", "link", "show", "dev", "wg0"}).Ok(); }));
  auto files = [&] {
    return router.ReadFile("/etc/norvane-router/vpn/wireguard_interfaces.json").value_or("-") +
           router.ReadFile("/etc/norvane-router/vpn/wireguard_peers.json").value_or("-") +
           router.ReadFile("/etc/wireguard/wg0.conf").value_or("-");
  };
  const std::string before = files();
  EXPECT_THAT(before, HasSubstr("Table = off"));

  const std::string pwn = "\nPostUp = touch /run/pwned";
  struct Attempt {
    std::string path;
    Value body;
    std::string field;
  } attempts[] = {
      {"/api/vpn/wireguard/interfaces", {{"name", "wg0"}, {"comment", "c" + pwn}}, "comment:"},
      {"/api/vpn/wireguard/interfaces", {{"name", "wg0"}, {"address", "10.99.0.1/24" + pwn}}, "address:"},
      {"/api/vpn/wireguard/interfaces", {{"name", "../x"}}, "name:"},
      {"/api/vpn/wireguard/interfaces", {{"name", "wg0"}, {"orig_name", "../../etc/passwd"}}, "orig_name:"},
      {"/api/vpn/wireguard/interfaces",
       {{"name", "wg0"}, {"private_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}},
       "private_key:"},
      {"/api/vpn/wireguard/peers", {{"interface", "wg0"}, {"public_key", key}, {"name", "p" + pwn}}, "name:"},
      {"/api/vpn/wireguard/peers",
       {{"interface", "wg0"}, {"public_key", key}, {"allowed_ips", {"10.99.0.2/32" + pwn}}},
       "allowed_ips:"},
      {"/api/vpn/wireguard/peers",
       {{"interface", "wg0"}, {"public_key", key}, {"endpoint_address", "host" + pwn}},
       "endpoint_address:"},
      {"/api/vpn/wireguard/peers",
       {{"interface", "wg0"}, {"public_key", key}, {"endpoint_address", "bad_host:1:2:x"}},
       "endpoint_address:"},
      {"/api/vpn/wireguard/peers",
       {{"interface", "wg0"}, {"public_key", key}, {"preshared_key", "PresharedKey = x" + pwn}},
       "preshared_key:"},
      {"/api/vpn/wireguard/peers", {{"interface", "wg0"}, {"public_key", key + pwn}}, "public_key:"},
      {"/api/vpn/wireguard/peers", {{"interface", "wg0/../../x"}, {"public_key", key}}, "interface:"},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.body.dump());
    auto r = c.Do("POST", a.path, core::json::DumpBody(a.body));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(lab::NamesField(Json(r).value("message", ""), a.field.substr(0, a.field.size() - 1))) << r.body;
  }
  EXPECT_EQ(files(), before);
  auto start = c.Do("POST", "/api/vpn/wireguard/interfaces/wg0/start");
  EXPECT_EQ(start.status, 200) << start.body;
  EXPECT_FALSE(router.FileExists("/run/pwned"));

  // An interface whose peer has an endpoint without a port (which the
  // daemon stores, but wg cannot read) does not come up: its status says
  // why, without its key.
  ASSERT_EQ(
      c.Do("POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg1","listen_port":51821,"disabled":true})").status,
      200);
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/peers",
                 R"({"interface":"wg1","public_key":")" + key + R"(","endpoint_address":"192.0.2.9"})")
                .status,
            200);
  ASSERT_EQ(c.Do("POST", "/api/vpn/wireguard/interfaces/wg1/state", R"({"enabled":true})").status, 200);
  Value wg1;
  ASSERT_TRUE(testutil::Eventually([&] {
    wg1 = FindNamed(c.Get("/api/vpn/wireguard/interfaces"), "name", "wg1");
    return !wg1.value("last_error", "").empty();
  })) << c.Do("GET", "/api/vpn/wireguard/interfaces").body;
  EXPECT_THAT(wg1.value("last_error", ""), StartsWith("failed to start wg1: "));
  EXPECT_FALSE(wg1.value("running", true));
  EXPECT_THAT(wg1.value("last_error", ""), Not(HasSubstr(wg1.value("private_key", "?"))));
  auto again = c.Do("POST", "/api/vpn/wireguard/interfaces/wg1/start");
  EXPECT_EQ(again.status, 500);
  EXPECT_THAT(Json(again).value("message", ""), StartsWith("failed to start wg1: "));
}

// The /interface wireguard menu through the Telnet-style port, as
// quenzo-cli runs one command: the changes reach the host, and the read
// role may only list.
TEST_F(WireGuardLab, TheShellMenuOverTheCommandPort) {
  Sandbox router("router");
  Daemon daemon(router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ASSERT_TRUE(router.WaitForPort(8282));
  ApiClient c = ApiClient::Login(router, "admin", kAdminPassword);
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  auto cli = [&](const std::string& user, const std::string& password, const std::string& command) {
    return router.Exec({QUENZO_CLIENT_BINARY, "-addr", "127.0.0.1:8282", "-u", user, "-p", password, "-c", command})
        .output;
  };
  auto admin = [&](const std::string& command) { return cli("admin", kAdminPassword, command); };
  auto viewer = [&](const std::string& command) { return cli("viewer", "viewer-pass", command); };
  const std::string key = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

  EXPECT_THAT(admin("/interface wireguard add name=wg7 listen-port=51827"),
              HasSubstr("WireGuard interface wg7 added."));
  ASSERT_TRUE(testutil::Eventually([&] { return router.Exec({"ip", "link", "show", "dev", "wg7"}).Ok(); }));
  EXPECT_THAT(router.Exec({"wg", "show", "wg7", "listen-port"}).output, HasSubstr("51827"));
  EXPECT_THAT(admin("/interface wireguard peers add interface=wg7 public-key=" + key +
                    " endpoint=192.0.2.7:51820 allowed-address=10.77.0.2/32"),
              HasSubstr("WireGuard peer added successfully."));
  EXPECT_THAT(router.Exec({"wg", "show", "wg7", "endpoints"}).output, HasSubstr("192.0.2.7:51820"));
  EXPECT_THAT(viewer("/interface wireguard print"),
              ::testing::ContainsRegex("R +wg7 +51827 +[A-Za-z0-9+/=]{44} +running"));
  EXPECT_THAT(viewer("/interface wireguard peers print interface=wg7"), HasSubstr("10.77.0.2/32"));
  EXPECT_THAT(viewer("/interface wireguard disable wg7"),
              HasSubstr("Permission denied: viewer role cannot modify wireguard"));
  EXPECT_THAT(viewer("/interface wireguard peers remove interface=wg7 public-key=" + key),
              HasSubstr("Permission denied: viewer role cannot modify wireguard peers"));
  EXPECT_TRUE(router.Exec({"ip", "link", "show", "dev", "wg7"}).Ok()) << "the read role changed nothing";

  EXPECT_THAT(admin("/interface wireguard disable wg7"), HasSubstr("WireGuard interface wg7 disabled."));
  EXPECT_TRUE(testutil::Eventually([&] { return !router.Exec({"ip", "link", "show", "dev", "wg7"}).Ok(); }));
  EXPECT_THAT(admin("/interface wireguard enable wg7"), HasSubstr("WireGuard interface wg7 enabled."));
  EXPECT_TRUE(testutil::Eventually([&] { return router.Exec({"ip", "link", "show", "dev", "wg7"}).Ok(); }));
  EXPECT_THAT(admin("/interface wireguard peers remove interface=wg7 public-key=" + key),
              HasSubstr("WireGuard peer removed successfully."));
  EXPECT_THAT(router.Exec({"wg", "show", "wg7", "peers"}).output, Not(HasSubstr(key)));
  EXPECT_THAT(admin("/interface wireguard remove wg7"), HasSubstr("WireGuard interface wg7 removed."));
  EXPECT_FALSE(router.Exec({"ip", "link", "show", "dev", "wg7"}).Ok());
  EXPECT_FALSE(router.FileExists("/etc/wireguard/wg7.conf"));
}

}  // namespace
}  // namespace quenzo::vpn
