// TLS handshakes on the www-ssl listener, which loads the certificate's
// files afresh on every handshake, against the stock TLS test server serving
// the same files; and handshakes while the store makes a 4096-bit CA.
//
// Every handshake is a full one (no session resumption) over loopback, one
// at a time, so the time per iteration is the latency of one handshake and
// handshakes/s is its inverse. Both servers run beside the client on this
// machine; compare the real-time columns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "certs/cert_manager.h"
#include "daemon/https_listener.h"
#include "host/runner.h"
#include "http/runtime.h"
#include "logging/log_store.h"

namespace quenzo {
namespace {

namespace fs = std::filesystem;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One full handshake; false when it failed.
bool Handshake(SSL_CTX* ctx, int port) {
  int fd = Connect(port);
  if (fd < 0) {
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

SSL_CTX* ClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

// The store with one ECDSA P-256 and one RSA-2048 server certificate, and
// the two servers for each.
class Lab {
 public:
  static Lab& Get() {
    static Lab* lab = [] {
      auto* l = new Lab();                // lives to the end of the process (listeners' threads use it)...
      std::atexit([] { Get().Stop(); });  // ...which stops the servers and removes the keys
      return l;
    }();
    return *lab;
  }

  // Ends the stock servers and removes the store's folder with its keys.
  void Stop() {
    for (auto& [cert, r] : reference_) {
      if (r.process) {
        r.process->Kill();
        r.process->Wait();
        r.process.reset();
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  certs::CertManager& store() { return *store_; }

  int OurPort(const std::string& cert) {
    auto& l = ours_[cert];
    if (!l.listener) {
      l.port = FreePort();
      l.listener = std::make_unique<daemon::HttpsListener>(
          runtime_, [cert] { return cert; }, *store_, [](api::Request&, api::Response&) {},
          daemon::HttpsOptions{.host = "127.0.0.1"});
      l.listener->StartOrRestart(l.port, false);
      WaitForPort(l.port);
    }
    return l.port;
  }

  int ReferencePort(const std::string& cert) {
    auto& r = reference_[cert];
    if (!r.process) {
      r.port = FreePort();
      auto p = host::Start(
          host::Command{.program = "openssl",
                        .args = {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(r.port), "-cert",
                                 store_->CertPath(cert).string(), "-key", store_->KeyPath(cert).string(), "-www"},
                        .output = host::Command::Output::kStdout});
      if (p) {
        r.process = std::move(*p);
        WaitForPort(r.port);
      }
    }
    return r.process ? r.port : -1;
  }

 private:
  Lab() {
    logging::GetLogger();
    std::string t = (fs::temp_directory_path() / "quenzo-certs-bench-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    store_ = std::move(*certs::NewCertManager(dir_));
    (void)store_->CreateCertificate(certs::CreateCertRequest{
        .name = "ecdsa", .common_name = "bench.example", .key_type = "ECDSA-P256", .is_server = true});
    (void)store_->CreateCertificate(certs::CreateCertRequest{
        .name = "rsa", .common_name = "bench.example", .key_type = "RSA-2048", .is_server = true});
  }

  struct Ours {
    int port = 0;
    std::unique_ptr<daemon::HttpsListener> listener;
  };
  struct Reference {
    int port = 0;
    std::unique_ptr<host::Process> process;
  };

  fs::path dir_;
  http::Runtime runtime_;
  std::unique_ptr<certs::CertManager> store_;
  std::map<std::string, Ours> ours_;
  std::map<std::string, Reference> reference_;
};

void RunHandshakes(benchmark::State& state, int port) {
  if (port < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  SSL_CTX* ctx = ClientContext();
  // The first handshakes of a server warm its caches; they are not measured.
  for (int i = 0; i < 5; ++i) {
    if (!Handshake(ctx, port)) {
      SSL_CTX_free(ctx);
      state.SkipWithError("handshake failed");
      return;
    }
  }
  double worst_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!Handshake(ctx, port)) {
      state.SkipWithError("handshake failed");
      break;
    }
    worst_ms =
        std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.counters["worst_ms"] = worst_ms;
}

void BM_HandshakeOurs(benchmark::State& state, const char* cert) { RunHandshakes(state, Lab::Get().OurPort(cert)); }
void BM_HandshakeReference(benchmark::State& state, const char* cert) {
  RunHandshakes(state, Lab::Get().ReferencePort(cert));
}

// A 4096-bit CA made and deleted over and over beside the handshakes.
class CAMaker {
 public:
  CAMaker()
      : thread_([](std::stop_token stop) {
          auto& store = Lab::Get().store();
          while (!stop.stop_requested()) {
            auto r = store.CreateCA(certs::CreateCARequest{.name = "bigca", .key_type = "RSA-4096"});
            if (r) {
              (void)store.DeleteCertificate("bigca");
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

void BM_HandshakeDuringCAOurs(benchmark::State& state) {
  int port = Lab::Get().OurPort("ecdsa");
  CAMaker maker;
  RunHandshakes(state, port);
}
void BM_HandshakeDuringCAReference(benchmark::State& state) {
  int port = Lab::Get().ReferencePort("ecdsa");
  CAMaker maker;
  RunHandshakes(state, port);
}

BENCHMARK_CAPTURE(BM_HandshakeOurs, ecdsa, "ecdsa")->Name("tls_handshake/ecdsa_p256/ours")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_HandshakeReference, ecdsa, "ecdsa")
    ->Name("tls_handshake/ecdsa_p256/reference")
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_HandshakeOurs, rsa, "rsa")->Name("tls_handshake/rsa_2048/ours")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_HandshakeReference, rsa, "rsa")
    ->Name("tls_handshake/rsa_2048/reference")
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_HandshakeDuringCAOurs)->Name("tls_handshake/during_ca4096/ours")->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_HandshakeDuringCAReference)->Name("tls_handshake/during_ca4096/reference")->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace quenzo
