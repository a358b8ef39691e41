// WireGuard at scale against the plainest way of doing the same job, with
// the real wg-quick (wireguard-go on this kernel) and the daemon itself.
//
//   vpn_api/wg_startup_50x20/ours        norvane-router started over 50 stored
//                                        interfaces of 20 peers each, timed
//                                        until GET /api/vpn/status counts 50
//                                        running interfaces
//   vpn_api/wg_startup_50x20/reference   the same 50 configuration files
//                                        brought up by a shell loop of
//                                        `wg-quick up`
//   vpn_api/first_answer/ours            the daemon started over those 50
//                                        interfaces, timed until its first
//                                        HTTP answer
//   vpn_api/first_answer/reference       the same with no interface stored: the
//                                        first answer does not wait for them
//   vpn_api/wg_peers_50x20/ours          GET /api/vpn/wireguard/peers (1000
//                                        peers with their live figures) with
//                                        the 50 interfaces up
//   vpn_api/wg_interfaces_50/ours        GET /api/vpn/wireguard/interfaces
//   vpn_api/wg_status_50/ours            GET /api/vpn/status
//   vpn_api/.../reference                `wg show all dump`, each measured again
//                                        next to its pair
//
// They start wireguard-go, write /etc and start the daemon, so they run only
// inside a lab sandbox; bench/vpn-lab.sh makes one and runs them there:
//   bench/vpn-lab.sh [BENCH-BINARY [DAEMON-BINARY]] [-- OPTIONS...]
// elsewhere they are skipped. Times are wall-clock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "vpn/records.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_keys.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quenzo::core::Sprintf;
using Clock = std::chrono::steady_clock;

constexpr int kInterfaces = 50;
constexpr int kPeers = 20;
constexpr int kApiPort = 18081;
constexpr const char* kPassword = "bench-admin-pass-1";
constexpr const char* kStore = "/etc/norvane-router/vpn";
constexpr const char* kDaemonLog = "/tmp/vpn-bench-daemon.log";

bool InsideSandbox() {
  char host[256] = {};
  return ::gethostname(host, sizeof(host) - 1) == 0 && std::string_view(host).starts_with("sbx-");
}

bool Run(const std::vector<std::string>& argv) {
  auto r = quenzo::host::DefaultRunner().Run(quenzo::host::Command{
      .program = argv[0], .args = {argv.begin() + 1, argv.end()}, .timeout = std::chrono::seconds(120)});
  return r && r->ok();
}

std::string Name(int i) { return Sprintf("bwg%d", i); }

struct Data {
  std::vector<quenzo::vpn::WireGuardInterface> interfaces;
  std::vector<quenzo::vpn::WireGuardPeer> peers;
};

// 50 interfaces of 20 peers each, written where the daemon reads them, and
// the same configuration files the daemon writes for the shell loop.
const Data& Stored() {
  static const Data data = [] {
    Data d;
    for (int i = 0; i < kInterfaces; ++i) {
      auto keys = quenzo::vpn::GenerateKeyPair().value();
      d.interfaces.push_back({.name = Name(i),
                              .listen_port = 52000 + i,
                              .private_key = keys.private_key,
                              .public_key = keys.public_key,
                              .address = Sprintf("10.150.%d.1/24", i),
                              .mtu = 1420});
      for (int j = 0; j < kPeers; ++j) {
        d.peers.push_back({.interface = Name(i),
                           .name = Sprintf("peer-%d", j),
                           .public_key = quenzo::vpn::GenerateKeyPair().value().public_key,
                           .allowed_ips = std::vector<std::string>{Sprintf("10.150.%d.%d/32", i, 10 + j)},
                           .endpoint_address = Sprintf("192.0.2.%d", j + 1),
                           .endpoint_port = 51820});
      }
    }
    return d;
  }();
  return data;
}

