// Heap allocations per authenticated GET /api/auth/me, through the daemon's
// own HTTP transport (event loop, header parser, admission, session check,
// handler on the loop, answer head) with the real users manager, over one
// kept-alive loopback connection.
//
// Every operator new of the process is counted (this binary replaces them;
// it is apart from quenzo-bench so that no other benchmark pays for the
// count). The client sends and reads with plain system calls into fixed
// buffers, so what is counted is the server's work alone.
// "allocs_per_request" is the count over the measured requests divided by
// their number; the time is that of a whole round trip.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "api/server.h"
#include "auth/users.h"
#include "auth_server.h"
#include "core/json.h"
#include "http/listener.h"
#include "http/runtime.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

void* Counted(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}

void* CountedAligned(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) {
    return p;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return CountedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return CountedAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr const char* kPassword = "bench-admin-pw";

// One request on a connected socket and its whole answer (a Content-Length
// framed one); the status code, or 0 on a failure.
int RoundTrip(int fd, std::string_view request, std::array<char, 16384>& in) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::size_t have = 0;
  std::size_t want = 0;
  while (want == 0 || have < want) {
    const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) {
      return 0;
    }
    have += static_cast<std::size_t>(n);
    if (want == 0) {
      const std::string_view got(in.data(), have);
      const auto end = got.find("\r\n\r\n");
      const auto length = got.find("Content-Length: ");
      if (end == std::string_view::npos || length == std::string_view::npos) {
        continue;
      }
      want = end + 4 + std::strtoul(in.data() + length + 16, nullptr, 10);
    }
  }
  return std::atoi(in.data() + 9);
}

void BM_AuthMeAllocations(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "quenzo-allocs-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{folder};
  quenzo::auth::Manager users(std::filesystem::path(folder) / "users.json",
                              [] { return quenzo::core::Result<std::string>(kPassword); });
  auto made = quenzo::bench::AuthServer(users);
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  quenzo::api::Server& server = **made;

  // The session, from a login through the server itself.
  quenzo::api::Headers headers;
  headers.Add("Content-Type", "application/json");
  quenzo::api::Request login(
      "POST", "/api/auth/login", std::move(headers),
      quenzo::core::json::DumpBody(quenzo::core::json::Value{{"username", "admin"}, {"password", kPassword}}));
  login.remote_addr = "127.0.0.1";
  quenzo::api::Response answer;
  server.ServeHTTP(login, answer);
  const auto body = quenzo::core::json::Value::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !body.is_object() || !body.contains("token")) {
    state.SkipWithError("the login failed");
    return;
  }
  const std::string request =
      "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n"
      "Authorization: Bearer " +
      body["token"].get<std::string>() + "\r\n\r\n";

  quenzo::http::Runtime runtime;
  quenzo::http::Listener listener(runtime, server.AsService());
  if (auto bound = listener.Bind("127.0.0.1:0"); !bound) {
    state.SkipWithError(bound.error().Message().c_str());
    return;
  }
  listener.Start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  std::array<char, 16384> in{};
  // A few requests first: the connection's own memory (buffers, the kept
  // exchange) is made once, not per request.
  for (int i = 0; i < 16; ++i) {
    if (RoundTrip(fd, request, in) != 200) {
      state.SkipWithError("GET /api/auth/me was not answered 200");
      ::close(fd);
      return;
    }
  }
  const std::uint64_t before = g_allocations.load();
  std::int64_t requests = 0;
  for (auto _ : state) {
    if (RoundTrip(fd, request, in) != 200) {
      state.SkipWithError("GET /api/auth/me was not answered 200");
      break;
    }
    ++requests;
  }
  const std::uint64_t counted = g_allocations.load() - before;
  ::close(fd);
  if (requests > 0) {
    state.counters["allocs_per_request"] = static_cast<double>(counted) / static_cast<double>(requests);
  }
}
BENCHMARK(BM_AuthMeAllocations)->Name("http/auth_me_allocations")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
