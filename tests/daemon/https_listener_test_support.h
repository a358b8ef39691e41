// The fixture of the HTTPS listener tests: a certificate store, a listener
// on a free port, and what a TLS client sees of it.
#pragma once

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

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/answer.h"
#include "api/event_stream.h"
#include "certs/cert_manager.h"
#include "daemon/https_listener.h"
#include "host/settings_file.h"
#include "http/runtime.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"

// A named namespace: the cases of every source share this one fixture class,
// as GoogleTest requires of the cases of one suite.
namespace quenzo::daemon::https_listener_test {

namespace fs = std::filesystem;

// A failed read and an absent file both give the marker text, so a comparison fails visibly
// instead of the test dereferencing nothing.
inline std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// Overwrites the file in place, not atomically. The stream closes on return, so a handshake made
// afterwards finds the new text; tests that write during handshakes use host::WriteFileAtomic
// instead.
inline void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A free port below the kernel's ephemeral range: a port the kernel hands
// out (bind to port 0) can be taken again at once by an outgoing connection
// of a test running in parallel, before the listener binds it.
inline int FreePort() {
  // One generator per process, seeded at random so that test processes running in parallel tend to
  // pick different ports. It has no lock, so call this from one thread at a time.
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, 29999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With SO_REUSEADDR, a port whose old connections are still in TIME_WAIT counts as free.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The bind is only a probe: the socket is closed again before the port is returned, so the
    // port is not reserved for the caller.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) {
      return port;
    }
  }
  // Zero means that none of the 1000 tries found a free port.
  return 0;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Five seconds for each send or receive, so a server that accepts but never answers cannot hang
  // a test.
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

// Tests the TCP level only: true means something accepts connections, not that TLS works.
inline bool PortOpen(int port) {
  int fd = Connect(port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// What a TLS client sees of the server.
struct Peer {
  // Set when the handshake completed and the server presented a certificate. It says nothing about
  // trust, which is in verify_result.
  bool ok = false;
  std::string error;
  std::string fingerprint;
  std::string common_name;
  // Counts the leaf too, so a certificate sent with its CA gives 2.
  int chain_length = 0;
  // Stays -1 when the handshake fails; X509_V_OK is 0, so the default cannot pass for a verified
  // chain.
  long verify_result = -1;
};

inline Peer Handshake(int port, const std::string& ca_file = "") {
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
  // A chain that does not verify must not end the handshake, as many tests use no CA file. OpenSSL
  // still records the outcome, which SSL_get_verify_result reads below.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    // The get1 call hands over a reference of its own, hence the X509_free. The chain read below
    // belongs to the SSL object and must not be freed.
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
  // OpenSSL's error queue belongs to the thread, so leftovers would otherwise appear in a later
  // call's error text.
  ERR_clear_error();
  return peer;
}

inline bool Logged(const std::string& message) {
  for (const auto& e : logging::GetLogger().List(0, message)) {
    // The filter also lets through longer messages that contain the text, so the whole message is
    // compared.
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
    // The CA comes first because "web" is issued by it and looks it up by name.
    ca_ = Create("ca", "", true);
    web_ = Create("web", "ca");
    other_ = Create("other", "", false, "RSA-2048");  // another key type than web's
  }

  certs::CertificateInfo Create(const std::string& name, const std::string& ca, bool is_ca = false,
                                const std::string& key_type = "ECDSA-P256") {
    core::Result<certs::CertificateInfo> r;
    // For a CA the arguments ca and key_type are ignored; the key is ECDSA-P256 in any case.
    if (is_ca) {
      r = store_->CreateCA(certs::CreateCARequest{.name = name, .key_type = "ECDSA-P256"});
    } else {
      r = store_->CreateCertificate(certs::CreateCertRequest{
          .name = name, .common_name = name + ".example", .ca_name = ca, .key_type = key_type, .is_server = true});
    }
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // A failed creation is reported by the EXPECT above and yields an empty record, so that
    // value() is not called on an error.
    return r.value_or(certs::CertificateInfo{});
  }

  void SetServiceCertificate(std::string name) {
    // Tests change the name while the listener may be reading it on another thread, through the
    // callback passed in MakeListener.
    std::lock_guard lock(mu_);
    service_certificate_ = std::move(name);
  }

  std::unique_ptr<HttpsListener> MakeListener(std::chrono::milliseconds grace = kHttpsGracefulStop) {
    // Both callbacks capture the fixture and the listener is given its runtime and store, so it
    // must be destroyed before the fixture is.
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
            // Counted before the sleep, so a test that sees the number rise knows the request is
            // still running.
            ++slow_entered_;
            std::this_thread::sleep_for(slow_);
            w.body = "slow done";
          } else if (r.path == "/stream") {
            ++streams_entered_;
            // One event goes out at once, which lets a client tell that its stream is open.
            api::StartEventStream(r, w)->Send(api::SortedObject({{"open", true}}));
          } else {
            api::NotFound(r, w);
          }
        },
        HttpsOptions{.host = "127.0.0.1", .graceful_stop = grace});
  }

  // Declared first: it outlives every listener of a test.
  std::unique_ptr<http::Runtime> runtime_ = std::make_unique<http::Runtime>(RuntimeLimits());
  // Declared before the store, so the folder is removed only after the store is gone.
  testutil::TempDir dir_;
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

}  // namespace quenzo::daemon::https_listener_test
