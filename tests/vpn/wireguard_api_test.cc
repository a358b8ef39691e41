// The WireGuard endpoints over the real manager on a recording runner, an
// in-memory kernel and temporary files: the answers of each route, the
// three ways to name a peer to delete, and no private or preshared key in
// any answer to the read role.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "core/json.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "vpn/api_handlers.h"
#include "vpn/manager.h"
#include "vpn/members.h"
#include "vpn/vpn_access.h"
#include "vpn/vpn_test_support.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_keys.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Value = core::json::Value;

using test_support::kAlicePrivate;
using test_support::kAlicePublic;
using test_support::kBobPrivate;
using test_support::kBobPublic;

// A key with both '/' and '+' and the '=' of its end.
constexpr const char* kSlashKey = "q/9Z+8gW0bRk3qB6n0tTjcn1y9xEoQ8VZL4p7m2Yx0c=";

// Serves the WireGuard routes from a real manager whose commands and kernel are faked and whose
// files lie in a temporary folder. A request made with Full or As goes through the server to the
// handlers, which reach the manager through the pointers in endpoints_. Those pointers refer to
// other members, so the declaration order matters: server_ comes last and is destroyed first,
// before the facade and the manager its routes use.
class WireGuardEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guards the test data itself: if the constant were not a well-formed key, the tests using it
    // would fail with a 400 that has nothing to do with the route. A fatal failure in SetUp also
    // keeps the test body from running.
    ASSERT_TRUE(IsWireGuardKey(kSlashKey));
    manager_ = std::make_unique<WireGuardManager>(
        runner_, nl_,
        WireGuardOptions{
            .store_dir = tmp_.path() / "vpn", .config_dir = tmp_.path() / "wg", .socket_dir = tmp_.path() / "run"});
    // The manager is handed over twice, as a member of the facade and directly in endpoints_
    // below. Both must be in place before the routes are served.
    ASSERT_TRUE(facade_.Join(WireGuardMember(*manager_)));
    endpoints_ = {.facade = &facade_, .wireguard = manager_.get()};
    // The lambda captures the fixture by reference and binds endpoints_ itself, so the object has
    // to stay where it is while the server lives.
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(endpoints_, Routes()); });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // Sends one request under the given bearer token, which decides the role: tok-full may write,
  // tok-read may only read. The response is already complete when the wait below begins, so it
  // shows the state at the time of the answer, not after the background work.
  api::Response As(const std::string& token, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    auto w = api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
    // Lets queued starts and stops finish before the caller goes on. Without it, the next request
    // or a look at the runner's recorded calls could race with the manager's worker.
    WaitQueueIdle(*manager_);
    return w;
  }
  api::Response Full(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  testutil::TempDir tmp_{"wg-api"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::unique_ptr<WireGuardManager> manager_;
  Manager facade_;
  Endpoints endpoints_;
  std::unique_ptr<api::Server> server_;
};

// The steps share one manager and run in order. Creating wg0 without a port gives it 51820, which
// is why wg1 on 51820 conflicts. wg0 holds Alice's private key, which is why her public key is
// refused as a peer. The final status counts one interface and one peer, showing that the refused
// steps stored nothing.
TEST_F(WireGuardEndpoints, RoutesAnswerAsTheyShould) {
  // Bodies are raw strings, so \n in them reaches the server as a JSON escape and becomes a real
  // newline only in the decoder. An answer containing )" needs a delimiter such as R"J( to keep
  // the literal from ending early.
  struct Step {
    std::string method, target, body;
    int status;
    std::string answer;  // exact, or the beginning when it ends in '*'
  } steps[] = {
      {"POST", "/api/vpn/wireguard/interfaces", "{", 400, R"({"error":true,"message":"invalid request body"})"},
      {"POST", "/api/vpn/wireguard/interfaces", "{}", 400,
       R"J({"error":true,"message":"interface name is required (e.g. wg0)"})J"},
      {"POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg0","comment":"a\nPostUp = touch /run/pwned"})", 400,
       R"({"error":true,"message":"invalid request body: comment must not contain control characters"})"},
      {"POST", "/api/vpn/wireguard/interfaces", R"({"name":"../x"})", 400,
       R"({"error":true,"message":"name: invalid interface name \"../x\""})"},
      {"POST", "/api/vpn/wireguard/interfaces",
       std::string(R"({"name":"wg0","address":"10.9.0.1/24","private_key":")") + kAlicePrivate + "\"}", 200,
       R"({"changed":true,"name":"wg0","success":true})"},
      // A second interface on wg0's port would never come up.
      {"POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg1","listen_port":51820})", 409,
       R"({"error":true,"message":"listen_port: 51820 is the listen port of interface wg0"})"},
      {"POST", "/api/vpn/wireguard/peers", R"({"interface":"wg0"})", 400,
       R"({"error":true,"message":"interface and public_key are required"})"},
      {"POST", "/api/vpn/wireguard/peers", std::string(R"({"interface":"wg0","public_key":")") + kAlicePublic + "\"}",
       400, R"({"error":true,"message":"peer public key cannot be identical to interface wg0 public key"})"},
      {"POST", "/api/vpn/wireguard/peers",
       std::string(R"({"interface":"wg0","public_key":")") + kBobPublic +
           R"(","endpoint_address":"198.51.100.7:51820","allowed_ips":["10.9.0.2/32"],"preshared_key":")" +
           kBobPrivate + "\"}",
       200, std::string(R"({"interface":"wg0","public_key":")") + kBobPublic + R"(","success":true})"},
      {"POST", "/api/vpn/wireguard/peers/state", "", 400,
       R"({"error":true,"message":"\"enabled\" is required: true or false"})"},
      {"POST", "/api/vpn/wireguard/peers/state", R"({"enabled":true})", 400,
       R"({"error":true,"message":"interface and public_key are required"})"},
      {"POST", "/api/vpn/wireguard/peers/state",
       std::string(R"({"interface":"wg0","public_key":")") + kAlicePublic + "\",\"disabled\":false}", 400,
       std::string(R"({"error":true,"message":"peer with public key )") + kAlicePublic +
           R"( not found on interface wg0"})"},
      {"POST", "/api/vpn/wireguard/interfaces/wg9/state", R"({"enabled":false})", 404,
       R"({"error":true,"message":"interface \"wg9\" not found"})"},
      // A body that is there but unreadable is refused, not taken for "off".
      {"POST", "/api/vpn/wireguard/interfaces/wg0/state", "garbage", 400,
       R"({"error":true,"message":"the body must be a JSON object giving \"enabled\": true or false"})"},
      {"POST", "/api/vpn/wireguard/calc-pubkey", "{}", 400, R"({"error":true,"message":"private_key is required"})"},
      {"POST", "/api/vpn/wireguard/calc-pubkey", R"({"private_key":"nope"})", 400,
       R"({"error":true,"message":"failed to derive public key: *)"},
      {"POST", "/api/vpn/wireguard/calc-pubkey", std::string(R"({"private_key":")") + kBobPrivate + "\"}", 200,
       std::string(R"({"public_key":")") + kBobPublic + "\"}"},
      {"POST", "/api/vpn/wireguard/client-config", "{}", 400, R"({"error":true,"message":"interface is required"})"},
      {"POST", "/api/vpn/wireguard/client-config", R"({"interface":"wg5"})", 404,
       R"({"error":true,"message":"interface wg5 not found"})"},
      {"POST", "/api/vpn/wireguard/client-config", R"({"interface":"wg0","endpoint":"host\nPostUp=x"})", 400,
       R"({"error":true,"message":"invalid request body: endpoint must not contain control characters"})"},
      {"DELETE", "/api/vpn/wireguard/interfaces/..%2Fx", "", 400,
       R"({"error":true,"message":"invalid interface name \"../x\""})"},
      {"GET", "/api/vpn/status", "", 200,
       R"({"total_wireguard":1,"active_wireguard":0,"total_wg_peers":1,"total_active_tunnels":0})"},
  };
  // Checks inside the loop are EXPECTs, so one wrong answer does not hide the rest. A failure in
  // the step that creates wg0 will, however, bring failures in later steps that rely on it.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
    auto w = Full(s.method, s.target, s.body);
    EXPECT_EQ(w.status, s.status);
    // For the private key "nope" the expected text ends in "public key: *"; the star is cut off
    // and the rest compared as a prefix, which leaves the wording of the cause open. back() needs
    // a non-empty answer, so each step must give one.
    if (s.answer.back() == '*') {
      EXPECT_THAT(w.body, ::testing::StartsWith(s.answer.substr(0, s.answer.size() - 1)));
    } else {
      // The server ends a JSON body with a newline, which the table leaves out.
      EXPECT_EQ(w.body, s.answer + "\n");
    }
  }
}

