// Static routing with a full routing table, measured in lab sandboxes
// (tests/lab/sandbox) so that this machine's routes are never touched:
// 1,000,000 host routes of the routing daemon (proto bird, metric 20) added
// with ip -batch, and 100 stored route groups plus a stored default route.
// Skipped when the lab cannot run (not root, no namespaces).
//
//   routing/recheck_tick_N/ours        one 3 s re-check (CPU time): reading the
//                                      kernel's notifications, the clean-up of
//                                      unmanaged default routes, 100 groups
//   routing/recheck_tick_N/reference   one `ip -4 route show table all` (wall
//                                      time; the child's CPU as counter)
//   routing/list_routes_N/ours         the route listing as the API answers it
//                                      (kernel read, merge, sort, JSON), wall time
//   routing/list_routes_N/reference    `ip -j -4 route show table all`, wall time
//   routing/list_routes_items_N        the listing as a vector of records (the
//                                      command shell's form), for its memory
// N is 0 (only the stored routes) and 1000000: the tick is to stay flat in
// the table size. peak_mib is the growth of the resident set while one
// listing is made (VmHWM after clear_refs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/route_monitor.h"
#include "host/runner.h"
#include "routing/routing_manager.h"
#include "sandbox_helpers.h"

namespace routing_bench {
namespace {

using bench_lab::InNetns;
using bench_lab::LabScript;

using namespace quenzo;

// A sandbox with `routes` routing-daemon routes, the manager over it with
// its stored routes, made on first use per size.
class RouteLab {
 public:
  static RouteLab& Get(int routes) {
    static std::map<int, std::unique_ptr<RouteLab>> labs;
    auto& lab = labs[routes];
    if (!lab) {
      lab.reset(new RouteLab(routes));
    }
    return *lab;
  }
  const std::optional<std::string>& error() const { return error_; }
  std::string netns() const { return "/run/netns/qlab-" + name_; }
  routing::RoutingManager& manager() { return *manager_; }
  double first_dump_ms() const { return first_dump_ms_; }

  ~RouteLab() {
    if (manager_) {
      InNetns in(netns());
      manager_.reset();
      kernel_.reset();
    }
    if (created_) {
      (void)host::Output(host::DefaultRunner(), {.program = LabScript(), .args = {"destroy", name_}});
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  explicit RouteLab(int routes) : name_((routes == 0 ? "rb0-" : "rb1m-") + std::to_string(getpid() % 1000000)) {
    if (geteuid() != 0) {
      error_ = "the lab needs root";
      return;
    }
    host::Command create{.program = LabScript(), .args = {"create", name_}};
    create.env = {"QUENZO_LAB_OWNER_PID=" + std::to_string(getpid())};
    if (auto r = host::Output(host::DefaultRunner(), create); !r) {
      error_ = "cannot create a lab sandbox: " + r.error().Message();
      return;
    }
    created_ = true;
    std::string batch =
        "link add v1 type veth peer name v2\nlink set v1 up\nlink set v2 up\naddr add 192.168.1.2/24 dev v1\n";
    for (int i = 0; i < routes; ++i) {
      batch += "route add 100." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255) + "/32 via 192.168.1.1 proto bird metric 20\n";
    }
    host::Command fill{.program = LabScript(), .args = {"exec", name_, "--", "ip", "-batch", "-"}, .input = batch};
    fill.timeout = std::chrono::minutes(20);
    if (auto r = host::Output(host::DefaultRunner(), fill); !r) {
      error_ = "cannot add the routes: " + r.error().Message();
      return;
    }
    char tmpl[] = "/tmp/quenzo-routing-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/rt_tables") << "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n";

    InNetns in(netns());
    kernel_ = std::make_unique<host::RouteMonitor>();
    const auto t0 = std::chrono::steady_clock::now();
    (void)kernel_->Refresh();  // the one dump at start
    first_dump_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    manager_ = std::make_unique<routing::RoutingManager>(
        host::DefaultRunner(), host::DefaultNetlink(), *kernel_,
        routing::RoutingOptions{.dir = dir_ + "/routing", .rt_tables = dir_ + "/rt_tables"});
    for (int i = 0; i < 100; ++i) {
      routing::RouteItem r;
      r.dst_address = "10.200." + std::to_string(i) + ".0/24";
      r.gateway = "192.168.1.1";
      r.distance = 1;
      (void)manager_->SaveRoute(r);
    }
    routing::RouteItem dflt;
    dflt.dst_address = "default";
    dflt.gateway = "192.168.1.1";
    dflt.distance = 1;
    (void)manager_->SaveRoute(dflt);
    manager_->ApplyAll();
  }

