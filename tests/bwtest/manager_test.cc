// The bandwidth-test manager's settings file and history, and its
// endpoints (answer style S) over a real manager with a temporary file,
// against a server of the test's own on the loopback.
#include "bwtest/manager.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "bwtest/api_handlers.h"
#include "core/json.h"
#include "host/net_socket.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::bwtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using api::testing::Call;
using api::testing::StreamEvents;
using core::json::Value;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(ManagerSettings, DefaultsAndAFileThatReplacesThemWhole) {
  testutil::TempDir dir;
  const fs::path file = dir.path() / "bwtest.json";
  {
    Manager m(file);
    ServerStatus st = m.GetServerStatus();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.port, 2000);
    EXPECT_EQ(st.listen_addr, "0.0.0.0");
    EXPECT_TRUE(st.allow_anonymous);
    EXPECT_FALSE(st.running) << "nothing starts before StartServer";
    EXPECT_FALSE(fs::exists(file)) << "no file is written";
  }
  Write(file, R"({"port": 3000})");
  {
    Manager m(file);
    m.StartServer();
    ServerStatus st = m.GetServerStatus();
    EXPECT_FALSE(st.enabled) << "a key the file lacks reads as false";
    EXPECT_FALSE(st.allow_anonymous);
    EXPECT_EQ(st.port, 3000);
    EXPECT_FALSE(st.running);
  }
  Write(file, R"({"enabled": false, "port": 0, "listen_addr": ""})");
  {
    Manager m(file);
    EXPECT_EQ(m.GetServerStatus().port, 2000);
    EXPECT_EQ(m.GetServerStatus().listen_addr, "0.0.0.0");
  }
}

class BwTestEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<Manager>(dir_.path() / "bwtest.json");
    endpoints_ = std::make_unique<Endpoints>(Endpoints{*manager_, streams_, &runs_});
    auto s = api::testing::ServeOnly([this](api::Binder& b) { return b.Serve(*endpoints_, Routes()); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(peer_.Start().has_value());
  }
  void TearDown() override {
    streams_.Close();
    manager_->Stop();
  }
  api::Response Do(const std::string& method, const std::string& path, const std::string& body = {}) {
    return Call(*server_, method, path, {{"Authorization", "Bearer tok-full"}}, body);
  }
  Value Json(const api::Response& w) { return core::json::Parse(w.body).value_or(Value()); }

  testutil::TempDir dir_;
  // The far end of the tests: a server of the test's own on the loopback.
  Server peer_{ServerConfig{.enabled = true, .listen_addr = "127.0.0.1", .allow_anonymous = true}};
  core::TaskGroup streams_;
  tools::RunLimit runs_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Endpoints> endpoints_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(BwTestEndpoints, ServerSettings) {
  // A whole record: what is missing reads as false, 0 or empty.
  api::Response w = Do("POST", "/api/tools/bwtest/server", R"({"port": 2001})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Json(w)["enabled"], false);
  EXPECT_EQ(Json(w)["port"], 2001);
  EXPECT_EQ(Json(w)["running"], false);
  const std::string stored = Slurp(dir_.path() / "bwtest.json");
  EXPECT_EQ(
      stored,
      "{\n  \"enabled\": false,\n  \"port\": 2001,\n  \"listen_addr\": \"0.0.0.0\",\n  \"allow_anonymous\": false,\n"
      "  \"max_sessions\": 0,\n  \"max_duration\": 0,\n  \"max_bandwidth\": 0\n}");
  EXPECT_EQ((fs::status(dir_.path() / "bwtest.json").permissions() & fs::perms::all), fs::perms(0644));

  EXPECT_THAT(Do("POST", "/api/tools/bwtest/server", "{").body, StartsWith("{\"error\":\"Invalid JSON: "));
  EXPECT_EQ(Do("POST", "/api/tools/bwtest/server", "{").status, 400);

  // A port in use while the server is stopped: the bind error, and the
  // file and the status as they were.
  auto busy = host::ListenTCP(*host::SocketAddress::FromLiteral("127.0.0.1", 0));
  ASSERT_TRUE(busy.has_value());
  const int port = busy->LocalAddress()->Port();
  // Enabled on 127.0.0.1 at a port, with more members when given.
  auto enable_on = [&](int at, const std::string& more = "") {
    return Do("POST", "/api/tools/bwtest/server",
              R"({"enabled":true,"port":)" + std::to_string(at) +
                  R"(,"listen_addr":"127.0.0.1","allow_anonymous":true)" + more + "}");
  };
  w = enable_on(port);
  EXPECT_EQ(w.status, 500);
  EXPECT_THAT(Json(w)["error"].get<std::string>(),
              StartsWith("failed to bind BwTest TCP listener on 127.0.0.1:" + std::to_string(port) + ": listen tcp"));
  EXPECT_EQ(Slurp(dir_.path() / "bwtest.json"), stored);
  Value st = Json(Do("GET", "/api/tools/bwtest/server"));
  EXPECT_EQ(st["port"], 2001);
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["running"], false);

  // Enabled on a free port: running, with its limits shown.
  auto free_port = host::ListenTCP(*host::SocketAddress::FromLiteral("127.0.0.1", 0));
  ASSERT_TRUE(free_port.has_value());
  const int running_port = free_port->LocalAddress()->Port();
  free_port->Close();
  w = enable_on(running_port, R"(,"max_sessions":3)");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Json(w)["running"], true);
  EXPECT_EQ(Json(w)["max_sessions"], 3);
  EXPECT_EQ(Json(w)["max_duration"], 600);
  const std::string running_file = Slurp(dir_.path() / "bwtest.json");

  // Moved to the port in use: refused, and the running server neither
  // stops nor changes; a client is served on its port meanwhile.
  SessionRequest probe{.target = "127.0.0.1", .port = running_port, .protocol = "tcp", .duration = 0};
  ASSERT_TRUE(manager_->StartTest(probe).has_value());
  ASSERT_TRUE(testutil::Eventually([&] { return manager_->GetServerStatus().active_sessions == 1; }, 10s));
  w = enable_on(port);
  EXPECT_EQ(w.status, 500) << w.body;
  EXPECT_EQ(Slurp(dir_.path() / "bwtest.json"), running_file);
  st = Json(Do("GET", "/api/tools/bwtest/server"));
  EXPECT_EQ(st["port"], running_port);
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["max_sessions"], 3);
  EXPECT_EQ(st["active_sessions"], 1) << "the running test goes on";
  manager_->StopTest();
  ASSERT_TRUE(manager_->WaitTestEnd({}, std::chrono::steady_clock::now() + 10s));

  // New limits on the same port: taken at once, the sockets kept.
  w = enable_on(running_port, R"(,"max_sessions":1)");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Json(w)["running"], true);
  EXPECT_EQ(Json(w)["max_sessions"], 1);
  busy->Close();

  // Moved to a free port: served there, and no longer on the old one.
  w = enable_on(port);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Json(w)["port"], port);
  EXPECT_EQ(Json(w)["running"], true);
  EXPECT_EQ(manager_->server().BoundPort(), port);
  EXPECT_FALSE(host::ConnectTCP(*host::SocketAddress::FromLiteral("127.0.0.1", running_port), 2s).has_value());
}