TEST_F(WireGuardEndpoints, ClientConfigurationAndKeys) {
  ASSERT_EQ(Full("POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg0"})").status, 200);
  // With neither a public nor a private key in the request, the route makes a new pair for the
  // client and stores the peer.
  auto made =
      core::json::Parse(
          Full("POST", "/api/vpn/wireguard/client-config", R"({"interface":"wg0","address":"10.9.0.2/32"})").body)
          .value();
  const std::string fresh = made["client_private_key"];
  EXPECT_TRUE(IsWireGuardKey(fresh));
  EXPECT_THAT(made["config"].get<std::string>(), HasSubstr("PrivateKey = " + fresh + "\n"));
  // The new client is a stored peer under the public key of that private
  // key, so the configuration can connect; the private key is not stored.
  const std::string fresh_public = made["client_public_key"];
  // Deriving the public key again proves that the two returned keys belong together, not merely
  // that each is well formed.
  EXPECT_EQ(CalcPublicKey(fresh).value(), fresh_public);
  EXPECT_TRUE(made["new_peer"].get<bool>());
  // Read with the full role on purpose: that role is shown stored secrets, so the missing private
  // key below means it was not stored, rather than being hidden from the reader.
  const std::string peers = Full("GET", "/api/vpn/wireguard/peers?interface=wg0").body;
  EXPECT_THAT(peers, HasSubstr(fresh_public));
  EXPECT_THAT(peers, HasSubstr("10.9.0.2/32"));
  EXPECT_THAT(peers, Not(HasSubstr(fresh)));

  // An existing peer's configuration leaves the private key to the user and
  // says so; it takes the peer's address.
  auto existing = core::json::Parse(Full("POST", "/api/vpn/wireguard/client-config",
                                         R"({"interface":"wg0","public_key":")" + fresh_public + "\"}")
                                        .body)
                      .value();
  // Naming a stored peer's public key makes no new pair. The private key was handed out once, in
  // the first answer, and cannot be given again.
  EXPECT_FALSE(existing["private_key_included"].get<bool>());
  EXPECT_FALSE(existing.contains("client_private_key"));
  EXPECT_THAT(existing["config"].get<std::string>(), HasSubstr("\nPrivateKey = \nAddress = 10.9.0.2/32\n"));
  EXPECT_THAT(existing["config"].get<std::string>(), HasSubstr("# PrivateKey: the router never had"));
  EXPECT_THAT(existing["note"].get<std::string>(), HasSubstr("fill in PrivateKey"));
  // Bob's key is not stored yet, so naming it is a 404 and does not create a peer. This has to
  // come before the next request, which does store it.
  EXPECT_EQ(Full("POST", "/api/vpn/wireguard/client-config",
                 std::string(R"({"interface":"wg0","public_key":")") + kBobPublic + "\"}")
                .status,
            404);

  // A given private key: its public key is what gets stored.
  auto given = core::json::Parse(Full("POST", "/api/vpn/wireguard/client-config",
                                      std::string(R"({"interface":"wg0","private_key":")") + kBobPrivate + "\"}")
                                     .body)
                   .value();
  // The private key is echoed to the caller, while the peer list gains the public key derived from
  // it.
  EXPECT_EQ(given["client_private_key"], kBobPrivate);
  EXPECT_THAT(Full("GET", "/api/vpn/wireguard/peers?interface=wg0").body, HasSubstr(kBobPublic));

  auto keys = core::json::Parse(Full("POST", "/api/vpn/wireguard/genkeys").body).value();
  // The generated pair is checked by derivation, as its values differ from run to run.
  EXPECT_EQ(CalcPublicKey(keys["private_key"].get<std::string>()).value(), keys["public_key"]);
}