bool WriteStored(bool with_interfaces) {
  const Data& d = Stored();
  const std::vector<quenzo::vpn::WireGuardInterface> none;
  const std::vector<quenzo::vpn::WireGuardPeer> no_peers;
  if (!quenzo::host::WriteFileAtomic(fs::path(kStore) / "wireguard_interfaces.json",
                                     quenzo::core::json::EncodeSettings(with_interfaces ? d.interfaces : none), 0600) ||
      !quenzo::host::WriteFileAtomic(fs::path(kStore) / "wireguard_peers.json",
                                     quenzo::core::json::EncodeSettings(with_interfaces ? d.peers : no_peers), 0600)) {
    return false;
  }
  for (const auto& iface : d.interfaces) {
    if (!quenzo::host::WriteFileAtomic(fs::path("/etc/wireguard") / (iface.name + ".conf"),
                                       quenzo::vpn::RenderInterfaceConfig(iface, d.peers), 0600, 0700)) {
      return false;
    }
  }
  return true;
}

void AllDown() {
  for (int i = 0; i < kInterfaces; ++i) {
    if (fs::exists("/sys/class/net/" + Name(i))) {
      Run({"wg-quick", "down", Name(i)});
    }
  }
}

int Running() {
  int n = 0;
  for (int i = 0; i < kInterfaces; ++i) {
    n += fs::exists("/sys/class/net/" + Name(i)) ? 1 : 0;
  }
  return n;
}

// norvane-router on 127.0.0.1:kApiPort; stopped when the object goes.
class Daemon {
 public:
  Daemon() {
    const char* binary = std::getenv("QUENZO_DAEMON_BINARY");
    if (binary == nullptr || *binary == '\0') {
      error_ = "set QUENZO_DAEMON_BINARY to the norvane-router binary";
      return;
    }
    std::vector<std::string> args{binary, "-addr", Sprintf("127.0.0.1:%d", kApiPort), "-cli-addr", "127.0.0.1:18282"};
    std::vector<std::string> env{Sprintf("NORVANE_ADMIN_PASSWORD=%s", kPassword)};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NORVANE_ADMIN_PASSWORD=")) {
        env.emplace_back(*e);
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, kDaemonLog, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = Sprintf("cannot start %s: %s", binary, std::strerror(rc));
    }
    client_.set_connection_timeout(std::chrono::seconds(2));
    client_.set_read_timeout(std::chrono::seconds(60));
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& Error() const { return error_; }

  // Waits for the first answer of the web page (no login needed).
  bool WaitAnswer() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && pid_ > 0) {
      if (auto r = client_.Get("/"); r && r->status == 200) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    error_ = Sprintf("no answer from the daemon (see %s)", kDaemonLog);
    return false;
  }

  bool Login() {
    auto r = client_.Post("/api/auth/login", Sprintf(R"({"username":"admin","password":"%s"})", kPassword),
                          "application/json");
    if (r && r->status == 200) {
      auto v = quenzo::core::json::Parse(r->body);
      token_ = v ? v->value("token", "") : "";
    }
    if (token_.empty()) {
      error_ = Sprintf("cannot log in (see %s)", kDaemonLog);
    }
    return !token_.empty();
  }

  int Get(const std::string& path, std::string* body = nullptr) {
    httplib::Result r = client_.Get(path, httplib::Headers{{"Authorization", "Bearer " + token_}});
    if (!r) {
      return -1;
    }
    if (body != nullptr) {
      *body = std::move(r->body);
    }
    return r->status;
  }

  // Polls the status until it counts n running WireGuard interfaces.
  bool WaitRunning(int n) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::string body;
    while (Clock::now() < deadline) {
      if (Get("/api/vpn/status", &body) == 200) {
        auto v = quenzo::core::json::Parse(body);
        if (v && v->value("active_wireguard", 0) == n) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error_ = Sprintf("the status never counted %d running interfaces: %s", n, body);
    return false;
  }

 private:
  pid_t pid_ = -1;
  httplib::Client client_{"127.0.0.1", kApiPort};
  std::string token_;
  std::string error_;
};

