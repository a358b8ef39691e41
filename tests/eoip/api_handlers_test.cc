// The EoIP endpoints over the real manager on the fake host: {"error":true,
// "message"} errors, {"success":true,...} answers, and every refused value a
// 400 naming its key with nothing stored.
#include "eoip/api_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_test_util.h"
#include "core/json.h"
#include "eoip/component.h"
#include "eoip/manager.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/temp_dir.h"
#include "vpn/manager.h"

namespace quenzo::eoip {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using api::Response;

// Each test gets its own directory, fake host, manager and server, and so begins with no tunnels
// and no settings file.
class EoIPEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // "iptables -C" asks whether a rule exists, and exit status 1 means that it does not. The
    // manager therefore starts on a host without its mangle rules.
    host_.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
    manager_ = std::make_unique<Manager>(ManagerOptions{
        .file = dir_ / "vpn" / "eoip.json", .io = &io_, .runner = &host_.runner, .netlink = &host_.netlink});
    // The routes are bound to the manager by reference, so it has to be created before the server
    // and must outlive it.
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*manager_, Routes()); });
    // A fatal failure in SetUp makes gtest skip the test body, so no test calls through an empty
    // server pointer.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  // Calls made through this helper carry the same bearer token. A test for another account has to
  // set its own header.
  Response Full(const std::string& method, const std::string& target, const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer tok-full"}}, body);
  }

  testutil::TempDir dir_{"eoip-api"};
  host::FakeHost host_;
  // Takes a pointer into host_, which must therefore be declared before it. The server is declared
  // last and so is destroyed first, ahead of the manager its routes use.
  host::FakeTunnelIO io_{nullptr, "198.51.100.1", &host_.netlink};
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(EoIPEndpoints, SaveListStateDelete) {
  auto w = Full("POST", "/api/vpn/eoip", R"({"tunnel_id":12,"remote_address":"198.51.100.2"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The digits of the id are not known beforehand, so only their form is checked. The request gave
  // no name: it is built from the tunnel id, 12 giving "eoip-tunnel12".
  EXPECT_THAT(w.body, MatchesRegex(R"(\{"id":"eoip-[0-9]+","name":"eoip-tunnel12","success":true\}
)"));
  const std::string id = core::json::Decode<std::map<std::string, core::json::Value>>(w.body)->at("id");
  EXPECT_THAT(Full("GET", "/api/vpn/eoip").body, HasSubstr("\"name\":\"eoip-tunnel12\""));
  // A second tunnel of the same peer and tunnel id: a conflict naming the
  // first, nothing stored.
  auto twin = Full("POST", "/api/vpn/eoip", R"({"name":"eo2","tunnel_id":12,"remote_address":"198.51.100.2"})");
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(twin.body,
            "{\"error\":true,\"message\":\"remote_address 198.51.100.2 with tunnel_id 12 is already tunnel "
            "eoip-tunnel12 (" +
                id + ")\"}\n");
  // The refused twin had a name of its own, "eo2", so the conflict rests on peer and tunnel id
  // alone, and the list still holds one entry.
  EXPECT_EQ(core::json::Parse(Full("GET", "/api/vpn/eoip").body)->size(), 1u);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The rows run in order on the one tunnel saved above. Both state changes have to come before
  // the DELETE of its id, after which the list is empty. Answers are compared byte for byte, with
  // sorted keys and the final line break.
  const Case cases[] = {
      // The state body must state it: "enabled" reads as the inverse, none
      // is refused.
      {"POST", "/api/vpn/eoip/" + id + "/state", R"({"disabled":true})", 200,
       "{\"disabled\":true,\"id\":\"" + id + "\",\"success\":true}\n"},
      {"POST", "/api/vpn/eoip/" + id + "/state", R"({"enabled":true})", 200,
       "{\"disabled\":false,\"id\":\"" + id + "\",\"success\":true}\n"},
      {"POST", "/api/vpn/eoip/" + id + "/state", "", 400,
       "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n"},
      {"POST", "/api/vpn/eoip/nope/state", R"({"disabled":false})", 404,
       "{\"error\":true,\"message\":\"tunnel not found\"}\n"},
      {"DELETE", "/api/vpn/eoip/nope", "", 404, "{\"error\":true,\"message\":\"tunnel not found\"}\n"},
      {"DELETE", "/api/vpn/eoip/" + id, "", 200, "{\"id\":\"" + id + "\",\"success\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Full(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(Full("GET", "/api/vpn/eoip").body, "[]\n");
}

TEST_F(EoIPEndpoints, BadValuesAnswer400NamingTheKeyAndStoreNothing) {
  struct Case {
    const char* body;
    const char* message;
  };
  // From the third row on, the bodies are well-formed JSON with a single value wrong or missing,
  // so the message can come only from that value. Numbers are tried on both sides of their range:
  // 0 and 70000 against 1 to 65535 for tunnel_id, -1 and 9000 against 68 to 2034 for mtu. Broken
  // JSON and a value of the wrong type share one message.
  const Case cases[] = {
      {R"({"tunnel_id":)", "invalid request body"},
      {R"({"tunnel_id":"twelve","remote_address":"198.51.100.2"})", "invalid request body"},
      {R"({"tunnel_id":70000,"remote_address":"198.51.100.2"})", "tunnel_id must be between 1 and 65535"},
      {R"({"tunnel_id":0,"remote_address":"198.51.100.2"})", "tunnel_id must be between 1 and 65535"},
      {R"({"tunnel_id":1})", "remote_address is required"},
      {R"({"tunnel_id":1,"remote_address":"2001:db8::1"})", "invalid remote address: 2001:db8::1"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","name":"eth0; reboot"})", "invalid name"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","name":"ep_sneaky"})", "invalid name"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","mtu":9000})", "mtu must be between 68 and 2034"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","mac_address":"zz:00:00:00:00:00"})", "invalid mac_address"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","local_address":"fe80::1"})", "invalid local_address"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","mtu":-1})", "mtu must be between 68 and 2034"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","ip_address":"0.0.0.0/8"})", "invalid ip_address"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","ip_address":"224.1.1.1/24"})", "invalid ip_address"},
      {R"({"tunnel_id":1,"remote_address":"198.51.100.2","ip_address":"255.255.255.255/32"})", "invalid ip_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Full("POST", "/api/vpn/eoip", c.body);
    EXPECT_EQ(w.status, 400);
    // The expected text is left without its closing quote, so each entry need only be the
    // beginning of the message.
    EXPECT_THAT(w.body, HasSubstr(std::string("\"message\":\"") + c.message));
  }
  EXPECT_EQ(Full("GET", "/api/vpn/eoip").body, "[]\n");
  // The list shows what the manager holds, and this shows the disk: a refused request must not
  // even create the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vpn" / "eoip.json"));
}

}  // namespace
}  // namespace quenzo::eoip

namespace quenzo::eoip {
namespace {

// The EoIP member of the VPN facade counts the listed tunnels and those whose
// peer was heard.
TEST_F(EoIPEndpoints, JoinsTheVPNFacade) {
  vpn::Manager facade;
  ASSERT_TRUE(JoinVPN(facade, *manager_).has_value());
  // A second join is refused and the first one stays in force.
  EXPECT_FALSE(JoinVPN(facade, *manager_).has_value());  // once
  ASSERT_EQ(Full("POST", "/api/vpn/eoip", R"({"tunnel_id":1,"remote_address":"198.51.100.2"})").status, 200);
  // Saved as disabled, yet it still counts in the total below.
  ASSERT_EQ(Full("POST", "/api/vpn/eoip", R"({"tunnel_id":2,"remote_address":"198.51.100.3","disabled":true})").status,
            200);
  const core::json::Value s = facade.GetOverallStatus();
  // The fallback of -1 makes a missing key fail the check. With 0 the two counts below would pass
  // without their keys being there.
  EXPECT_EQ(s.value("total_eoip", -1), 2);
  // Nothing has been received from either peer, so the enabled tunnel is not active either.
  EXPECT_EQ(s.value("active_eoip", -1), 0);
  EXPECT_EQ(s.value("total_active_tunnels", -1), 0);
}

}  // namespace
// The sweep returns what it found instead of checking it itself, so an empty list means a pass.
TEST_F(EoIPEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace quenzo::eoip