// The pair to delete comes from the path (the key with its slashes), else
// the query, else the body.
TEST_F(WireGuardEndpoints, PeerDeleteFindsThePairThreeWays) {
  ASSERT_EQ(Full("POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg0"})").status, 200);
  // Adds a peer to wg0. An ASSERT in a lambda returns from the lambda alone, so after a failed add
  // the test still goes on to its deletes.
  auto add = [&](const char* key) {
    auto w =
        Full("POST", "/api/vpn/wireguard/peers", std::string(R"({"interface":"wg0","public_key":")") + key + "\"}");
    ASSERT_EQ(w.status, 200) << w.body;
  };
  // One peer for each way of naming the pair.
  add(kSlashKey);
  add(kBobPublic);
  // Alice's private key serves here merely as a third distinct key. The add accepts it as a public
  // key because it has the right form, and wg0 was made without a given key, so it does not clash.
  add(kAlicePrivate);
  // The key is put in the path unescaped. Its slash splits it into two segments, q and the rest,
  // so the route has to take everything after wg0/ as the key and leave the plus sign as it is.
  auto w = Full("DELETE", std::string("/api/vpn/wireguard/peers/wg0/") + kSlashKey);
  EXPECT_EQ(w.status, 200) << w.body;
  // The answer repeats the key, which shows that it was put together whole and not cut at the
  // slash.
  EXPECT_THAT(w.body, HasSubstr(std::string("\"public_key\":\"") + kSlashKey + "\""));
  // The query names the interface but no key, so half a pair there must not keep the handler from
  // reading the body.
  w = Full("DELETE", "/api/vpn/wireguard/peers?interface=wg0",
           std::string(R"({"interface":"wg0","public_key":")") + kBobPublic + "\"}");
  EXPECT_EQ(w.status, 200) << w.body;
  w = Full("POST", "/api/vpn/wireguard/peers/delete",
           std::string(R"({"interface":"wg0","public_key":")") + kAlicePrivate + "\"}");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(manager_->ListPeers("").size(), 0U);
  // With no key in path, query or body the request is incomplete, which is a 400 even though no
  // peer is left to delete.
  EXPECT_EQ(Full("DELETE", "/api/vpn/wireguard/peers?interface=wg0").status, 400);
}