TEST_F(BwTestEndpoints, StartStopStatusStreamAndHistory) {
  // With no test at all, a stream ends after one status event.
  api::Response idle = Do("GET", "/api/tools/bwtest/stream");
  EXPECT_EQ(StreamEvents(idle),
            std::vector<std::string>{R"({"error":"","running":false,"summary":null,"type":"status"})"});
  EXPECT_EQ(Do("POST", "/api/tools/bwtest/stop").body, "{\"stopped\":true}\n");

  const std::string body = R"({"target":"127.0.0.1","port":)" + std::to_string(peer_.BoundPort()) +
                           R"(,"protocol":"tcp","direction":"both","bandwidth_limit":8000000,"duration":2})";
  api::Response w = Do("POST", "/api/tools/bwtest/start", body);
  ASSERT_EQ(w.status, 200) << w.body;
  Value st = Json(w);
  EXPECT_EQ(st["running"], true);
  EXPECT_FALSE(st.contains("current_sample"));
  EXPECT_THAT(st["session_id"].get<std::string>(), StartsWith("bw-"));
  w = Do("POST", "/api/tools/bwtest/start", body);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"error\":\"a bandwidth test is already in progress\"}\n");

  // The live stream: samples while it runs, then the status with the summary.
  api::Response live = Do("GET", "/api/tools/bwtest/stream");
  std::vector<std::string> events = StreamEvents(live, 20s);
  ASSERT_GE(events.size(), 3U);
  Value last = *core::json::Parse(events.back());
  EXPECT_EQ(last["type"], "status");
  EXPECT_EQ(last["running"], false);
  EXPECT_GT(last["summary"]["total_tx_bytes"].get<std::int64_t>(), 1'000'000);
  EXPECT_GT(last["summary"]["total_rx_bytes"].get<std::int64_t>(), 1'000'000);
  EXPECT_TRUE(core::json::Parse(events.front()).value()["tx_mbps"].is_number());

  // The finished test enters the history once, however often it is read.
  Do("GET", "/api/tools/bwtest/status");
  Do("GET", "/api/tools/bwtest/status");
  Value history = Json(Do("GET", "/api/tools/bwtest/history"));
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0]["id"], st["session_id"]);
  EXPECT_EQ(history[0]["target"], "127.0.0.1:" + std::to_string(peer_.BoundPort()));
  EXPECT_EQ(history[0]["protocol"], "tcp");

  // A test that fails before its first sample has no summary: no history.
  auto dead = host::ListenTCP(*host::SocketAddress::FromLiteral("127.0.0.1", 0));
  const int dead_port = dead->LocalAddress()->Port();
  dead->Close();
  ASSERT_EQ(Do("POST", "/api/tools/bwtest/start", R"({"port":)" + std::to_string(dead_port) + "}").status, 200);
  ASSERT_TRUE(
      testutil::Eventually([&] { return Json(Do("GET", "/api/tools/bwtest/status"))["running"] == false; }, 10s));
  Value failed = Json(Do("GET", "/api/tools/bwtest/status"));
  EXPECT_THAT(failed["error"].get<std::string>(), StartsWith("Failed to connect to control port 127.0.0.1:"));
  EXPECT_EQ(Json(Do("GET", "/api/tools/bwtest/history")).size(), 1U);
  EXPECT_EQ(Do("POST", "/api/tools/bwtest/start", "nope").status, 400);
}

// A start whose target is no host is refused naming it, before anything
// runs or takes a place: it would only fail in the background.
TEST_F(BwTestEndpoints, MalformedStartsAreRefusedNamingTheField) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"target":"-oProxyCommand=x"})",
       R"({"error":"invalid target \"-oProxyCommand=x\": must be a host name or an IP address"})"},
      {R"({"target":"10.0.0.1; reboot"})",
       R"({"error":"invalid target \"10.0.0.1; reboot\": must be a host name or an IP address"})"},
      {R"({"target":"host name"})",
       R"({"error":"invalid target \"host name\": must be a host name or an IP address"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api::Response w = Do("POST", "/api/tools/bwtest/start", c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.error + "\n");
    Value st = Json(Do("GET", "/api/tools/bwtest/status"));
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st.value("session_id", ""), "") << "nothing started";
    EXPECT_EQ(runs_.Running(), 0U);
  }
}

// A test started from the API takes a place among the session's
// diagnostics at once, and keeps it until the test has ended.
TEST_F(BwTestEndpoints, TestsCountAmongTheDiagnosticsAtOnce) {
  const std::string body = R"({"target":"127.0.0.1","port":)" + std::to_string(peer_.BoundPort()) +
                           R"(,"protocol":"tcp","direction":"send","bandwidth_limit":8000000,"duration":1})";
  {
    // The session's places, taken by pings.
    std::vector<tools::RunLimit::Slot> pings;
    for (std::size_t i = 0; i < runs_.options().per_session; ++i) {
      pings.push_back(runs_.Acquire("tok-full").value());
    }
    api::Response w = Do("POST", "/api/tools/bwtest/start", body);
    EXPECT_EQ(w.status, 429);
    EXPECT_EQ(w.body,
              "{\"error\":\"too many diagnostics running for this session; wait for one to end (at most 4 at "
              "once)\"}\n");
    EXPECT_EQ(Json(Do("GET", "/api/tools/bwtest/status"))["running"], false) << "nothing started";
    pings.pop_back();
    ASSERT_EQ(Do("POST", "/api/tools/bwtest/start", body).status, 200);
    EXPECT_FALSE(runs_.Acquire("tok-full").has_value()) << "the running test holds the session's last place";
  }
  EXPECT_EQ(runs_.Running(), 1U);
  ASSERT_TRUE(
      testutil::Eventually([&] { return Json(Do("GET", "/api/tools/bwtest/status"))["running"] == false; }, 20s));
  EXPECT_TRUE(testutil::Eventually([&] { return runs_.Running() == 0; }, 5s));
}

}  // namespace
TEST_F(BwTestEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace quenzo::bwtest
