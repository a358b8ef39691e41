// The ZoroROV endpoints over the real manager on the fake host and in-memory
// sockets: plain-text errors, JSON successes, every refused value a 400
// naming its key with nothing stored, and no key for the read role.
#include "zororov/api_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_test_util.h"
#include "core/json.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/temp_dir.h"
#include "vpn/manager.h"
#include "zororov/component.h"
#include "zororov/manager.h"

namespace quenzo::zororov {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using api::Response;

constexpr const char* kJSON = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder, new
// fakes and no tunnels, and none sees what another stored.
class ZoroROVEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager gets raw pointers to the fakes, so it changes no real device or socket; its
    // store file lies in the temporary folder, where a test can look for it.
    manager_ = std::make_unique<Manager>(ManagerOptions{.file = dir_ / "vpn" / "zororov_instances.json",
                                                        .io = &io_,
                                                        .runner = &host_.runner,
                                                        .netlink = &host_.netlink});
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*manager_, Routes()); });
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may use
    // server_ without checking it.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  // The token decides the role: "tok-full" sees the keys, "tok-read" gets them blanked.
  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  Response Full(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  // The order of these members matters. io_ takes the address of host_'s netlink, and manager_
  // points at both fakes. Destruction runs in reverse, so the server goes first, then the manager,
  // and only then what they use.
  testutil::TempDir dir_{"zororov-api"};
  host::FakeHost host_;
  host::FakeTunnelIO io_{nullptr, "192.0.2.1", &host_.netlink};
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<api::Server> server_;
};