// A pair no interface name and key could be is refused on every route,
// naming its field, before anything runs; the stored peer stays.
TEST_F(WireGuardEndpoints, PeerDeleteOfMalformedNamesIsRefused) {
  ASSERT_EQ(Full("POST", "/api/vpn/wireguard/interfaces", R"({"name":"wg0"})").status, 200);
  ASSERT_EQ(
      Full("POST", "/api/vpn/wireguard/peers", std::string(R"({"interface":"wg0","public_key":")") + kBobPublic + "\"}")
          .status,
      200);
  // Taken before the refused deletes and compared as a whole at the end, so a change to any listed
  // field of the peer would show.
  const std::string stored = Full("GET", "/api/vpn/wireguard/peers").body;
  // In the query, wg%000 decodes to wg, a zero byte and the digit 0. The message writes the zero
  // byte as \x00, which gives wg\x000, and JSON then doubles the backslash.
  const std::string bad_name = R"({"error":true,"message":"interface: invalid interface name \"wg\\x000\""})"
                               "\n";
  // The message contains )" after base64, so the raw string carries the delimiter j.
  const std::string bad_key = R"j({"error":true,"message":"public_key: not a WireGuard key (32 bytes in base64)"})j"
                              "\n";
  struct Case {
    std::string method, target, body;
    std::string answer;
  };
  const std::string bob(kBobPublic);
  const std::vector<Case> cases = {
      // In a body the decoder refuses the control character, naming the member.
      {"POST", "/api/vpn/wireguard/peers/delete", R"({"interface":"wg\u00000","public_key":")" + bob + "\"}",
       R"({"error":true,"message":"invalid request body: interface must not contain control characters"})"
       "\n"},
      {"POST", "/api/vpn/wireguard/peers/delete", R"({"interface":"wg0","public_key":"a\u0000b"})",
       R"({"error":true,"message":"invalid request body: public_key must not contain control characters"})"
       "\n"},
      {"DELETE", "/api/vpn/wireguard/peers?interface=wg%000&public_key=" + bob, "", bad_name},
      {"DELETE", "/api/vpn/wireguard/peers?interface=wg0&public_key=a%00b", "", bad_key},
      {"DELETE", "/api/vpn/wireguard/peers/-f/" + bob, "",
       R"({"error":true,"message":"interface: invalid interface name \"-f\""})"
       "\n"},
      {"DELETE", "/api/vpn/wireguard/peers/wg0/not-a-key", "", bad_key},
  };
  // Drops what the set-up requests ran. Full waited for the queue after each of them, so no late
  // call of theirs can turn up after this point.
  runner_.ClearCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = Full(c.method, c.target, c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.answer);
  }
  // An empty record shows that the refusals came before any command was run.
  EXPECT_THAT(runner_.CallLines(), ::testing::IsEmpty());
  EXPECT_EQ(Full("GET", "/api/vpn/wireguard/peers").body, stored);
}