  std::string name_;
  std::string dir_;
  bool created_ = false;
  std::optional<std::string> error_;
  std::unique_ptr<host::RouteMonitor> kernel_;
  std::unique_ptr<routing::RoutingManager> manager_;
  double first_dump_ms_ = 0;
};

bool Ready(benchmark::State& state, RouteLab& lab) {
  if (const auto& e = lab.error()) {
    state.SkipWithError(e->c_str());
    return false;
  }
  return true;
}

// KiB of a /proc/self/status field ("VmRSS", "VmHWM").
double StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      return std::stod(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Makes VmHWM start again from the current resident set.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ChildCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <int N>
void RecheckOurs(benchmark::State& state) {
  RouteLab& lab = RouteLab::Get(N);
  if (!Ready(state, lab)) {
    return;
  }
  InNetns in(lab.netns());
  for (auto _ : state) {
    lab.manager().SyncPass();
  }
  state.counters["first_dump_ms"] = lab.first_dump_ms();
}

void IpShow(benchmark::State& state, int routes, std::vector<std::string> args) {
  RouteLab& lab = RouteLab::Get(routes);
  if (!Ready(state, lab)) {
    return;
  }
  InNetns in(lab.netns());  // the children inherit the namespace
  const double cpu0 = ChildCPUSeconds();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = host::Output(
        host::DefaultRunner(),
        {.program = "ip", .args = args, .output = host::Command::Output::kStdout, .timeout = std::chrono::minutes(5)});
    if (!out) {
      state.SkipWithError("ip failed");
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["child_cpu_s"] = benchmark::Counter(ChildCPUSeconds() - cpu0, benchmark::Counter::kAvgIterations);
  state.counters["output_mib"] = static_cast<double>(bytes) / (1 << 20);
}

template <int N>
void RecheckReference(benchmark::State& state) {
  IpShow(state, N, {"-4", "route", "show", "table", "all"});
}

template <int N>
void ListOurs(benchmark::State& state) {
  RouteLab& lab = RouteLab::Get(N);
  if (!Ready(state, lab)) {
    return;
  }
  InNetns in(lab.netns());
  double peak_kib = 0;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeak();
    const double base = StatusKiB("VmRSS");
    state.ResumeTiming();
    {
      routing::RouteListing listing = lab.manager().SnapshotRoutes();
      std::string body = listing.ToJSON();
      entries = listing.size();
      bytes = body.size();
      benchmark::DoNotOptimize(body);
    }
    state.PauseTiming();
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM") - base);
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["json_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_mib"] = peak_kib / 1024;
}

template <int N>
void ListReference(benchmark::State& state) {
  IpShow(state, N, {"-j", "-4", "route", "show", "table", "all"});
}

template <int N>
void ListItems(benchmark::State& state) {
  RouteLab& lab = RouteLab::Get(N);
  if (!Ready(state, lab)) {
    return;
  }
  InNetns in(lab.netns());
  double peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeak();
    const double base = StatusKiB("VmRSS");
    state.ResumeTiming();
    {
      auto items = lab.manager().ListRoutes();
      benchmark::DoNotOptimize(items);
    }
    state.PauseTiming();
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM") - base);
    state.ResumeTiming();
  }
  state.counters["peak_mib"] = peak_kib / 1024;
}

constexpr int kFull = 1'000'000;

BENCHMARK(RecheckOurs<0>)->Name("routing/recheck_tick_0/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(RecheckReference<0>)->Name("routing/recheck_tick_0/reference")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RecheckOurs<kFull>)->Name("routing/recheck_tick_1m/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(RecheckReference<kFull>)
    ->Name("routing/recheck_tick_1m/reference")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(ListOurs<0>)->Name("routing/list_routes_0/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListReference<0>)->Name("routing/list_routes_0/reference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListOurs<kFull>)->Name("routing/list_routes_1m/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListReference<kFull>)->Name("routing/list_routes_1m/reference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListItems<kFull>)
    ->Name("routing/list_routes_items_1m")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace routing_bench
