// Dynamic routing against the real routing daemon; wall-clock time.
//
//   dynrouting/change_p200_r1000/ours       a change (a peer's state toggled)
//                                           with 200 peers and 1000 filter
//                                           rules stored: file write,
//                                           generation, check, install, reload
//   dynrouting/change_p200_r1000/reference  `bird -p -c` and `birdc configure`
//                                           of the same two texts, by hand
//   dynrouting/bgp_routes_N_streamed/ours   ForEachBGPRoute with N routes
//                                           learnt from a peer, routes dropped
//   .../reference                           `birdc "show route where source =
//                                           RTS_BGP all"`, output discarded
//   dynrouting/http_change_p200_r1000/ours  the same change over HTTP: POST
//                                           /api/routing/bgp/peers/{id}/state
//                                           to the API server with the
//                                           dynamic routing endpoints on a
//                                           real listener, answer read whole
//   dynrouting/http_bgp_routes_N/ours       GET /api/routing/bgp/routes over
//                                           HTTP, the streamed body read and
//                                           discarded by the client
// Counters of the route cases: routes, birdc_text_bytes (the size of the
// client's answer) and mem_growth_bytes (the rise of this process's peak
// resident memory during one call).
//
// They need a running daemon, so they run only inside a lab sandbox, and the
// route cases need a peer that announces the routes: bench/dynrouting-lab.sh
// builds both sandboxes and runs them. Elsewhere they are skipped.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "api/binder.h"
#include "api/server.h"
#include "core/format.h"
#include "dynamicrouting/api_handlers.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/manager.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "http/listener.h"
#include "http/runtime.h"
#include "sandbox_helpers.h"

