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
//   vpn/ppp_account_save_5000/ours       PPPServerManager::SaveSecret with
//                                        5,000 accounts stored (the accounts
//                                        file and both secrets files written)
//   vpn/ppp_account_save_5000/reference  a shell loop that writes the same
//                                        lines into chap-secrets and
//                                        pap-secrets
//   vpn/ppp_clients_list_500/ours        PPPoEManager::List with 500 clients, a
//                                        pid file each (half of them naming a
//                                        live process that is no pppd)
//   vpn/ppp_clients_list_500/reference   a shell loop that reads the same 500
//                                        pid files
//   vpn_api/ipsec_status_100/ours        GET /api/vpn/ipsec/tunnels with 100
//                                        tunnels loaded into strongSwan
//   vpn_api/ipsec_status_100/reference   `swanctl --list-sas`
//   vpn_api/vpn_status_ipsec_100/ours    GET /api/vpn/status over those 100
//                                        tunnels (every kind's figures; the
//                                        host is asked side by side)
//   vpn_api/vpn_status_ipsec_100/reference  `swanctl --list-sas`
//   vpn_api/ipsec_server_100/ours        GET /api/vpn/servers/ipsec (the
//                                        remote-access server) over those
//                                        100 tunnels
//   vpn_api/ipsec_server_100/reference   `swanctl --list-sas`
//
// The account save runs anywhere (temporary folders, no host program); the
// others start wireguard-go or charon, write /etc and start the daemon, so they run only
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "host/netlink.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "sandbox_helpers.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/ppp_secrets.h"
#include "vpn/ppp_server_manager.h"
#include "vpn/records.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_keys.h"
#include "vpn/xl2tpd_conf.h"

extern char** environ;

namespace vpn_bench {
namespace {

using bench_lab::InsideSandbox;

namespace fs = std::filesystem;
using quenzo::core::Sprintf;
using Clock = std::chrono::steady_clock;

constexpr int kInterfaces = 50;
constexpr int kPeers = 20;
constexpr int kApiPort = 18081;
constexpr const char* kPassword = "bench-admin-pass-1";
constexpr const char* kStore = "/etc/norvane-router/vpn";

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

// Writes the WireGuard store (and no IPsec tunnels: each benchmark starts
// its daemon over what it stored itself, whatever ran before it).
bool WriteStored(bool with_interfaces) {
  const Data& d = Stored();
  const std::vector<quenzo::vpn::WireGuardInterface> none;
  const std::vector<quenzo::vpn::WireGuardPeer> no_peers;
  std::error_code ec;
  fs::remove(fs::path(kStore) / "ipsec.json", ec);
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
  explicit Daemon(int port = kApiPort, int cli_port = 18282)
      : client_("127.0.0.1", port), log_(bench_lab::DaemonLogPath("vpn-bench-daemon")) {
    const char* binary = std::getenv("QUENZO_DAEMON_BINARY");
    if (binary == nullptr || *binary == '\0') {
      error_ = "set QUENZO_DAEMON_BINARY to the norvane-router binary";
      return;
    }
    std::vector<std::string> args{binary, "-addr", Sprintf("127.0.0.1:%d", port), "-cli-addr",
                                  Sprintf("127.0.0.1:%d", cli_port)};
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
    ::posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    error_ = Sprintf("no answer from the daemon (see %s)", log_);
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
      error_ = Sprintf("cannot log in (see %s)", log_);
    }
    return !token_.empty();
  }

  const std::string& Token() const { return token_; }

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
    // Which ones are not running, and what the daemon says of them.
    std::string missing;
    std::string listing;
    if (Get("/api/vpn/wireguard/interfaces", &listing) == 200) {
      if (auto v = quenzo::core::json::Parse(listing); v && v->is_array()) {
        for (const auto& i : *v) {
          if (!i.value("running", false)) {
            missing += Sprintf("; %s: %s", i.value("name", "?"), i.value("last_error", "(no last_error)"));
          }
        }
      }
    }
    error_ = Sprintf("the status never counted %d running interfaces: %s%s (log %s)", n, body, missing, log_);
    return false;
  }

