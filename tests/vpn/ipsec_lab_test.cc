// IPsec tunnels beside one another through the real daemon and real charons
// (userspace ESP, tests/lab/README.md): a silent peer holds up no other
// tunnel, and a charon that was stopped is loaded with every stored tunnel
// by the next change that starts it.
//
//   router (daemon)  wan0 192.0.2.1 ---- 192.0.2.2 eth0  peer
//   192.0.2.77 answers nothing: the silent peer.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::vpn {
namespace {

using lab::ApiClient;
using lab::Daemon;
using lab::kAdminPassword;
using lab::kApiPort;
using lab::Sandbox;
using lab::WithAdmin;
using ::testing::HasSubstr;
using ::testing::Not;
using Value = core::json::Value;
using namespace std::chrono_literals;

class IPSecLab : public lab::LabTest {};

struct Net {
  Sandbox router{"router"};
  Sandbox peer{"peer"};
  Net() {
    EXPECT_TRUE(router.Link("wan0", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
    EXPECT_TRUE(router.Exec({"ip", "addr", "add", "10.1.0.1/24", "dev", "lo"}).Ok());
    EXPECT_TRUE(peer.Exec({"ip", "addr", "add", "10.2.0.1/24", "dev", "lo"}).Ok());
  }
};

// The peer's charon, configured by hand for the router's tunnel site-b.
void ConfigurePeer(const Sandbox& peer) {
  ASSERT_TRUE(peer.Exec({"systemctl", "start", "strongswan"}).Ok());
  ASSERT_TRUE(peer.WriteFile("/etc/swanctl/conf.d/peer.conf",
                             "connections {\n  router {\n    local_addrs = 192.0.2.2\n    remote_addrs = 192.0.2.1\n"
                             "    local {\n      auth = psk\n    }\n    remote {\n      auth = psk\n    }\n"
                             "    children {\n      nets {\n        local_ts = 10.2.0.0/24\n"
                             "        remote_ts = 10.1.0.0/24\n        esp_proposals = aes256-sha256-modp2048\n"
                             "      }\n    }\n  }\n}\nsecrets {\n  ike-router {\n    id = 192.0.2.1\n"
                             "    secret = \"site b key\"\n  }\n}\n",
                             0600));
  auto loaded = peer.Exec({"swanctl", "--load-all"});
  ASSERT_TRUE(loaded.Ok()) << loaded.Describe();
}

Value Tunnel(const std::string& name, const std::string& remote, const std::string& remote_net) {
  return Value{{"name", name},
               {"local_addrs", "192.0.2.1"},
               {"remote_addrs", remote},
               {"preshared_key", "site b key"},
               {"local_subnet", "10.1.0.0/24"},
               {"remote_subnet", remote_net},
               {"esp_proposals", "aes256-sha256-modp2048"}};
}

Value Listed(ApiClient& c, const std::string& name) {
  for (const Value& v : c.Get("/api/vpn/ipsec/tunnels")) {
    if (v.value("name", "") == name) {
      return v;
    }
  }
  return Value();
}

std::string Status(ApiClient& c, const std::string& name) { return Listed(c, name).value("status", ""); }

// A start waits up to a minute for a peer that does not answer; meanwhile
// another tunnel's start goes ahead at once, and a stop of the silent one
// ends its wait instead of waiting for it.
TEST_F(IPSecLab, ASilentPeerHoldsUpNoOtherTunnel) {
  Net net;
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  ConfigurePeer(net.peer);
  ASSERT_EQ(c.Post("/api/vpn/ipsec/tunnels", Tunnel("silent", "192.0.2.77", "10.7.0.0/24")).status, 200);
  ASSERT_EQ(c.Post("/api/vpn/ipsec/tunnels", Tunnel("site-b", "192.0.2.2", "10.2.0.0/24")).status, 200);

  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/silent/start").status, 200);
  // charon is sending to the silent peer before site-b is asked for.
  ASSERT_TRUE(testutil::Eventually([&] {
    return net.router.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output.find("silent:") !=
           std::string::npos;
  }));
  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/site-b/start").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] { return Status(c, "site-b") == "ESTABLISHED"; }, 50s))
      << c.Get("/api/vpn/ipsec/tunnels").dump();
  EXPECT_TRUE(net.router.Exec({"ping", "-c", "1", "-W", "2", "-I", "10.1.0.1", "10.2.0.1"}).Ok());
  EXPECT_EQ(Status(c, "silent"), "CONNECTING") << "its minute is not over";

  // The stop ends the wait and the exchange; no error is left behind.
  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/silent/stop").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] { return Status(c, "silent") == "DISCONNECTED"; }, 5s))
      << Listed(c, "silent").dump();
  EXPECT_EQ(Listed(c, "silent").value("last_error", ""), "");
  EXPECT_THAT(net.router.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output, Not(HasSubstr("silent:")));
  EXPECT_EQ(Status(c, "site-b"), "ESTABLISHED");
}

// charon stopped under the daemon (its control socket left behind,
// refusing): the next change that needs it starts it and has it load every
// stored file before answering, so the change is taken and every tunnel
// and the remote-access server are there to start.
TEST_F(IPSecLab, AStoppedCharonIsLoadedBeforeTheAnswer) {
  Net net;
  Daemon daemon(net.router, WithAdmin());
  ASSERT_TRUE(daemon.WaitForPort(kApiPort)) << daemon.Output();
  ApiClient c = ApiClient::Login(net.router, "admin", kAdminPassword);
  ConfigurePeer(net.peer);
  ASSERT_EQ(c.Post("/api/vpn/ipsec/tunnels", Tunnel("site-b", "192.0.2.2", "10.2.0.0/24")).status, 200);

  struct Case {
    const char* what;
    const char* path;
    Value body;
    const char* loaded;  // the connection the change adds
  };
  const Case cases[] = {
      {"a new tunnel", "/api/vpn/ipsec/tunnels", Tunnel("other", "192.0.2.9", "10.9.0.0/24"), "other:"},
      {"the remote-access server", "/api/vpn/servers/ipsec",
       Value{{"enabled", true}, {"pool_address", "10.10.30.0/24"}, {"preshared_key", "rw key 1"}}, "rw-server:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(net.router.Exec({"systemctl", "stop", "strongswan"}).Ok());
    ASSERT_TRUE(net.router.FileExists("/run/charon.vici")) << "the stopped charon's socket stays";
    auto saved = c.Post(k.path, k.body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string conns = net.router.Exec({"swanctl", "--list-conns"}, {.merge_stderr = false}).output;
    EXPECT_THAT(conns, HasSubstr("site-b:"));
    EXPECT_THAT(conns, HasSubstr(k.loaded));
  }
  ASSERT_EQ(c.Do("POST", "/api/vpn/ipsec/tunnels/site-b/start").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] { return Status(c, "site-b") == "ESTABLISHED"; }))
      << c.Get("/api/vpn/ipsec/tunnels").dump();
}

}  // namespace
}  // namespace quenzo::vpn