namespace dynrouting_bench {
namespace {

using bench_lab::InsideSandbox;

namespace fs = std::filesystem;
namespace dr = quenzo::dynamicrouting;
using quenzo::core::Sprintf;

bool Run(std::string program, std::vector<std::string> args) {
  auto r = quenzo::host::DefaultRunner().Run(quenzo::host::Command{
      .program = std::move(program), .args = std::move(args), .timeout = std::chrono::seconds(120)});
  return r && r->ok();
}

fs::path TempFolder(std::string_view name) {
  fs::path dir = fs::temp_directory_path() / Sprintf("quenzo-dynrouting-bench-%d-%s", ::getpid(), name);
  fs::create_directories(dir);
  return dir;
}

// 200 peers over 10 filter chains of 100 rules each (rule text and
// structured rules mixed), community and AS-path lists, announced networks.
dr::DynamicConfig LargeConfig(int peers, int rules) {
  dr::DynamicConfig c = dr::DefaultConfig();
  c.bgp_instance = {.enabled = true, .as = 65001, .router_id = "10.255.0.1", .hold_time = 180};
  for (int i = 0; i < 20; ++i) {
    c.bgp_networks.push_back({.id = Sprintf("net-%d", i), .network = Sprintf("198.18.%d.0/24", i)});
  }
  for (int i = 0; i < 10; ++i) {
    c.routing_community_lists.push_back({.id = Sprintf("cl-%d", i),
                                         .name = Sprintf("list%d", i),
                                         .communities = {Sprintf("65000:%d", i), "65000:999"}});
    c.routing_as_lists.push_back({.id = Sprintf("al-%d", i),
                                  .name = Sprintf("as%d", i),
                                  .range = Sprintf("%d-%d, 65001", 64512 + i * 10, 64512 + i * 10 + 9)});
  }
  for (int i = 0; i < rules; ++i) {
    const int chain = i % 10;
    dr::RoutingFilterRule r{.id = Sprintf("rf-%d", i), .chain = Sprintf("chain-%d", chain), .rule_order = 10 + i};
    switch (i % 4) {
      case 0:
        r.rule = Sprintf("if (dst in 10.%d.0.0/16{24,32} && protocol bgp) { set bgp-local-pref %d; accept }", i % 250,
                         100 + i % 100);
        break;
      case 1:
        r.rule = Sprintf("if (bgp-communities in list%d) { set bgp-communities.add 65001:%d; accept }", chain, i);
        break;
      case 2:
        r.rule = Sprintf("if (bgp-as-path in as%d) { set bgp-path-prepend 2; set bgp-med %d; accept }", chain, i);
        break;
      default:
        r.action = "reject";
        r.prefix = Sprintf("172.%d.0.0/16", 16 + i % 16);
        r.prefix_len = "25-32";
        r.match_protocol = "bgp";
        break;
    }
    c.routing_filters.push_back(std::move(r));
  }
  for (int i = 0; i < peers; ++i) {
    dr::BGPPeer p{.id = Sprintf("peer-%d", i),
                  .name = Sprintf("Peer %d", i),
                  .remote_address = Sprintf("10.200.%d.%d", i / 250, i % 250 + 1),
                  .remote_as = static_cast<std::uint32_t>(65100 + i),
                  .connect = true,
                  .in_filter = Sprintf("chain-%d", i % 10)};
    if (i % 3 == 0) {
      p.password = Sprintf("secret%d", i);
      p.out_filter = Sprintf("chain-%d", (i + 1) % 10);
    }
    if (i % 5 == 0) {
      p.output_networks = {Sprintf("198.19.%d.0/24", i % 250)};
    }
    c.bgp_peers.push_back(std::move(p));
  }
  return c;
}

struct ChangeFixture {
  fs::path dir;
  std::unique_ptr<dr::Manager> manager;
  std::string text_enabled;
  std::string text_disabled;
};

ChangeFixture* Change(benchmark::State& state) {
  static std::unique_ptr<ChangeFixture> fixture;
  if (!InsideSandbox()) {
    state.SkipWithError("needs the routing daemon: run inside a lab sandbox (bench/dynrouting-lab.sh)");
    return nullptr;
  }
  if (!fixture) {
    auto f = std::make_unique<ChangeFixture>();
    // The settings file where the daemon keeps it (the sandbox's /etc), so
    // that its write costs what it costs there.
    f->dir = fs::path(dr::kDefaultConfigPath).parent_path();
    dr::DynamicConfig c = LargeConfig(200, 1000);
    (void)quenzo::host::WriteFileAtomic(f->dir / "dynamic.json", quenzo::core::json::EncodeSettings(c), 0600);
    f->text_enabled = *dr::RenderBirdConfig(c);
    c.bgp_peers[0].disabled = true;
    f->text_disabled = *dr::RenderBirdConfig(c);
    f->manager = std::make_unique<dr::Manager>(quenzo::host::DefaultRunner(),
                                               dr::ManagerOptions{.config_path = f->dir / "dynamic.json"});
    fixture = std::move(f);
  }
  return fixture.get();
}

void BM_ChangeOurs(benchmark::State& state) {
  ChangeFixture* f = Change(state);
  if (f == nullptr) {
    return;
  }
  bool disabled = false;
  for (auto _ : state) {
    disabled = !disabled;
    if (auto r = f->manager->SetBGPPeerState("peer-0", disabled); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}

void BM_ChangeReference(benchmark::State& state) {
  ChangeFixture* f = Change(state);
  if (f == nullptr) {
    return;
  }
  const fs::path conf = "/etc/bird/bird.conf";
  bool disabled = false;
  for (auto _ : state) {
    state.PauseTiming();
    disabled = !disabled;
    std::ofstream(conf) << (disabled ? f->text_disabled : f->text_enabled);
    state.ResumeTiming();
    if (!Run("bird", {"-p", "-c", conf.native()}) || !Run("birdc", {"configure"})) {
      state.SkipWithError("bird -p -c or birdc configure failed");
      return;
    }
  }
}

// The manager's own work per change, without the daemon: the text of the
// whole configuration, and the settings file.
void BM_Render(benchmark::State& state) {
  const dr::DynamicConfig c = LargeConfig(200, 1000);
  for (auto _ : state) {
    auto text = dr::RenderBirdConfig(c);
    benchmark::DoNotOptimize(text);
  }
}

void BM_EncodeSettings(benchmark::State& state) {
  const dr::DynamicConfig c = LargeConfig(200, 1000);
  for (auto _ : state) {
    std::string json = quenzo::core::json::EncodeSettings(c);
    benchmark::DoNotOptimize(json);
  }
}

// --- Routes ------------------------------------------------------------------

long RoutesWanted() {
  const char* n = std::getenv("QUENZO_BENCH_BGP_ROUTES");
  return n != nullptr ? std::atol(n) : 200000;
}

struct RouteFixture {
  fs::path dir;
  std::unique_ptr<dr::Manager> manager;
  long routes = 0;
  long text_bytes = 0;
};

// The peer named by QUENZO_BENCH_BGP_PEER (address) and
// QUENZO_BENCH_BGP_PEER_AS, and every route it announces learnt.
RouteFixture* Routes(benchmark::State& state) {
  static std::unique_ptr<RouteFixture> fixture;
  const char* peer = std::getenv("QUENZO_BENCH_BGP_PEER");
  const char* peer_as = std::getenv("QUENZO_BENCH_BGP_PEER_AS");
  if (!InsideSandbox() || peer == nullptr || peer_as == nullptr) {
    state.SkipWithError("needs a peer announcing the routes: run bench/dynrouting-lab.sh");
    return nullptr;
  }
  if (!fixture) {
    auto f = std::make_unique<RouteFixture>();
    f->dir = TempFolder("routes");
    dr::DynamicConfig c = dr::DefaultConfig();
    c.bgp_instance = {.enabled = true, .as = 65001, .router_id = "10.255.0.1", .hold_time = 180};
    c.bgp_peers.push_back({.id = "p1",
                           .remote_address = peer,
                           .remote_as = static_cast<std::uint32_t>(std::atol(peer_as)),
                           .connect = true});
    (void)quenzo::host::WriteFileAtomic(f->dir / "dynamic.json", quenzo::core::json::EncodeSettings(c), 0600);
    f->manager = std::make_unique<dr::Manager>(quenzo::host::DefaultRunner(),
                                               dr::ManagerOptions{.config_path = f->dir / "dynamic.json"});
    // Wait (with a deadline) until every announced route is learnt.
    const long want = RoutesWanted();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (true) {
      long count = 0;
      long bytes = 0;
      (void)quenzo::host::RunLines(quenzo::host::DefaultRunner(),
                                   quenzo::host::Command{.program = "birdc",
                                                         .args = {"show route where source = RTS_BGP all"},
                                                         .timeout = std::chrono::seconds(120)},
                                   [&](std::string_view line) {
                                     bytes += static_cast<long>(line.size()) + 1;
                                     count += !line.empty() && line[0] != ' ' && line[0] != '\t' &&
                                              !line.starts_with("BIRD") && !line.starts_with("Table");
                                   });
      if (count >= want) {
        f->routes = count;
        f->text_bytes = bytes;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError(Sprintf("only %d of %d routes learnt", count, want).c_str());
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    fixture = std::move(f);
  }
  return fixture.get();
}

long ResidentKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) {
      return std::atol(line.c_str() + field.size());
    }
  }
  return 0;
}

// The rise of the peak resident memory while f runs.
template <class F>
long PeakGrowth(F&& f) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = ResidentKiB("VmRSS:");
  f();
  return (ResidentKiB("VmHWM:") - before) * 1024;
}

void Counters(benchmark::State& state, const RouteFixture& f, long growth) {
  state.counters["routes"] = benchmark::Counter(static_cast<double>(f.routes));
  state.counters["birdc_text_bytes"] = benchmark::Counter(static_cast<double>(f.text_bytes));
  if (growth >= 0) {
    state.counters["mem_growth_bytes"] = benchmark::Counter(static_cast<double>(growth));
  }
}

void BM_RoutesStreamedOurs(benchmark::State& state) {
  RouteFixture* f = Routes(state);
  if (f == nullptr) {
    return;
  }
  long growth = 0;
  for (auto _ : state) {
    long n = 0;
    growth = std::max(growth, PeakGrowth([&] {
                        (void)f->manager->ForEachBGPRoute([&](dr::BGPRoute&& r) {
                          benchmark::DoNotOptimize(r);
                          ++n;
                        });
                      }));
    if (n < f->routes) {
      state.SkipWithError("routes missing");
      return;
    }
  }
  Counters(state, *f, growth);
}

void BM_RoutesReference(benchmark::State& state) {
  RouteFixture* f = Routes(state);
  if (f == nullptr) {
    return;
  }
  for (auto _ : state) {
    if (!Run("sh", {"-c", "exec birdc \"$1\" >/dev/null", "sh", "show route where source = RTS_BGP all"})) {
      state.SkipWithError("birdc failed");
      return;
    }
  }
  Counters(state, *f, -1);
}

// --- Over HTTP -----------------------------------------------------------------

// The API server with the dynamic routing endpoints over one manager, on a
// loopback listener of the daemon's transport; every request carries a
// session of the full role.
class HttpFront {
 public:
  explicit HttpFront(dr::Manager& manager) {
    quenzo::api::Binder binder;
    (void)binder.Serve(manager, dr::Routes());
    quenzo::api::ServerOptions o;
    o.routes = binder.Take();
    o.validate_session = [](std::string_view token) -> quenzo::core::Result<quenzo::api::SessionInfo> {
      if (token != "bench") {
        return quenzo::core::Fail(quenzo::core::Error("session expired or invalid"));
      }
      return quenzo::api::SessionInfo{"bench", "admin", "full", quenzo::core::Time()};
    };
    server_ = std::move(*quenzo::api::Server::NewServer(std::move(o)));
    listener_ = std::make_unique<quenzo::http::Listener>(
        runtime_, [this](quenzo::api::Request& r, quenzo::api::Response& w) { server_->ServeHTTP(r, w); });
    (void)listener_->Bind("127.0.0.1:0");
    listener_->Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", listener_->Port());
    client_->set_keep_alive(true);
    // The request head and body go out as two writes: without this the
    // body waits for the acknowledgement of the head (Nagle against a
    // delayed ACK), some 40 ms that the client, not the server, adds.
    client_->set_tcp_nodelay(true);
    client_->set_read_timeout(std::chrono::seconds(120));
  }
  ~HttpFront() { listener_.reset(); }