bool Ready(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("starts wireguard-go and the daemon: run inside a lab sandbox (bench/vpn-lab.sh)");
    return false;
  }
  return true;
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_StartupOurs(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  for (auto _ : state) {
    AllDown();
    if (!WriteStored(true)) {
      state.SkipWithError("cannot write the stored interfaces");
      return;
    }
    const auto t0 = Clock::now();
    Daemon d;
    if (!d.WaitAnswer() || !d.Login()) {
      state.SkipWithError(d.Error().c_str());
      return;
    }
    const double first = Since(t0);
    if (!d.WaitRunning(kInterfaces)) {
      state.SkipWithError(d.Error().c_str());
      return;
    }
    state.SetIterationTime(Since(t0));
    state.counters["first_answer_s"] = first;
  }
  AllDown();
}

void BM_StartupReference(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  WriteStored(true);
  std::string loop =
      "for i in $(seq 0 " + std::to_string(kInterfaces - 1) + "); do wg-quick up bwg$i >/dev/null 2>&1; done";
  for (auto _ : state) {
    AllDown();
    const auto t0 = Clock::now();
    Run({"sh", "-c", loop});
    state.SetIterationTime(Since(t0));
    if (Running() != kInterfaces) {
      state.SkipWithError("the shell loop did not bring every interface up");
      return;
    }
  }
  AllDown();
}

void BM_FirstAnswer(benchmark::State& state, bool with_interfaces) {
  if (!Ready(state)) {
    return;
  }
  for (auto _ : state) {
    AllDown();
    WriteStored(with_interfaces);
    const auto t0 = Clock::now();
    Daemon d;
    if (!d.WaitAnswer()) {
      state.SkipWithError(d.Error().c_str());
      return;
    }
    state.SetIterationTime(Since(t0));
  }
  AllDown();
}

// The daemon with the 50 interfaces up, kept for the listing benchmarks.
Daemon* Listing(benchmark::State& state) {
  static Daemon* d = nullptr;
  static std::string error;
  if (d == nullptr && error.empty()) {
    AllDown();
    WriteStored(true);
    d = new Daemon();
    if (!d->WaitAnswer() || !d->Login() || !d->WaitRunning(kInterfaces)) {
      error = d->Error();
    }
    std::atexit([] {
      delete d;
      AllDown();
    });
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return d;
}

void BM_ListOurs(benchmark::State& state, const char* path) {
  if (!Ready(state)) {
    return;
  }
  Daemon* d = Listing(state);
  if (d == nullptr) {
    return;
  }
  std::string body;
  for (auto _ : state) {
    if (d->Get(path, &body) != 200) {
      state.SkipWithError(("GET failed: " + body).c_str());
      return;
    }
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_ListReference(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  if (Listing(state) == nullptr) {
    return;
  }
  std::string out;
  for (auto _ : state) {
    auto r = quenzo::host::Output(
        quenzo::host::DefaultRunner(),
        {.program = "wg", .args = {"show", "all", "dump"}, .output = quenzo::host::Command::Output::kStdout});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    out = std::move(*r);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

}  // namespace

BENCHMARK(BM_StartupOurs)
    ->Name("vpn_api/wg_startup_50x20/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupReference)
    ->Name("vpn_api/wg_startup_50x20/reference")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstAnswer, with, true)
    ->Name("vpn_api/first_answer/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstAnswer, without, false)
    ->Name("vpn_api/first_answer/reference")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListOurs, peers, "/api/vpn/wireguard/peers")
    ->Name("vpn_api/wg_peers_50x20/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListReference)->Name("vpn_api/wg_peers_50x20/reference")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListOurs, interfaces, "/api/vpn/wireguard/interfaces")
    ->Name("vpn_api/wg_interfaces_50/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListReference)->Name("vpn_api/wg_interfaces_50/reference")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListOurs, status, "/api/vpn/status")
    ->Name("vpn_api/wg_status_50/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListReference)->Name("vpn_api/wg_status_50/reference")->UseRealTime()->Unit(benchmark::kMillisecond);
