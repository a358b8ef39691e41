// The PPP server and IPsec endpoints over the real managers on a recording
// runner and temporary files: their answers (404 for what does not exist,
// 400 for a refused value, 409 for a conflict), and no password or key in
// any answer to the read role.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "vpn/api_handlers.h"
#include "vpn/ipsec_manager.h"
#include "vpn/manager.h"
#include "vpn/ppp_secrets.h"
#include "vpn/ppp_server_manager.h"
#include "vpn/vpn_access.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the PPP server and IPsec handlers over real managers whose files all lie in one temporary
// folder. SetUp builds the managers, hands raw pointers to them to the binder and keeps the
// resulting server; Full and As then send requests to that server, and the bearer token decides
// the role. Both managers share the store folder, the swanctl folder and the recording runner, so
// what one request saves is there for the next within a test.
class PPPServerEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto root = tmp_.path();
    // ppp_dir is the same folder in which secrets_ keeps chap-secrets and pap-secrets. Each path
    // set here is under the temporary root, so a write through them stays off the host's own
    // configuration.
    ppp_ = std::make_unique<PPPServerManager>(secrets_, xl2tpd_, runner_, nl_,
                                              PPPServerOptions{.store_dir = root / "vpn",
                                                               .ppp_dir = root / "ppp",
                                                               .pptpd_conf = root / "pptpd.conf",
                                                               .swanctl_dir = root / "swanctl",
                                                               .pppoe_pid_file = root / "run/pppoe.pid",
                                                               .run_dir = root / "run"});
    ipsec_ = std::make_unique<IPSecManager>(runner_,
                                            IPSecOptions{.store_dir = root / "vpn", .swanctl_dir = root / "swanctl"});
    // Holds plain pointers and owns nothing: the managers have to be built before this line and
    // must outlive server_.
    endpoints_ = {.facade = &facade_, .ppp_server = ppp_.get(), .ipsec = ipsec_.get()};
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(endpoints_, Routes()); });
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference a
    // null server_.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // The token picks the role: "tok-read" may GET but is answered 403 on a POST, while "tok-full"
  // may write.
  api::Response As(const std::string& token, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  api::Response Full(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  // Declaration order matters here. The members below take their paths from tmp_, so it is
  // constructed first; destruction runs in reverse, so server_ goes before the managers it calls
  // and the folder goes last.
  testutil::TempDir tmp_{"ppp-api"};
  PPPSecrets secrets_{{.chap = tmp_.path() / "ppp/chap-secrets", .pap = tmp_.path() / "ppp/pap-secrets"}};
  Xl2tpdConf xl2tpd_{tmp_.path() / "xl2tpd.conf"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::unique_ptr<PPPServerManager> ppp_;
  std::unique_ptr<IPSecManager> ipsec_;
  Manager facade_;
  Endpoints endpoints_;
  std::unique_ptr<api::Server> server_;
};

// The steps run in order against one server and build on each other: "office" is created before it
// is deleted, and tunnel "t" is stored before it is started. The accepted writes also store the
// password and the keys that the role checks after the loop search for, so removing such a step
// would leave those checks with nothing to hide.
TEST_F(PPPServerEndpoints, RoutesAnswerAsTheyShould) {
  struct Step {
    std::string method, target, body;
    int status;
    std::string answer;  // exact, or a regular expression when it starts with '^'
  } steps[] = {
      {"POST", "/api/vpn/ppp/profiles", "{", 400, R"({"error":true,"message":"invalid request body"})"},
      {"POST", "/api/vpn/ppp/profiles", "{}", 400, R"({"error":true,"message":"profile name is required"})"},
      {"POST", "/api/vpn/ppp/profiles", R"({"name":"office","local_address":"10.9.0.1\nnoauth"})", 400,
       R"({"error":true,"message":"invalid request body: local_address must not contain control characters"})"},
      {"POST", "/api/vpn/ppp/profiles", R"({"name":"office"})", 200, R"({"name":"office","success":true})"},
      {"DELETE", "/api/vpn/ppp/profiles/default", "", 409,
       R"({"error":true,"message":"cannot delete default profile"})"},
      {"DELETE", "/api/vpn/ppp/profiles/office", "", 200, R"({"name":"office","success":true})"},
      {"POST", "/api/vpn/ppp/secrets", R"({"name":"u"})", 400,
       R"({"error":true,"message":"username and password are required"})"},
      {"POST", "/api/vpn/ppp/secrets", R"({"name":"u","password":"p"})", 200,
       R"(^\{"id":"secret-[0-9]+","name":"u","success":true\}$)"},
      {"POST", "/api/vpn/ppp/secrets/secret-0/state", R"({"enabled":true})", 404,
       R"({"error":true,"message":"secret not found"})"},
      {"DELETE", "/api/vpn/ppp/active/eth0", "", 400, R"({"error":true,"message":"invalid ppp interface"})"},
      {"DELETE", "/api/vpn/ppp/active/ppp3", "", 200, R"({"interface":"ppp3","success":true})"},
      {"GET", "/api/vpn/ppp/active", "", 200, "[]"},
      {"POST", "/api/vpn/servers/pppoe", "nope", 400, R"({"error":true,"message":"invalid request body"})"},
      {"POST", "/api/vpn/servers/pptp", R"({"enabled":false})", 200, R"({"success":true})"},
      {"POST", "/api/vpn/servers/l2tp", R"({"enabled":false,"ipsec_secret":"l2tp-secret"})", 200,
       R"({"success":true})"},
      {"POST", "/api/vpn/servers/l2tp", R"({"enabled":true,"use_ipsec":"required"})", 400,
       R"({"error":true,"message":"use_ipsec: only \"no\": this router does not protect L2TP with IPsec; protect it )"
       R"(with an IPsec tunnel instead"})"},
      {"POST", "/api/vpn/servers/ipsec", R"({"enabled":false,"preshared_key":"rw-secret"})", 200,
       R"({"success":true})"},
      {"POST", "/api/vpn/ipsec/tunnels", R"({"remote_addrs":"192.0.2.2"})", 400,
       R"({"error":true,"message":"invalid request body"})"},
      {"POST", "/api/vpn/ipsec/tunnels", R"({"name":"t","remote_addrs":"192.0.2.2","preshared_key":"s2s-secret"})", 200,
       R"({"name":"t","success":true})"},
      {"POST", "/api/vpn/ipsec/tunnels/u/state", R"({"enabled":false})", 404,
       R"({"error":true,"message":"connection \"u\" not found"})"},
      {"POST", "/api/vpn/ipsec/tunnels/u/start", "", 404, R"({"error":true,"message":"connection \"u\" not found"})"},
      {"POST", "/api/vpn/ipsec/tunnels/t/start", "", 200, R"({"name":"t","status":"CONNECTING","success":true})"},
      {"POST", "/api/vpn/ipsec/tunnels/t/state", "", 400,
       R"({"error":true,"message":"\"enabled\" is required: true or false"})"},
      {"POST", "/api/vpn/ipsec/tunnels/t/state", R"({"disabled":true})", 200,
       R"({"enabled":false,"name":"t","success":true})"},
  };
  for (const Step& s : steps) {
    // The steps share the same expectations, so the trace is what tells which request failed.
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
    auto w = Full(s.method, s.target, s.body);
    EXPECT_EQ(w.status, s.status);
    // front() needs a non-empty string, so each step must give an answer.
    if (s.answer.front() == '^') {
      // Bodies end in a newline, which has to match before the end anchor: the table's closing '$'
      // is cut off and put back after it, so "^...\}$" becomes "^...\}\n$". A pattern in the table
      // must therefore end in '$'.
      EXPECT_THAT(w.body, MatchesRegex(s.answer.substr(0, s.answer.size() - 1) + "\n$"));
    } else {
      EXPECT_EQ(w.body, s.answer + "\n");
    }
  }
  // The start step was answered with CONNECTING, before any outcome of the connection; the
  // manager's queue is drained so that the reads below meet a settled state.
  WaitQueueIdle(*ipsec_);

  // The read role: no password, no key.
  for (const char* target :
       {"/api/vpn/ppp/secrets", "/api/vpn/servers/l2tp", "/api/vpn/servers/ipsec", "/api/vpn/ipsec/tunnels"}) {
    SCOPED_TRACE(target);
    auto w = As("tok-read", "GET", target);
    EXPECT_EQ(w.status, 200);
    // The password is searched for together with its key, since a bare "p" also occurs in ordinary
    // field names such as "password".
    for (const char* secret : {"\"password\":\"p\"", "l2tp-secret", "rw-secret", "s2s-secret"}) {
      EXPECT_THAT(w.body, Not(HasSubstr(secret)));
    }
  }
  // The two servers hide their key differently: IPsec keeps the field with an empty value, L2TP
  // leaves the field out.
  EXPECT_THAT(As("tok-read", "GET", "/api/vpn/servers/ipsec").body, HasSubstr(R"("preshared_key":"")"));
  EXPECT_THAT(As("tok-read", "GET", "/api/vpn/servers/l2tp").body, Not(HasSubstr("ipsec_secret")));
  // The full role still reads the values, which proves they were stored and that the read role's
  // answers lack them because of the role.
  EXPECT_THAT(Full("GET", "/api/vpn/servers/ipsec").body, HasSubstr("rw-secret"));
  EXPECT_THAT(Full("GET", "/api/vpn/ppp/secrets").body, HasSubstr("\"password\":\"p\""));
  // The body is one the full role could save, so the 403 comes from the role and not from a
  // refused value.
  EXPECT_EQ(As("tok-read", "POST", "/api/vpn/ppp/secrets", R"({"name":"x","password":"y"})").status, 403);
}

TEST_F(PPPServerEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere; the
  // fixture builds no WireGuard manager and no dial-out client, whose routes
  // their own tests cover.
  std::vector<std::string> skip;
  // The list comes from the server's own router, so a newly added route is swept without a change
  // here unless its pattern contains one of the two parts below.
  for (const auto& route : server_->router().routes()) {
    const std::string& path = route->pattern;
    if (path.find("/wireguard") != std::string::npos || path.find("/clients") != std::string::npos) {
      skip.push_back(path);
    }
  }
  // Comparing with an empty list, instead of a flag, makes a failure print the entries the sweep
  // returned.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_, {}, skip), ::testing::IsEmpty());
}

}  // namespace

}  // namespace quenzo::vpn