 private:
  pid_t pid_ = -1;
  httplib::Client client_;
  std::string log_;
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

// The one daemon kept between the benchmarks of a family (the listings, the
// IPsec status). Benchmarks may run in any order (random interleaving): a
// family finds its own daemon and interfaces in place or sets them up again,
// and every other benchmark stops it first, so that none measures what
// another left (or took down).
enum class Kept { kNone, kListing, kIPsec };
struct Shared {
  Kept kind = Kept::kNone;
  std::unique_ptr<Daemon> daemon;
  std::string error;
};

Shared& KeptDaemon() {
  static Shared shared;
  static const bool registered = [] {
    std::atexit([] {
      KeptDaemon().daemon.reset();
      AllDown();
    });
    return true;
  }();
  (void)registered;
  return shared;
}

void StopShared() {
  Shared& k = KeptDaemon();
  k.daemon.reset();
  k.kind = Kept::kNone;
  k.error.clear();
  AllDown();
}

void BM_StartupOurs(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  StopShared();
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
  StopShared();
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
  StopShared();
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

// The daemon with the 50 interfaces up, kept for the listing benchmarks;
// set up again when another benchmark stopped it or took an interface down.
Daemon* Listing(benchmark::State& state) {
  Shared& k = KeptDaemon();
  if (k.kind != Kept::kListing || (k.error.empty() && Running() != kInterfaces)) {
    StopShared();
    k.kind = Kept::kListing;
    WriteStored(true);
    k.daemon = std::make_unique<Daemon>();
    if (!k.daemon->WaitAnswer() || !k.daemon->Login() || !k.daemon->WaitRunning(kInterfaces)) {
      k.error = k.daemon->Error();
    }
  }
  if (!k.error.empty()) {
    state.SkipWithError(k.error.c_str());
    return nullptr;
  }
  return k.daemon.get();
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
  if (Running() != kInterfaces) {
    state.SkipWithError("the interfaces went down while measured");
    return;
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
  // What the listing shows: a line per interface and per peer.
  const auto lines = std::count(out.begin(), out.end(), '\n');
  if (lines != kInterfaces * (kPeers + 1)) {
    state.SkipWithError(
        Sprintf("wg show listed %d lines, not %d", static_cast<int>(lines), kInterfaces * (kPeers + 1)).c_str());
    return;
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

// --- PPP accounts ----------------------------------------------------------

constexpr int kAccounts = 5000;

struct AccountBench {
  fs::path dir;
  AccountBench() {
    char tmpl[] = "/tmp/vpn-bench-accounts-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~AccountBench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_AccountSaveOurs(benchmark::State& state) {
  AccountBench b;
  // The 5,000 accounts are stored as the manager stores them, in one write:
  // saved one by one, each save rewriting every file, the setup alone took
  // minutes. The manager loads them as at start.
  std::vector<quenzo::vpn::PPPSecret> stored;
  for (int i = 0; i < kAccounts; ++i) {
    stored.push_back({.id = Sprintf("secret-%d", i), .name = Sprintf("user%d", i), .password = Sprintf("pass-%d", i)});
  }
  if (!quenzo::host::WriteFileAtomic(b.dir / "vpn" / "ppp_secrets.json", quenzo::core::json::EncodeSettings(stored),
                                     0600, 0700)) {
    state.SkipWithError("cannot write the accounts");
    return;
  }
  quenzo::host::FakeRunner runner;
  quenzo::host::FakeNetlink nl;
  quenzo::vpn::PPPSecrets secrets({.chap = b.dir / "chap-secrets", .pap = b.dir / "pap-secrets"});
  quenzo::vpn::Xl2tpdConf xl2tpd(b.dir / "xl2tpd.conf");
  quenzo::vpn::PPPServerManager ppp(secrets, xl2tpd, runner, nl,
                                    {.store_dir = b.dir / "vpn", .ppp_dir = b.dir, .swanctl_dir = b.dir});
  if (ppp.ListSecrets().size() != static_cast<size_t>(kAccounts)) {
    state.SkipWithError("the stored accounts did not load");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    quenzo::vpn::PPPSecret s{.id = "secret-bench", .name = "bench", .password = Sprintf("changed-%d", ++n)};
    if (!ppp.SaveSecret(s)) {
      state.SkipWithError("the save failed");
      return;
    }
  }
}

void BM_AccountSaveReference(benchmark::State& state) {
  AccountBench b;
  std::string accounts;
  for (int i = 0; i <= kAccounts; ++i) {
    accounts += Sprintf("user%d pass-%d\n", i, i);
  }
  if (!quenzo::host::WriteFileAtomic(b.dir / "accounts", accounts, 0600)) {
    state.SkipWithError("cannot write the accounts");
    return;
  }
  const std::string loop =
      "cd " + b.dir.native() +
      " && for f in chap-secrets pap-secrets; do"
      " { echo '# Autogenerated by Quenzo - DO NOT EDIT MANUALLY'; printf '# client\\tserver\\tsecret\\tIP "
      "addresses\\n';"
      " while read -r u p; do printf '\"%s\"\\t*\\t\"%s\"\\t*\\n' \"$u\" \"$p\"; done < accounts; } > $f.new"
      " && mv $f.new $f; done";
  for (auto _ : state) {
    if (!Run({"sh", "-c", loop})) {
      state.SkipWithError("the shell loop failed");
      return;
    }
  }
}

// --- PPP clients -----------------------------------------------------------

constexpr int kClients = 500;

struct ClientBench {
  AccountBench dir;
  bool ok = true;
  ClientBench() {
    std::vector<quenzo::vpn::PPPoEInstance> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(
          {.name = Sprintf("c%d", i), .interface = "eth0", .username = "u", .password = "p", .mtu = 1492});
      const std::string pid = i % 2 == 0 ? std::to_string(::getpid()) : "999999";
      ok = ok && quenzo::host::WriteFileAtomic(dir.dir / Sprintf("ppp-c%d.pid", i),
                                               pid + "\nppp" + std::to_string(i) + "\n", 0644)
                     .has_value();
    }
    ok = ok && quenzo::host::WriteFileAtomic(dir.dir / "vpn/pppoe_instances.json",
                                             quenzo::core::json::EncodeSettings(clients), 0600)
                   .has_value();
  }
};

void BM_ClientsListOurs(benchmark::State& state) {
  ClientBench b;
  // Listing runs no program; the links and addresses are the host's own.
  quenzo::host::FakeRunner runner;
  quenzo::vpn::PPPSecrets secrets({.chap = b.dir.dir / "chap", .pap = b.dir.dir / "pap"});
  quenzo::vpn::PPPoEManager pppoe(secrets, runner, quenzo::host::DefaultNetlink(),
                                  {.store_dir = b.dir.dir / "vpn", .ppp_dir = b.dir.dir, .run_dir = b.dir.dir});
  if (!b.ok || pppoe.List().size() != kClients) {
    state.SkipWithError("cannot store the clients");
    return;
  }
  for (auto _ : state) {
    auto list = pppoe.List();
    benchmark::DoNotOptimize(list);
  }
}

void BM_ClientsListReference(benchmark::State& state) {
  ClientBench b;
  const std::string loop = "cd " + b.dir.dir.native() + " && for i in $(seq 0 " + std::to_string(kClients - 1) +
                           "); do [ -r ppp-c$i.pid ] && read pid link < ppp-c$i.pid; done";
  for (auto _ : state) {
    if (!Run({"sh", "-c", loop})) {
      state.SkipWithError("the shell loop failed");
      return;
    }
  }
}

// --- IPsec status ----------------------------------------------------------

constexpr int kTunnels = 100;
constexpr int kIPsecPort = 18083;

Daemon* IPsecDaemon(benchmark::State& state) {
  Shared& k = KeptDaemon();
  if (k.kind != Kept::kIPsec) {
    StopShared();
    k.kind = Kept::kIPsec;
    std::vector<quenzo::vpn::IPSecConnection> list;
    for (int i = 0; i < kTunnels; ++i) {
      list.push_back({.name = Sprintf("site-%d", i),
                      .remote_addrs = Sprintf("192.0.2.%d", i + 2),
                      .preshared_key = Sprintf("key-%d", i),
                      .local_subnets = {Sprintf("10.%d.1.0/24", i)},
                      .remote_subnets = {Sprintf("10.%d.2.0/24", i)}});
    }
    quenzo::vpn::IPSecConfig stored{.connections = list};
    WriteStored(false);
    (void)quenzo::host::WriteFileAtomic(fs::path(kStore) / "ipsec.json", quenzo::core::json::EncodeSettings(stored),
                                        0600);
    k.daemon = std::make_unique<Daemon>(kIPsecPort, 18284);
    Daemon* d = k.daemon.get();
    if (!d->WaitAnswer() || !d->Login()) {
      k.error = d->Error();
    } else {
      // A save writes tunnels.conf for all of them and loads it into charon.
      std::string body;
      httplib::Client client("127.0.0.1", kIPsecPort);
      auto r =
          client.Post("/api/vpn/ipsec/tunnels", httplib::Headers{{"Authorization", "Bearer " + d->Token()}},
                      R"({"name":"site-0","remote_addrs":"192.0.2.2","preshared_key":"key-0"})", "application/json");
      if (!r || r->status != 200 || d->Get("/api/vpn/ipsec/tunnels", &body) != 200 ||
          body.find("site-99") == std::string::npos) {
        k.error = "cannot load the tunnels: " + body;
      }
    }
  }
  if (!k.error.empty()) {
    state.SkipWithError(k.error.c_str());
    return nullptr;
  }
  return k.daemon.get();
}

void BM_IPsecStatusOurs(benchmark::State& state, const char* path) {
  if (!Ready(state)) {
    return;
  }
  Daemon* d = IPsecDaemon(state);
  if (d == nullptr) {
    return;
  }
  std::string body;
  for (auto _ : state) {
    if (d->Get(path, &body) != 200) {
      state.SkipWithError(("GET failed: " + body).c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_IPsecStatusReference(benchmark::State& state) {
  if (!Ready(state) || IPsecDaemon(state) == nullptr) {
    return;
  }
  for (auto _ : state) {
    auto r = quenzo::host::Output(
        quenzo::host::DefaultRunner(),
        {.program = "swanctl", .args = {"--list-sas"}, .output = quenzo::host::Command::Output::kStdout});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*r);
  }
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
BENCHMARK(BM_AccountSaveOurs)->Name("vpn/ppp_account_save_5000/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccountSaveReference)
    ->Name("vpn/ppp_account_save_5000/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IPsecStatusOurs, tunnels, "/api/vpn/ipsec/tunnels")
    ->Name("vpn_api/ipsec_status_100/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IPsecStatusReference)
    ->Name("vpn_api/ipsec_status_100/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IPsecStatusOurs, overall, "/api/vpn/status")
    ->Name("vpn_api/vpn_status_ipsec_100/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IPsecStatusReference)
    ->Name("vpn_api/vpn_status_ipsec_100/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IPsecStatusOurs, server, "/api/vpn/servers/ipsec")
    ->Name("vpn_api/ipsec_server_100/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IPsecStatusReference)
    ->Name("vpn_api/ipsec_server_100/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientsListOurs)->Name("vpn/ppp_clients_list_500/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientsListReference)
    ->Name("vpn/ppp_clients_list_500/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace vpn_bench