  httplib::Client& client() { return *client_; }
  static const httplib::Headers& Auth() {
    static const httplib::Headers h{{"Authorization", "Bearer bench"}};
    return h;
  }

 private:
  quenzo::http::Runtime runtime_;
  std::unique_ptr<quenzo::api::Server> server_;
  std::unique_ptr<quenzo::http::Listener> listener_;
  std::unique_ptr<httplib::Client> client_;
};

void BM_HttpChangeOurs(benchmark::State& state) {
  ChangeFixture* f = Change(state);
  if (f == nullptr) {
    return;
  }
  static HttpFront* front = new HttpFront(*f->manager);  // lives as long as the fixture
  bool disabled = false;
  for (auto _ : state) {
    disabled = !disabled;
    auto res = front->client().Post("/api/routing/bgp/peers/peer-0/state", HttpFront::Auth(),
                                    disabled ? R"({"disabled":true})" : R"({"disabled":false})", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : "no answer");
      return;
    }
  }
}

void BM_HttpRoutesOurs(benchmark::State& state) {
  RouteFixture* f = Routes(state);
  if (f == nullptr) {
    return;
  }
  static HttpFront* front = new HttpFront(*f->manager);
  long growth = 0;
  long body_bytes = 0;
  for (auto _ : state) {
    long bytes = 0;
    long routes = 0;
    bool ok = false;
    growth = std::max(growth, PeakGrowth([&] {
                        auto res = front->client().Get("/api/routing/bgp/routes", HttpFront::Auth(),
                                                       [&](const char* data, std::size_t n) {
                                                         bytes += static_cast<long>(n);
                                                         for (std::size_t i = 0; i < n; ++i) {
                                                           routes += data[i] == '{' ? 1 : 0;
                                                         }
                                                         return true;
                                                       });
                        ok = res && res->status == 200;
                      }));
    if (!ok || routes < f->routes) {
      state.SkipWithError(Sprintf("%d routes over HTTP, %d expected", routes, f->routes).c_str());
      return;
    }
    body_bytes = bytes;
  }
  Counters(state, *f, growth);
  state.counters["json_body_bytes"] = benchmark::Counter(static_cast<double>(body_bytes));
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("dynrouting/change_p200_r1000/ours", BM_ChangeOurs)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dynrouting/change_p200_r1000/reference", BM_ChangeReference)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // The change cases and the route cases each install their own
  // configuration in the one routing daemon, so the cases of each kind run
  // together: a change case after the route cases would first tear down
  // the peer and its routes, and the route cases would find none.
  benchmark::RegisterBenchmark("dynrouting/http_change_p200_r1000/ours", BM_HttpChangeOurs)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dynrouting/http_change_p200_r1000/reference", BM_ChangeReference)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dynrouting/render_p200_r1000", BM_Render)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dynrouting/encode_settings_p200_r1000", BM_EncodeSettings)
      ->Unit(benchmark::kMillisecond);
  const std::string routes = Sprintf("dynrouting/bgp_routes_%dk", RoutesWanted() / 1000);
  benchmark::RegisterBenchmark((routes + "_streamed/ours").c_str(), BM_RoutesStreamedOurs)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((routes + "_streamed/reference").c_str(), BM_RoutesReference)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  const std::string http_routes = Sprintf("dynrouting/http_bgp_routes_%dk", RoutesWanted() / 1000);
  benchmark::RegisterBenchmark((http_routes + "/ours").c_str(), BM_HttpRoutesOurs)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((http_routes + "/reference").c_str(), BM_RoutesReference)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace dynrouting_bench
