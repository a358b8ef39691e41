// The HTTPS listener's life: refusals to start, disabling, restarts (also
// quick, under load and with open streams) and a port in use.
#include "daemon/https_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/answer.h"
#include "api/event_stream.h"
#include "certs/cert_manager.h"
#include "daemon/https_listener_test_support.h"
#include "host/settings_file.h"
#include "http/runtime.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testutil::TempDir;

using https_listener_test::Connect;
using https_listener_test::FreePort;
using https_listener_test::Handshake;
using https_listener_test::HttpsListenerTest;
using https_listener_test::Logged;
using https_listener_test::Peer;
using https_listener_test::PortOpen;
using https_listener_test::Slurp;
using https_listener_test::Spit;

TEST_F(HttpsListenerTest, CannotStart) {
  struct Case {
    std::string what;
    std::string certificate;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no certificate named", "", "[HTTPS] Cannot start www-ssl: no certificate configured (set certificate=<name>)"},
      {"unknown certificate", "nope",
       "[HTTPS] Cannot start www-ssl: failed loading certificate \"nope\": certificate \"nope\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto https = MakeListener();
    SetServiceCertificate(c.certificate);
    int port = FreePort();
    https->StartOrRestart(port, false);
    EXPECT_FALSE(https->Running());
    EXPECT_FALSE(PortOpen(port));
    EXPECT_TRUE(Logged(c.log));
  }
  // A certificate whose files are gone.
  fs::remove(other_.key_path);
  SetServiceCertificate("other");
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  EXPECT_FALSE(https->Running());
  EXPECT_FALSE(PortOpen(port));
  bool logged = false;
  for (const auto& e : logging::GetLogger().List(0, "failed loading certificate \"other\"")) {
    logged = logged || e.message.find("private key file missing") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(HttpsListenerTest, DisableRestartAndClose) {
  auto https = MakeListener();
  int port1 = FreePort();
  https->StartOrRestart(port1, false);
  ASSERT_TRUE(Handshake(port1).ok);

  // A new port: the old listener goes, the new one serves.
  int port2 = FreePort();
  https->StartOrRestart(port2, false);
  EXPECT_TRUE(https->Running());
  EXPECT_FALSE(PortOpen(port1));
  EXPECT_TRUE(Handshake(port2).ok);

  // The same port again works: the old socket was released.
  https->StartOrRestart(port2, false);
  EXPECT_TRUE(Handshake(port2).ok);

  // Disabled: the port closes.
  https->StartOrRestart(port2, true);
  EXPECT_FALSE(https->Running());
  EXPECT_FALSE(PortOpen(port2));
  EXPECT_TRUE(Logged("[HTTPS] Web SSL (www-ssl) listener stopped"));

  // Enabled again, then closed at shutdown.
  https->StartOrRestart(port2, false);
  EXPECT_TRUE(Handshake(port2).ok);
  https->Close();
  EXPECT_FALSE(https->Running());
  EXPECT_FALSE(PortOpen(port2));
  https->Close();  // a second close does nothing
}

TEST_F(HttpsListenerTest, QuickSuccessiveRestartsLeaveOneListener) {
  auto https = MakeListener();
  int port = FreePort();
  for (int i = 0; i < 10; ++i) {
    https->StartOrRestart(port, false);
  }
  EXPECT_TRUE(https->Running());
  EXPECT_TRUE(Handshake(port).ok);
  https->StartOrRestart(port, true);
  EXPECT_FALSE(PortOpen(port));
}

TEST_F(HttpsListenerTest, PortInUse) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  auto https = MakeListener();
  https->StartOrRestart(port, false);
  EXPECT_FALSE(https->Running());
  bool logged = false;
  for (const auto& e :
       logging::GetLogger().List(0, "[HTTPS] Server error: listen tcp 127.0.0.1:" + std::to_string(port))) {
    logged = logged || e.message.find("address already in use") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  ::close(busy);

  // The next change starts a fresh server.
  https->StartOrRestart(port, false);
  EXPECT_TRUE(https->Running());
  EXPECT_TRUE(Handshake(port).ok);
}

TEST_F(HttpsListenerTest, RestartLetsRunningRequestsFinish) {
  // A request shorter than the grace period ends before the restart returns;
  // a longer one finishes on the old server after it.
  struct Case {
    std::chrono::milliseconds request;
    std::chrono::milliseconds grace;
  };
  for (const auto& c : {Case{std::chrono::milliseconds(300), std::chrono::milliseconds(2000)},
                        Case{std::chrono::milliseconds(1500), std::chrono::milliseconds(200)}}) {
    SCOPED_TRACE(c.request.count());
    slow_ = c.request;
    auto https = MakeListener(c.grace);
    int port = FreePort();
    const int before_start = slow_entered_.load();
    https->StartOrRestart(port, false);
    ASSERT_TRUE(https->Running());
    auto pending = std::async(std::launch::async, [port] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      auto res = client.Get("/slow");
      return res ? res->status * 1000 + static_cast<int>(res->body == "slow done") : -1;
    });
    // Restart only once the request runs.
    testutil::Eventually([&] { return slow_entered_.load() != before_start; });
    ASSERT_GT(slow_entered_.load(), before_start);
    int port2 = FreePort();
    https->StartOrRestart(port2, false);
    EXPECT_TRUE(Handshake(port2).ok);
    EXPECT_EQ(pending.get(), 200 * 1000 + 1);
    EXPECT_FALSE(PortOpen(port));
  }
}

// A restart under load: requests and event streams open on the old server
// do not keep its port, the new server serves at once, and closing the
// listener afterwards ends everything the old server still ran (the ASan
// build checks that nothing of it is left behind).
TEST_F(HttpsListenerTest, RestartWithOpenRequestsAndStreams) {
  constexpr int kRequests = 50;
  constexpr int kStreams = 20;
  slow_ = std::chrono::milliseconds(1500);
  auto https = MakeListener();
  const int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());

  std::atomic<bool> stop_streams{false};
  std::atomic<int> first_events{0};
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, port] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      client.set_read_timeout(30, 0);
      bool counted = false;
      client.Get("/stream", [&](const char*, std::size_t) {
        if (!counted) {
          counted = true;
          ++first_events;
        }
        return !stop_streams.load();
      });
    });
  }
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, port] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      auto res = client.Get("/slow");
      if (res && res->status == 200 && res->body == "slow done") {
        ++answered;
      }
    });
  }
  // Restart only once every request and stream runs.
  testutil::Eventually([&] { return slow_entered_.load() >= kRequests && first_events.load() >= kStreams; },
                       std::chrono::seconds(20));
  ASSERT_EQ(slow_entered_.load(), kRequests);
  ASSERT_EQ(first_events.load(), kStreams);

  const int port2 = FreePort();
  https->StartOrRestart(port2, false);
  EXPECT_FALSE(PortOpen(port)) << "the old port still accepts after the grace";
  EXPECT_TRUE(https->Running());
  EXPECT_TRUE(Handshake(port2).ok);

  // The requests finished within the grace; the streams run on.
  testutil::Eventually([&] { return answered.load() >= kRequests; }, std::chrono::seconds(2));
  EXPECT_EQ(answered.load(), kRequests);

  // Shutdown closes the old server's streams along with the new server.
  https->Close();
  EXPECT_FALSE(PortOpen(port2));
  stop_streams = true;
  for (auto& c : clients) {
    c.join();
  }
  https.reset();
}

}  // namespace
}  // namespace quenzo::daemon
