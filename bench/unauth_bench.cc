// What a request without a session costs the server: the CPU time and the
// peak memory of hostile login requests against a valid login (one bcrypt
// comparison, the reference), each sent over a loopback socket to the
// daemon's own HTTP runtime and API server with the real users manager.
//
// The server runs in a child process, so that its CPU time (from
// /proc/PID/stat) and its peak resident memory (VmHWM, reset before each
// case) are the server's alone, not the client's that writes megabytes.
// Cases, each alternating with valid logins in the same run:
//   objects:  90 objects of 9,999 keys each (about 8 MiB);
//   number:   an 8 MiB number as the password;
//   zeros:    an array of 3.9 million zeros;
//   withheld: an 8 MiB body declared, 1 MiB of it sent, the rest withheld
//             for a moment.
// Counters: "cpu_ms" per hostile request, "ref_cpu_ms" per valid login,
// "ratio" of the two (the aim: at most 2), "peak_growth_mib" of the case.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/binder.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "http/listener.h"
#include "http/runtime.h"
#include "testing/proc_stats.h"

namespace unauth_bench {
namespace {

constexpr const char* kPassword = "bench-admin-pw";

// The server's service: its admission as well where the server has one.
template <class S>
auto ServiceOf(S& server) {
  if constexpr (requires { server.AsService(); }) {
    return server.AsService();
  } else {
    return [&server](quenzo::api::Request& r, quenzo::api::Response& w) { server.ServeHTTP(r, w); };
  }
}

// Serves the login on 127.0.0.1:port until killed; writes the port to fd.
// Without admission the listener reads every body whole before the API
// server sees the request, as it did before requests were admitted from
// their header: the figure the admission is measured against.
[[noreturn]] void ServeChild(int report_fd, bool admission) {
  const std::string dir = std::filesystem::temp_directory_path() / ("quenzo-unauth-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  quenzo::auth::Manager users(std::filesystem::path(dir) / "users.json",
                              [] { return quenzo::core::Result<std::string>(kPassword); });
  quenzo::api::Binder binder;
  (void)binder.Serve(users, quenzo::auth::Routes());
  quenzo::api::ServerOptions options;
  options.validate_session = quenzo::auth::SessionCheck(users);
  options.routes = binder.Take();
  auto made = quenzo::api::Server::NewServer(std::move(options));
  if (!made) {
    _exit(1);
  }
  quenzo::http::Runtime runtime;
  quenzo::api::Server& server = **made;
  quenzo::http::Listener listener(
      runtime, admission ? quenzo::api::Service(ServiceOf(server))
                         : quenzo::api::Service([&server](quenzo::api::Request& r, quenzo::api::Response& w) {
                             server.ServeHTTP(r, w);
                           }));
  if (!listener.Bind("127.0.0.1:0")) {
    _exit(1);
  }
  listener.Start();
  const int port = listener.Port();
  (void)!write(report_fd, &port, sizeof port);
  close(report_fd);
  for (;;) {
    pause();
  }
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a login request (the body sent up to `send_bytes`, after a header
// that declares `declared`), then reads the answer to its end; the status,
// or 0 when the server closed without one.
int Post(int port, const std::string& body, std::size_t declared, std::size_t send_bytes,
         std::chrono::milliseconds hold = {}) {
  int fd = Connect(port);
  if (fd < 0) {
    return 0;
  }
  std::string head =
      "POST /api/auth/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(declared) + "\r\n\r\n";
  std::string out = head + body.substr(0, send_bytes);
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // refused before the body was read: the server closed
    }
    sent += static_cast<std::size_t>(n);
  }
  if (hold.count() > 0) {
    std::this_thread::sleep_for(hold);
  }
  // No half-close: the server takes a client that closes its side for one
  // that left. "Connection: close" ends the answer.
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

struct Body {
  std::string text;
  std::size_t declared;
  std::size_t sent;
  std::chrono::milliseconds hold{};
};

Body Hostile(const std::string& kind) {
  if (kind == "objects") {
    std::string keys;
    for (int i = 0; i < 9999; ++i) {
      keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    }
    std::string b = "[";
    for (int i = 0; i < 90; ++i) {
      b += (i ? ",{" : "{") + keys + "}";
    }
    b += "]";
    return {b, b.size(), b.size()};
  }
  if (kind == "number") {
    std::string b = "{\"username\":\"admin\",\"password\":" + std::string(8u << 20, '9') + "}";
    return {b, b.size(), b.size()};
  }
  if (kind == "zeros") {
    std::string b = "[";
    for (int i = 0; i < 3'900'000; ++i) {
      b += i ? ",0" : "0";
    }
    b += "]";
    return {b, b.size(), b.size()};
  }
  // withheld
  std::string b(1u << 20, '{');
  return {b, 8u << 20, b.size(), std::chrono::milliseconds(200)};
}

void HostileLogin(benchmark::State& state, const std::string& kind, bool admission = true) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    ServeChild(fds[1], admission);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) {
    state.SkipWithError("the server did not start");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return;
  }
  close(fds[0]);
  const std::string valid = "{\"username\":\"admin\",\"password\":\"" + std::string(kPassword) + "\"}";
  const Body hostile = Hostile(kind);
  (void)Post(port, valid, valid.size(), valid.size());  // warm: the first login's file write