// One long story about a single tunnel: the id from the first answer is used in the later
// requests, so the steps cannot be reordered.
TEST_F(ZoroROVEndpoints, SaveListStateStartStopDelete) {
  // Only mode and psk are sent; the answer must show that id and name were filled in and that the
  // tunnel was started.
  auto w = Full("POST", "/api/vpn/zororov/tunnels", R"({"mode":"server","psk":"secret pre-shared key"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), kJSON);
  auto t = core::json::Decode<TunnelInstance>(w.body);
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(t->id, StartsWith("zororov-"));
  EXPECT_EQ(t->name, "zororov0");
  EXPECT_TRUE(t->running);
  const std::string base = "/api/vpn/zororov/tunnels/" + t->id;

  // Sending the id of an existing tunnel changes that tunnel instead of adding one, and its own
  // unchanged key is no conflict. No port was sent, yet the answer must carry 51830, the number
  // the port conflict below relies on.
  w = Full("POST", "/api/vpn/zororov/tunnels",
           R"({"id":")" + t->id + R"(","name":"zr0","mode":"server","psk":"secret pre-shared key","mtu":1400})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, HasSubstr("\"running\":true"));
  EXPECT_THAT(w.body, HasSubstr("\"listen_port\":51830"));

  // The read role sees no key; the full role does.
  EXPECT_THAT(As("tok-read", "GET", "/api/vpn/zororov/tunnels").body, HasSubstr("\"psk\":\"\""));
  EXPECT_THAT(Full("GET", "/api/vpn/zororov/tunnels").body, HasSubstr("\"psk\":\"secret pre-shared key\""));
  EXPECT_THAT(Full("GET", "/api/vpn/zororov/stats").body,
              StartsWith("{\"total_tunnels\":1,\"active_tunnels\":1,\"total_rx_bytes\":0"));
  // A second tunnel of the same key: a conflict naming the first, nothing stored.
  w = Full("POST", "/api/vpn/zororov/tunnels", R"({"name":"zr1","mode":"client","psk":"secret pre-shared key"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_THAT(w.body, StartsWith("psk is already the key of tunnel zr0 (" + t->id + ")"));
  // The refusal names the tunnel that holds the key but must not repeat the key itself.
  EXPECT_THAT(w.body, Not(HasSubstr("secret pre-shared key")));
  // A port another tunnel listens on or another program holds: a conflict
  // naming the holder, nothing stored.
  io_.HoldUdp(51900, "iperf3 (pid 4242)");
  // A new key is used here so that the port is the only possible conflict: 51830 belongs to zr0.
  w = Full("POST", "/api/vpn/zororov/tunnels",
           R"({"name":"zr1","mode":"client","psk":"other pre-shared key","listen_port":51830})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "listen_port: 51830 is the listen port of tunnel zr0 (" + t->id + ")\n");
  // No tunnel uses 51900, so this refusal can only come from the holder registered with the fake
  // sockets.
  w = Full("POST", "/api/vpn/zororov/tunnels",
           R"({"name":"zr1","mode":"server","psk":"other pre-shared key","listen_port":51900})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "listen_port: 51900 is in use by iperf3 (pid 4242)\n");
  // Still one tunnel, so none of the three refused requests left anything behind.
  EXPECT_EQ(core::json::Parse(Full("GET", "/api/vpn/zororov/tunnels").body)->size(), 1u);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // These run in order on the same tunnel, and the DELETE must stay last because the rows before
  // it need the tunnel. A body with only "enabled" is accepted as well as one with "disabled".
  // Stopping an unknown tunnel succeeds, while starting it or setting its state is a 404.
  const Case cases[] = {
      {"POST", base + "/state", "", 400, "\"disabled\" is required: true or false\n"},
      {"POST", base + "/state", R"({"disabled":"yes"})", 400,
       "json: cannot decode string into \"disabled\" (boolean)\n"},
      {"POST", base + "/state", R"({"enabled":false})", 200, "{\"success\":true}\n"},
      {"POST", base + "/state", R"({"disabled":true})", 200, "{\"success\":true}\n"},
      {"POST", "/api/vpn/zororov/tunnels/nope/state", R"({"disabled":true})", 404, "tunnel not found: nope\n"},
      {"POST", base + "/start", "", 200, "{\"success\":true}\n"},
      {"POST", "/api/vpn/zororov/tunnels/nope/start", "", 404, "tunnel not found: nope\n"},
      {"POST", base + "/stop", "", 200, "{\"success\":true}\n"},
      {"POST", "/api/vpn/zororov/tunnels/nope/stop", "", 200, "{\"success\":true}\n"},
      {"DELETE", base, "", 200, "{\"success\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Full(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Successes are JSON and errors plain text, so the expected type follows from the status.
    EXPECT_EQ(r.headers.Get("Content-Type"), c.status == 200 ? kJSON : kText);
  }
  // An empty list proves that the delete worked and that the requests for "nope" created nothing.
  EXPECT_EQ(Full("GET", "/api/vpn/zororov/tunnels").body, "[]\n");
}

TEST_F(ZoroROVEndpoints, BadValuesAnswer400NamingTheKeyAndStoreNothing) {
  struct Case {
    const char* body;
    const char* answer;  // the beginning of the plain-text answer
  };
  // The key "k pre-shared key" is exactly 16 bytes, the shortest allowed, so in those rows the
  // named value is the only fault. Several rows sit next to a limit: an mtu of 67 under 68, and
  // "fifteen bytes!!" with 15 bytes. With an empty object mode is reported before psk. In the
  // newline row the raw string keeps \n as two characters, so it is the JSON decoder that turns
  // them into a control character.
  const Case cases[] = {
      {R"({"name":)", "invalid request body"},
      {R"({"mtu":"big"})", "invalid request body"},
      // What a tunnel needs to work has no default.
      {R"({})", "mode is required: server or client"},
      {R"({"mode":"server"})", "psk is required"},
      {R"({"mode":"client","psk":"k pre-shared key","listen_port":70000})", "listen_port must be between 0 and 65535"},
      {R"({"mode":"client","psk":"k pre-shared key","remote_endpoint":"198.51.100.1:99999"})",
       "invalid remote_endpoint"},
      {R"({"mode":"client","psk":"k pre-shared key","remote_endpoint":"198.51.100.1"})", "invalid remote_endpoint"},
      {R"({"name":"this-name-is-too-long","mode":"client","psk":"k pre-shared key"})", "invalid name"},
      {R"({"name":"zr;0","mode":"client","psk":"k pre-shared key"})", "invalid name"},
      {R"({"mode":"client","psk":"k pre-shared key","mtu":9000})", "mtu must be between 68 and 2020"},
      {R"({"mode":"client","psk":"k pre-shared key","mtu":67})", "mtu must be between 68 and 2020"},
      {R"({"name":"zr0","psk":"k pre-shared key","mode":"bridge"})", "invalid mode"},
      {R"({"mode":"client","psk":"k pre-shared key","local_address":"10.1.1.1/33"})", "invalid local_address"},
      // An address no link can hold: the listing would show it on the device.
      {R"({"mode":"client","psk":"k pre-shared key","local_address":"0.0.0.1/8"})", "invalid local_address"},
      {R"({"mode":"client","psk":"k pre-shared key","local_address":"239.1.1.1/24"})", "invalid local_address"},
      {R"({"mode":"client","psk":"k pre-shared key","local_address":"255.255.255.255/32"})", "invalid local_address"},
      // A key short enough to be guessed from one datagram, or one that
      // would not survive a line of a file.
      {R"({"mode":"client","psk":"k"})", "psk must be at least 16 bytes"},
      {R"({"mode":"client","psk":"fifteen bytes!!"})", "psk must be at least 16 bytes"},
      {R"({"mode":"client","psk":"a pre-shared key\nwith a newline"})",
       "invalid request body: psk must not contain control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Full("POST", "/api/vpn/zororov/tunnels", c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.headers.Get("Content-Type"), kText);
    // Only the beginning is compared, as the message may go on with details of the fault.
    EXPECT_THAT(w.body, StartsWith(c.answer));
  }
  // A key of more than 256 bytes: refused as the body is read (no text of a
  // request body is longer).
  auto w = Full("POST", "/api/vpn/zororov/tunnels", R"({"name":"zr0","psk":")" + std::string(257, 'k') + "\"}");
  EXPECT_EQ(w.status, 400);
  // The body has no mode either, so this answer, rather than "mode is required", shows that the
  // 257-byte key was refused while decoding, before the checks of the tunnel's values.
  EXPECT_THAT(w.body, StartsWith("invalid request body"));
  EXPECT_EQ(Full("GET", "/api/vpn/zororov/tunnels").body, "[]\n");
  // The list alone would not show a file written with nothing in it, so the store must not exist
  // at all.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vpn" / "zororov_instances.json"));
}

// The pattern must match the whole body: 64 lower-case hex digits, which is 32 bytes. A generator
// stuck on one value would pass that check, and the comparison of the two answers catches it.
TEST_F(ZoroROVEndpoints, TwoKeysDiffer) {
  auto a = Full("GET", "/api/vpn/zororov/genkey");
  auto b = Full("GET", "/api/vpn/zororov/genkey");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, MatchesRegex("\\{\"key\":\"[0-9a-f]{64}\"\\}\n"));
  EXPECT_NE(a.body, b.body);
}

}  // namespace
}  // namespace quenzo::zororov

namespace quenzo::zororov {
namespace {

// The facade is joined while there are no tunnels, and its later status must count those added
// since, so it has to ask the manager anew rather than keep a copy from the time of joining.
TEST_F(ZoroROVEndpoints, JoinsTheVPNFacade) {
  vpn::Manager facade;
  ASSERT_TRUE(JoinVPN(facade, *manager_).has_value());
  // With no traffic there is nothing to divide by; the ratio must then read as 1.00x with nothing
  // saved.
  EXPECT_EQ(facade.GetOverallStatus().value("zororov_ratio", ""), "1.00x (0% saved)");
  // The two tunnels need different keys, or the second would be refused with 409. Both requests
  // are asserted because the counts below depend on them.
  ASSERT_EQ(
      Full("POST", "/api/vpn/zororov/tunnels", R"({"name":"zr0","mode":"server","psk":"k pre-shared key"})").status,
      200);
  ASSERT_EQ(Full("POST", "/api/vpn/zororov/tunnels",
                 R"({"name":"zr1","mode":"client","psk":"k2 pre-shared key","disabled":true})")
                .status,
            200);
  const core::json::Value s = facade.GetOverallStatus();
  // The fallback of -1 equals none of the expected numbers, so a missing key fails instead of
  // passing as zero.
  EXPECT_EQ(s.value("total_zororov", -1), 2);
  // zr1 was saved as disabled, so it counts in the total of 2 but not among the active ones.
  EXPECT_EQ(s.value("active_zororov", -1), 1);
  EXPECT_EQ(s.value("zororov_saved_bytes", -1), 0);
  EXPECT_EQ(s.value("total_active_tunnels", -1), 1);
}

}  // namespace
// The sweep hands back what it found wrong, so an empty result is a pass and a failure prints the
// entries. The fixture is new here, with no tunnel stored that a name could match.
TEST_F(ZoroROVEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace quenzo::zororov
