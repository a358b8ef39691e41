// IPsec tunnels beside one another through the real daemon and real charons
// (userspace ESP, tests/lab/README.md): a silent peer holds up no other
// tunnel, and a charon that was stopped is loaded with every stored tunnel
// by the next change that starts it.
//
//   router (daemon)  wan0 192.0.2.1 ---- 192.0.2.2 eth0  peer
//   192.0.2.77 answers nothing: the silent peer.
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"
#include "vpn/ipsec_lab_support.h"

namespace quenzo::vpn {
namespace {

using lab_support::kSiteB;
using lab_support::Named;
using ::testing::HasSubstr;
using ::testing::Not;
using Value = core::json::Value;
using namespace std::chrono_literals;

class IPSecLab : public lab::LabTest {};

// The two sites, the router's daemon signed in, the peer's charon ready
// for "site b".
struct Sites {
  lab::Sandbox router{"router"};
  lab::Sandbox peer{"peer"};
  std::optional<lab::SignedInDaemon> daemon;
  Sites() {
    lab_support::JoinSites(router, peer);
    daemon.emplace(router);
    EXPECT_TRUE(daemon->ready()) << daemon->daemon().Output();
    lab_support::ConfigurePeerCharon(peer);
  }
  int Save(const char* path, const Value& body) const {
    auto saved = daemon->api().Post(path, body);
    EXPECT_EQ(saved.status, 200) << path << ": " << saved.body;
    return saved.status;
  }
  Value Listed(const std::string& name) const { return Named(daemon->Get("/api/vpn/ipsec/tunnels"), name); }
  std::string Status(const std::string& name) const { return Listed(name).value("status", ""); }
  std::string SAs() const { return router.Exec({"swanctl", "--list-sas"}, {.merge_stderr = false}).output; }
};

// A start waits up to a minute for a peer that does not answer; meanwhile
// another tunnel's start goes ahead at once, and a stop of the silent one
// ends its wait instead of waiting for it.
TEST_F(IPSecLab, ASilentPeerHoldsUpNoOtherTunnel) {
  Sites s;
  Value silent = kSiteB;
  silent["name"] = "silent";
  silent["remote_addrs"] = "192.0.2.77";
  silent["remote_subnet"] = "10.7.0.0/24";
  ASSERT_EQ(s.Save("/api/vpn/ipsec/tunnels", silent), 200);
  ASSERT_EQ(s.Save("/api/vpn/ipsec/tunnels", kSiteB), 200);

  ASSERT_EQ(s.daemon->Do("POST", "/api/vpn/ipsec/tunnels/silent/start").status, 200);
  // charon is sending to the silent peer before site b is asked for.
  ASSERT_TRUE(testutil::Eventually([&] { return s.SAs().find("silent:") != std::string::npos; }));
  ASSERT_EQ(s.daemon->Do("POST", "/api/vpn/ipsec/tunnels/site%20b/start").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] { return s.Status("site b") == "ESTABLISHED"; }, 50s))
      << s.daemon->Get("/api/vpn/ipsec/tunnels").dump();
  EXPECT_TRUE(s.router.Exec({"ping", "-c", "1", "-W", "2", "-I", "10.1.0.1", "10.2.0.1"}).Ok());
  EXPECT_EQ(s.Status("silent"), "CONNECTING") << "its minute is not over";

  // The stop ends the wait and the exchange; no error is left behind.
  ASSERT_EQ(s.daemon->Do("POST", "/api/vpn/ipsec/tunnels/silent/stop").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] { return s.Status("silent") == "DISCONNECTED"; }, 5s))
      << s.Listed("silent").dump();
  EXPECT_EQ(s.Listed("silent").value("last_error", ""), "");
  EXPECT_THAT(s.SAs(), Not(HasSubstr("silent:")));
  EXPECT_EQ(s.Status("site b"), "ESTABLISHED");
}

// charon stopped under the daemon (its control socket left behind,
// refusing): the next change that needs it starts it and has it load every
// stored file before answering, so the change is taken and every tunnel
// and the remote-access server are there to start.
TEST_F(IPSecLab, AStoppedCharonIsLoadedBeforeTheAnswer) {
  Sites s;
  ASSERT_EQ(s.Save("/api/vpn/ipsec/tunnels", kSiteB), 200);
  Value other = kSiteB;
  other["name"] = "other";
  other["remote_addrs"] = "192.0.2.9";
  other["remote_subnet"] = "10.9.0.0/24";

  struct Case {
    const char* what;
    const char* path;
    Value body;
    const char* loaded;  // the connection the change adds
  };
  const Case cases[] = {
      {"a new tunnel", "/api/vpn/ipsec/tunnels", other, "other:"},
      {"the remote-access server", "/api/vpn/servers/ipsec",
       Value{{"enabled", true}, {"pool_address", "10.10.30.0/24"}, {"preshared_key", "rw key 1"}}, "rw-server:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(s.router.Exec({"systemctl", "stop", "strongswan"}).Ok());
    ASSERT_TRUE(s.router.FileExists("/run/charon.vici")) << "the stopped charon's socket stays";
    s.Save(k.path, k.body);
    const std::string conns = s.router.Exec({"swanctl", "--list-conns"}, {.merge_stderr = false}).output;
    EXPECT_THAT(conns, HasSubstr("site_b:"));
    EXPECT_THAT(conns, HasSubstr(k.loaded));
  }
  ASSERT_EQ(s.daemon->Do("POST", "/api/vpn/ipsec/tunnels/site%20b/start").status, 200);
  EXPECT_TRUE(testutil::Eventually([&] { return s.Status("site b") == "ESTABLISHED"; }))
      << s.daemon->Get("/api/vpn/ipsec/tunnels").dump();
}

}  // namespace
}  // namespace quenzo::vpn
