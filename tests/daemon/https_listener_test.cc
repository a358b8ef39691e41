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
#include "host/settings_file.h"
#include "http/runtime.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"

namespace quenzo::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testutil::TempDir;

std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A free port below the kernel's ephemeral range: a port the kernel hands
// out (bind to port 0) can be taken again at once by an outgoing connection
// of a test running in parallel, before the listener binds it.
int FreePort() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, 29999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) {
      return port;
    }
  }
  return 0;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PortOpen(int port) {
  int fd = Connect(port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// What a TLS client sees of the server.
struct Peer {
  bool ok = false;
  std::string error;
  std::string fingerprint;
  std::string common_name;
  int chain_length = 0;
  long verify_result = -1;
};

Peer Handshake(int port, const std::string& ca_file = "") {
  Peer peer;
  int fd = Connect(port);
  if (fd < 0) {
    peer.error = "connect failed";
    return peer;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert != nullptr) {
      peer.ok = true;
      peer.fingerprint = certs::Fingerprint(cert);
      peer.common_name = certs::SubjectCommonName(cert);
      X509_free(cert);
    }
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    peer.chain_length = chain != nullptr ? sk_X509_num(chain) : 0;
    peer.verify_result = SSL_get_verify_result(ssl);
    SSL_shutdown(ssl);
  } else {
    peer.error = certs::TakeOpenSSLError("handshake failed");
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  ERR_clear_error();
  return peer;
}

bool Logged(const std::string& message) {
  for (const auto& e : logging::GetLogger().List(0, message)) {
    if (e.message == message) {
      return true;
    }
  }
  return false;
}

class HttpsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::GetLogger();
    auto s = certs::NewCertManager(dir_.path() / "certs");
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
    ca_ = Create("ca", "", true);
    web_ = Create("web", "ca");
    other_ = Create("other", "", false, "RSA-2048");  // another key type than web's
  }

  certs::CertificateInfo Create(const std::string& name, const std::string& ca, bool is_ca = false,
                                const std::string& key_type = "ECDSA-P256") {
    core::Result<certs::CertificateInfo> r;
    if (is_ca) {
      r = store_->CreateCA(certs::CreateCARequest{.name = name, .key_type = "ECDSA-P256"});
    } else {
      r = store_->CreateCertificate(certs::CreateCertRequest{
          .name = name, .common_name = name + ".example", .ca_name = ca, .key_type = key_type, .is_server = true});
    }
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(certs::CertificateInfo{});
  }

  void SetServiceCertificate(std::string name) {
    std::lock_guard lock(mu_);
    service_certificate_ = std::move(name);
  }

  std::unique_ptr<HttpsListener> MakeListener(std::chrono::milliseconds grace = kHttpsGracefulStop) {
    return std::make_unique<HttpsListener>(
        *runtime_,
        [this] {
          std::lock_guard lock(mu_);
          return service_certificate_;
        },
        *store_,
        [this](api::Request& r, api::Response& w) {
          w.headers.Set("Content-Type", "text/plain");
          if (r.path == "/hello") {
            w.body = "hello over tls";
          } else if (r.path == "/slow") {
            ++slow_entered_;
            std::this_thread::sleep_for(slow_);
            w.body = "slow done";
          } else if (r.path == "/stream") {
            ++streams_entered_;
            api::StartEventStream(r, w)->Send(api::SortedObject({{"open", true}}));
          } else {
            api::NotFound(r, w);
          }
        },
        HttpsOptions{.host = "127.0.0.1", .graceful_stop = grace});
  }

  // Declared first: it outlives every listener of a test.
  std::unique_ptr<http::Runtime> runtime_ = std::make_unique<http::Runtime>(RuntimeLimits());
  TempDir dir_;
  std::unique_ptr<certs::CertManager> store_;
  certs::CertificateInfo ca_, web_, other_;
  std::mutex mu_;
  std::string service_certificate_ = "web";
  std::chrono::milliseconds slow_{300};
  std::atomic<int> slow_entered_{0};
  std::atomic<int> streams_entered_{0};

  static http::Limits RuntimeLimits() {
    http::Limits l;
    l.io_threads = 2;
    l.workers = 64;  // room for every slow request of a test at once
    return l;
  }
};