  double cpu = 0;
  double ref_cpu = 0;
  long peak_growth = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    // The reference, then the hostile request, each its own CPU time.
    double before = quenzo::testing::ProcessCpuSeconds(child);
    if (const int status = Post(port, valid, valid.size(), valid.size()); status != 200) {
      int child_status = 0;
      const pid_t gone = waitpid(child, &child_status, WNOHANG);
      state.SkipWithError(("the valid login failed: " + std::to_string(status) +
                           (gone == child ? ", the server exited with " + std::to_string(child_status) : std::string()))
                              .c_str());
      break;
    }
    ref_cpu += quenzo::testing::ProcessCpuSeconds(child) - before;
    quenzo::testing::ResetPeak(child);
    const long rss = quenzo::testing::StatusKiB(child, "VmRSS");
    before = quenzo::testing::ProcessCpuSeconds(child);
    (void)Post(port, hostile.text, hostile.declared, hostile.sent, hostile.hold);
    cpu += quenzo::testing::ProcessCpuSeconds(child) - before;
    peak_growth = std::max(peak_growth, quenzo::testing::StatusKiB(child, "VmHWM") - rss);
    ++n;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (n > 0) {
    state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(n);
    state.counters["ref_cpu_ms"] = 1000 * ref_cpu / static_cast<double>(n);
    state.counters["ratio"] = ref_cpu > 0 ? cpu / ref_cpu : 0;
    state.counters["peak_growth_mib"] = static_cast<double>(peak_growth) / 1024;
  }
}

void ObjectsUnadmitted(benchmark::State& s) { HostileLogin(s, "objects", false); }
void NumberUnadmitted(benchmark::State& s) { HostileLogin(s, "number", false); }
void ZerosUnadmitted(benchmark::State& s) { HostileLogin(s, "zeros", false); }
void Objects(benchmark::State& s) { HostileLogin(s, "objects"); }
void Number(benchmark::State& s) { HostileLogin(s, "number"); }
void Zeros(benchmark::State& s) { HostileLogin(s, "zeros"); }
void Withheld(benchmark::State& s) { HostileLogin(s, "withheld"); }

// CPU times come in clock ticks: enough rounds for the sums to mean something.
BENCHMARK(Objects)->Name("unauth/login_objects_vs_valid")->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Number)->Name("unauth/login_number_vs_valid")->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Zeros)->Name("unauth/login_zeros_vs_valid")->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same requests to a listener without admission (bodies read whole
// first): what a hostile request cost before.
BENCHMARK(ObjectsUnadmitted)
    ->Name("unauth/login_objects_vs_valid_unadmitted")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(NumberUnadmitted)
    ->Name("unauth/login_number_vs_valid_unadmitted")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ZerosUnadmitted)
    ->Name("unauth/login_zeros_vs_valid_unadmitted")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Withheld)
    ->Name("unauth/login_withheld_vs_valid")
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace unauth_bench
