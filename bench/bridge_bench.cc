// Start-up apply of the bridge manager: one bridge with P ports and one VLAN
// entry of V ids carried tagged by every port, loaded from bridge.json and
// applied as at daemon start (2 + 7*P + V*P host commands).
//
//   bridge/startup_apply_pP_vV/ours       BridgeManager construction: the
//                                         bridge made by a command of its own,
//                                         every other command in one ip and one
//                                         bridge batch process
//   bridge/startup_apply_pP_vV/reference  the same command lines hand-fed to
//                                         one `ip -force -batch` and one
//                                         `bridge -force -batch` (the floor)
//   bridge/sync_all_recorded_pP_vV        the manager's own work per apply,
//                                         with a recording runner and an
//                                         in-memory kernel (no processes)
//
// The first two change links, so they run only inside a lab sandbox:
//   tests/lab/sandbox create bbench
//   tests/lab/sandbox exec bbench -- BUILD/bench/quenzo-bench --benchmark_filter=bridge
//   tests/lab/sandbox destroy bbench
// elsewhere they are skipped. Both report wall-clock time (the work is done by
// child processes) and the counters processes (per apply) and lines_per_s. Before each iteration the
// bridge link is deleted (untimed), which detaches its ports.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge_manager.h"
#include "core/format.h"
#include "core/json.h"
#include "host/netlink.h"
#include "host/runner.h"
#include "sandbox_helpers.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"

namespace bridge_bench {
namespace {

using bench_lab::InsideSandbox;

namespace fs = std::filesystem;
using quenzo::core::Sprintf;

constexpr std::string_view kBridge = "brbench0";

std::string PortName(int i) { return Sprintf("bp%d", i); }

quenzo::bridge::BridgeConfigStore Store(int ports, int vlans) {
  quenzo::bridge::BridgeConfigStore s;
  s.bridges.push_back({.id = "br-1", .name = std::string(kBridge), .mtu = 1500, .stp = "none", .pvid = 1});
  std::vector<std::string> members;
  for (int i = 0; i < ports; ++i) {
    s.ports.push_back({.id = Sprintf("port-%d", i),
                       .bridge = std::string(kBridge),
                       .interface = PortName(i),
                       .pvid = 1,
                       .priority = 32,
                       .path_cost = 10,
                       .learn = true});
    members.push_back(PortName(i));
  }
  s.vlans.push_back(
      {.id = "bvlan-1", .bridge = std::string(kBridge), .vlan_ids = Sprintf("100-%d", 99 + vlans), .tagged = members});
  return s;
}

// A folder holding bridge.json for one size.
fs::path StoreDir(int ports, int vlans) {
  fs::path dir = fs::temp_directory_path() / Sprintf("quenzo-bridge-bench-%d-%d-%d", ::getpid(), ports, vlans);
  fs::create_directories(dir);
  std::ofstream(dir / "bridge.json") << quenzo::core::json::EncodeSettings(Store(ports, vlans));
  return dir;
}

// Counts the commands and passes them on (and records them when asked).
class CountingRunner final : public quenzo::host::CommandRunner {
 public:
  explicit CountingRunner(quenzo::host::CommandRunner& next) : next_(next) {}
  quenzo::core::Result<quenzo::host::CommandResult> Run(const quenzo::host::Command& c, std::stop_token stop) override {
    ++count_;
    if (record_) {
      commands_.push_back(c);
    }
    return next_.Run(c, stop);
  }
  quenzo::core::Result<quenzo::host::CommandResult> RunLines(const quenzo::host::Command& c,
                                                             const quenzo::host::LineSink& sink,
                                                             std::stop_token stop) override {
    ++count_;
    if (record_) {
      commands_.push_back(c);
    }
    return next_.RunLines(c, sink, stop);
  }
  std::atomic<long> count_{0};
  bool record_ = false;
  std::vector<quenzo::host::Command> commands_;

 private:
  quenzo::host::CommandRunner& next_;
};

bool Sh(const std::vector<std::string>& argv) {
  auto r = quenzo::host::DefaultRunner().Run(
      quenzo::host::Command{.program = argv[0], .args = {argv.begin() + 1, argv.end()}});
  return r && r->ok();
}

// The ports as veth pairs, made once per sandbox.
bool EnsurePorts(int ports) {
  for (int i = 0; i < ports; ++i) {
    if (!quenzo::host::DefaultNetlink().LinkByName(PortName(i))) {
      if (!Sh({"ip", "link", "add", PortName(i), "type", "veth", "peer", "name", Sprintf("bq%d", i)})) {
        return false;
      }
    }
  }
  return true;
}

// The lines of batch whose form (the line with the link it names left out)
// the program parses: each form is tried once on its own.
std::string ParseableLines(const std::string& program, const std::string& batch) {
  std::map<std::string, bool> parses;
  std::string out;
  std::istringstream in(batch);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string w; words >> w;) {
      args.push_back(w);
    }
    std::string form;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool link = (i > 0 && args[i - 1] == "dev") || (i == 2 && args[0] == "link" && args[1] == "set");
      form += (i == 0 ? "" : " ") + (link ? std::string("*") : args[i]);
    }
    auto [it, fresh] = parses.try_emplace(form, true);
    if (fresh) {
      auto r = quenzo::host::DefaultRunner().Run(quenzo::host::Command{.program = program, .args = args});
      it->second = r && r->exit_code != 255;
    }
    if (it->second) {
      out += line + "\n";
    }
  }
  return out;
}