TEST_F(HttpsListenerTest, ServesTheRoutesWithTheNamedCertificate) {
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());
  EXPECT_TRUE(
      Logged("[HTTPS] Web SSL (www-ssl) server listening on :" + std::to_string(port) + " with certificate \"web\""));

  Peer peer = Handshake(port, ca_.cert_path);
  ASSERT_TRUE(peer.ok) << peer.error;
  EXPECT_EQ(peer.fingerprint, web_.fingerprint);
  EXPECT_EQ(peer.chain_length, 2);  // the leaf and its CA
  EXPECT_EQ(peer.verify_result, X509_V_OK);

  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  auto res = client.Get("/hello");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello over tls");
}

TEST_F(HttpsListenerTest, EveryHandshakeLoadsTheCertificateAfresh) {
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());
  ASSERT_EQ(Handshake(port).fingerprint, web_.fingerprint);

  // The files of "web" replaced by those of "other": served at once.
  std::string web_crt = Slurp(web_.cert_path);
  std::string web_key = Slurp(web_.key_path);
  Spit(web_.cert_path, Slurp(other_.cert_path));
  Spit(web_.key_path, Slurp(other_.key_path));
  Peer replaced = Handshake(port);
  ASSERT_TRUE(replaced.ok) << replaced.error;
  EXPECT_EQ(replaced.fingerprint, other_.fingerprint);
  EXPECT_EQ(replaced.chain_length, 1);

  // Unreadable files: the pair loaded at start serves.
  fs::remove(web_.key_path);
  Peer fallback = Handshake(port);
  ASSERT_TRUE(fallback.ok) << fallback.error;
  EXPECT_EQ(fallback.fingerprint, web_.fingerprint);
  Spit(web_.key_path, "garbage");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);

  // The service now names another certificate: used from the next handshake.
  SetServiceCertificate("other");
  EXPECT_EQ(Handshake(port).fingerprint, other_.fingerprint);
  // A name that does not load, or none at all: the pair loaded at start.
  SetServiceCertificate("missing");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);
  SetServiceCertificate("");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);

  Spit(web_.cert_path, web_crt);
  Spit(web_.key_path, web_key);
  SetServiceCertificate("web");
  EXPECT_EQ(Handshake(port).fingerprint, web_.fingerprint);
}

TEST_F(HttpsListenerTest, HandshakesNeverFailWhileFilesChange) {
  auto https = MakeListener();
  int port = FreePort();
  https->StartOrRestart(port, false);
  ASSERT_TRUE(https->Running());
  const std::string a_crt = Slurp(web_.cert_path), a_key = Slurp(web_.key_path);
  const std::string b_crt = Slurp(other_.cert_path), b_key = Slurp(other_.key_path);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Atomic replacement, as the store itself writes files.
      (void)host::WriteFileAtomic(web_.cert_path, i % 2 ? a_crt : b_crt, 0644);
      (void)host::WriteFileAtomic(web_.key_path, i % 2 ? a_key : b_key, 0600);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  std::mutex seen_mu;
  std::set<std::string> seen;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Peer p = Handshake(port);
        if (!p.ok) {
          ++failures;
          continue;
        }
        std::lock_guard lock(seen_mu);
        seen.insert(p.fingerprint);
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& fp : seen) {
    EXPECT_TRUE(fp == web_.fingerprint || fp == other_.fingerprint) << fp;
  }
}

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
    for (int i = 0; i < 5000 && slow_entered_.load() == before_start; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((slow_entered_.load() < kRequests || first_events.load() < kStreams) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(slow_entered_.load(), kRequests);
  ASSERT_EQ(first_events.load(), kStreams);

  const int port2 = FreePort();
  https->StartOrRestart(port2, false);
  EXPECT_FALSE(PortOpen(port)) << "the old port still accepts after the grace";
  EXPECT_TRUE(https->Running());
  EXPECT_TRUE(Handshake(port2).ok);

  // The requests finished within the grace; the streams run on.
  for (int i = 0; i < 200 && answered.load() < kRequests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