// Stores two secrets, the interface's private key and the peer's preshared key, then reads them
// back with both roles.
TEST_F(WireGuardEndpoints, TheReadRoleSeesNoKeyThatIsSecret) {
  ASSERT_EQ(Full("POST", "/api/vpn/wireguard/interfaces",
                 std::string(R"({"name":"wg0","private_key":")") + kAlicePrivate +
                     R"(","peers":[{"interface":"wg0","public_key":")" + kBobPublic + R"(","preshared_key":")" +
                     kBobPrivate + "\"}]}")
                .status,
            200);
  // Sends the same peer by itself after it was already listed inside the interface's body; the
  // repeat must also answer 200.
  ASSERT_EQ(Full("POST", "/api/vpn/wireguard/peers",
                 std::string(R"({"interface":"wg0","public_key":")") + kBobPublic + R"(","preshared_key":")" +
                     kBobPrivate + "\"}")
                .status,
            200);
  for (const char* target : {"/api/vpn/wireguard/interfaces", "/api/vpn/wireguard/peers",
                             "/api/vpn/wireguard/peers?interface=wg0", "/api/vpn/status"}) {
    SCOPED_TRACE(target);
    auto w = As("tok-read", "GET", target);
    EXPECT_EQ(w.status, 200);
    EXPECT_THAT(w.body, Not(HasSubstr(kAlicePrivate)));
    EXPECT_THAT(w.body, Not(HasSubstr(kBobPrivate)));
    // For the read role the member is left out altogether, not just emptied. private_key is
    // treated differently: the check after the loop expects it to be there with an empty value.
    EXPECT_THAT(w.body, Not(HasSubstr("preshared_key")));
  }
  EXPECT_THAT(As("tok-read", "GET", "/api/vpn/wireguard/interfaces").body, HasSubstr(R"("private_key":"")"));
  // The full role sees what is stored.
  EXPECT_THAT(Full("GET", "/api/vpn/wireguard/interfaces").body, HasSubstr(kAlicePrivate));
  // Without this and the line before it, the loop above would also pass if the secrets had never
  // been stored.
  EXPECT_THAT(Full("GET", "/api/vpn/wireguard/peers").body, HasSubstr(kBobPrivate));
  // The read role changes nothing.
  EXPECT_EQ(As("tok-read", "POST", "/api/vpn/wireguard/genkeys").status, 403);
  // Besides handing out a private key, this route can store a new peer, so it counts as a write.
  EXPECT_EQ(As("tok-read", "POST", "/api/vpn/wireguard/client-config", R"({"interface":"wg0"})").status, 403);
}

TEST_F(WireGuardEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere; the
  // fixture builds no PPP or IPsec manager, whose routes their own test sweeps.
  std::vector<std::string> skip;
  // Gathers the routes to leave out by pattern: whatever lacks /wireguard is skipped. A WireGuard
  // route added later is therefore swept without a change here.
  for (const auto& route : server_->router().routes()) {
    if (route->pattern.find("/wireguard") == std::string::npos) {
      skip.push_back(route->pattern);
    }
  }
  // The sweep returns its complaints as a list, so an empty one is a pass and a failure prints the
  // routes concerned.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_, {}, skip), ::testing::IsEmpty());
}

}  // namespace

}  // namespace quenzo::vpn