void DeleteBridge() { Sh({"ip", "link", "del", std::string(kBridge)}); }

void BM_StartupApplyOurs(benchmark::State& state, int ports, int vlans) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes links: run inside a lab sandbox (see bench/bridge_bench.cc)");
    return;
  }
  if (!EnsurePorts(ports)) {
    state.SkipWithError("cannot create the veth ports");
    return;
  }
  const fs::path dir = StoreDir(ports, vlans);
  CountingRunner runner(quenzo::host::DefaultRunner());
  // The command lines of one apply (2 + 7*P + V*P), as the reference counts them.
  const long per_apply = 2 + 7L * ports + static_cast<long>(vlans) * ports;
  long lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DeleteBridge();
    runner.count_ = 0;
    state.ResumeTiming();
    quenzo::bridge::BridgeManager m(runner, quenzo::host::DefaultNetlink(),
                                    {.store_path = dir / "bridge.json", .sysfs_root = "/sys"});
    auto* applied = &m;
    benchmark::DoNotOptimize(applied);
    lines += per_apply;
  }
  state.counters["processes"] = benchmark::Counter(static_cast<double>(runner.count_));
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  DeleteBridge();
  fs::remove_all(dir);
}

// The same commands as one ip batch and one bridge batch.
void BM_StartupApplyReference(benchmark::State& state, int ports, int vlans) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes links: run inside a lab sandbox (see bench/bridge_bench.cc)");
    return;
  }
  if (!EnsurePorts(ports)) {
    state.SkipWithError("cannot create the veth ports");
    return;
  }
  const fs::path dir = StoreDir(ports, vlans);
  // Record what the manager runs, then write it as the two batch files.
  CountingRunner recorder(quenzo::host::DefaultRunner());
  recorder.record_ = true;
  DeleteBridge();
  { quenzo::bridge::BridgeManager m(recorder, quenzo::host::DefaultNetlink(), {.store_path = dir / "bridge.json"}); }
  std::string ip_batch;
  std::string bridge_batch;
  long commands = 0;
  for (const auto& c : recorder.commands_) {
    std::string& batch = c.program == "ip" ? ip_batch : bridge_batch;
    if (c.args == std::vector<std::string>{"-force", "-batch", "-"}) {
      // The manager's batch: its lines without the progress markers.
      std::istringstream in(c.input.value_or(""));
      for (std::string line; std::getline(in, line);) {
        if (line != "link show dev ./") {
          batch += line + "\n";
          ++commands;
        }
      }
      continue;
    }
    std::string line;
    for (const auto& a : c.args) {
      line += (line.empty() ? "" : " ") + a;
    }
    batch += line + "\n";
    ++commands;
  }
  // What the manager does over netlink.
  ip_batch += Sprintf("link set %s mtu 1500 up\n", kBridge);
  // A word this iproute2 cannot parse ends a batch at once: the reference
  // leaves out the lines of such a form (the manager reports them failed),
  // so that it does the same work.
  ip_batch = ParseableLines("ip", ip_batch);
  bridge_batch = ParseableLines("bridge", bridge_batch);
  std::ofstream(dir / "ip.batch") << ip_batch;
  std::ofstream(dir / "bridge.batch") << bridge_batch;

  long done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DeleteBridge();
    state.ResumeTiming();
    Sh({"ip", "-force", "-batch", (dir / "ip.batch").string()});
    Sh({"bridge", "-force", "-batch", (dir / "bridge.batch").string()});
    done += commands;
  }
  state.counters["processes"] = benchmark::Counter(2);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  DeleteBridge();
  fs::remove_all(dir);
}

void BM_SyncAllRecorded(benchmark::State& state, int ports, int vlans) {
  const fs::path dir = StoreDir(ports, vlans);
  quenzo::host::FakeNetlink nl;
  quenzo::host::Link bridge;
  bridge.name = std::string(kBridge);
  bridge.kind = "bridge";
  bridge.hardware_address = {2, 0, 0, 0, 0, 1};
  nl.AddLink(bridge);
  for (int i = 0; i < ports; ++i) {
    quenzo::host::Link l;
    l.name = PortName(i);
    l.kind = "veth";
    nl.AddLink(l);
  }
  long commands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    quenzo::host::FakeRunner runner;
    state.ResumeTiming();
    quenzo::bridge::BridgeManager m(runner, nl, {.store_path = dir / "bridge.json", .sysfs_root = dir / "sys"});
    auto* applied = &m;
    benchmark::DoNotOptimize(applied);
    state.PauseTiming();
    commands += static_cast<long>(runner.Calls().size());
    nl.ClearChanges();
    state.ResumeTiming();
  }
  state.counters["commands_per_s"] = benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}

// Registered per size so that the size is part of the case name and the pair
// reads "bridge/startup_apply_pP_vV/ours" and ".../reference".
const bool kRegistered = [] {
  for (auto [ports, vlans] : std::vector<std::pair<int, int>>{{10, 10}, {20, 50}, {50, 100}}) {
    const std::string area = Sprintf("bridge/startup_apply_p%d_v%d", ports, vlans);
    benchmark::RegisterBenchmark((area + "/ours").c_str(), BM_StartupApplyOurs, ports, vlans)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((area + "/reference").c_str(), BM_StartupApplyReference, ports, vlans)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("bridge/sync_all_recorded_p50_v100", BM_SyncAllRecorded, 50, 100)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace bridge_bench
