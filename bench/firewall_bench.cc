// The firewall at scale: 10,000 filter rules and address lists of 100,000
// entries in all (ten lists of 10,000, each used by rules).
//
//   firewall/one_rule_change/ours        POST /api/firewall/filter of one
//                                        rule over HTTP, through the gate and
//                                        the handler to SaveFilterRule: check,
//                                        stage the ten sets (one ipset run
//                                        each), iptables-restore --test, swap,
//                                        iptables-restore, write filter.json,
//                                        answer
//   firewall/one_rule_change/reference   the floor: one `ipset restore` of
//                                        the same sets into new sets, then
//                                        `iptables-restore -c` of the same
//                                        payload
//   firewall/list_rules/ours             GET /api/firewall/filter over HTTP:
//                                        ListFilterRules (one iptables-save
//                                        -c, counters by id) and the JSON
//                                        answer of the 10,000 rules, received
//   firewall/list_rules/reference        `iptables-save -c` alone
//   firewall/apply/ours                  Apply of the stored records, called
//                                        directly: the ruleset compiled,
//                                        the address-list sets brought in
//                                        line, the tables loaded
//   firewall/apply/reference             one `iptables-restore -c` of the
//                                        same payload
//   firewall/one_rule_change_manager     SaveFilterRule called directly
//   firewall/list_rules_manager          the answer body of the listing
//                                        (FilterRuleListing), called directly
//   firewall/encode_recorded             the JSON answer of the rules alone
//   firewall/compile_recorded            the compiler alone, no processes
//   firewall/start_load                  the manager built as the daemon's
//                                        start builds it (its apply left to
//                                        later): the 10,000 stored rules read,
//                                        decoded and checked; no processes
//
// The HTTP paths run the daemon's own pieces in this process: the HTTP
// runtime and listener on a loopback port, the API server with its gate and
// the firewall's handlers, and a keep-alive client. All but the last two
// change or read the host's tables, so they run only inside a lab sandbox:
//   tests/lab/sandbox create fwbench
//   tests/lab/sandbox exec fwbench -- BUILD/bench/quenzo-bench --benchmark_filter=firewall
//   tests/lab/sandbox destroy fwbench
// elsewhere they are skipped. They report wall-clock time: the work is done
// by child processes.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/binder.h"
#include "api/server.h"
#include "core/format.h"
#include "core/json.h"
#include "firewall/address_sets.h"
#include "firewall/api_handlers.h"
#include "firewall/compiler.h"
#include "firewall/firewall_manager.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "http/listener.h"
#include "http/runtime.h"
#include "sandbox_helpers.h"

namespace firewall_bench {
namespace {

using bench_lab::InsideSandbox;

namespace fs = std::filesystem;
namespace fw = quenzo::firewall;
using quenzo::core::Sprintf;

constexpr int kRules = 10000;
constexpr int kLists = 10;
constexpr int kEntriesPerList = 10000;

std::vector<fw::FilterRule> Rules() {
  std::vector<fw::FilterRule> rules;
  rules.reserve(kRules);
  for (int i = 0; i < kRules; ++i) {
    fw::FilterRule r{.id = Sprintf("filter-%d", 1000000 + i),
                     .order = i + 1,
                     .chain = "forward",
                     .action = i % 3 == 0 ? "drop" : "accept",
                     .protocol = i % 2 == 0 ? "tcp" : "udp",
                     .dst_port = std::to_string(1024 + i % 60000),
                     .comment = Sprintf("rule number %d", i)};
    if (i % 10 == 0) {
      r.src_address_list = Sprintf("list%d", (i / 10) % kLists);
    } else {
      r.src_address = Sprintf("10.%d.%d.0/24", (i >> 8) & 255, i & 255);
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

std::vector<fw::AddressListEntry> Entries() {
  std::vector<fw::AddressListEntry> entries;
  entries.reserve(kLists * kEntriesPerList);
  for (int l = 0; l < kLists; ++l) {
    for (int i = 0; i < kEntriesPerList; ++i) {
      entries.push_back({.id = Sprintf("addrlist-%d", l * kEntriesPerList + i),
                         .name = Sprintf("list%d", l),
                         .address = Sprintf("172.%d.%d.%d", 16 + l, i >> 8, i & 255)});
    }
  }
  return entries;
}

// A settings folder holding the rules and lists, and a manager that loaded
// and applied them (once per process).
struct Scene {
  fs::path dir;
  std::unique_ptr<fw::FirewallManager> manager;
  std::string payload;
  std::vector<fw::WantedSet> sets;

  Scene() {
    dir = fs::temp_directory_path() / Sprintf("quenzo-firewall-bench-%d", ::getpid());
    fs::create_directories(dir);
    auto rules = Rules();
    auto entries = Entries();
    (void)quenzo::host::WriteFileAtomic(dir / "filter.json", quenzo::core::json::EncodeSettings(rules), 0600);
    (void)quenzo::host::WriteFileAtomic(dir / "address_lists.json", quenzo::core::json::EncodeSettings(entries), 0600);
    manager = std::make_unique<fw::FirewallManager>(
        quenzo::host::DefaultRunner(),
        fw::FirewallOptions{.folder = dir, .metadata_path = (dir / "no-metadata.json").string()});
    payload = fw::CompileRuleset(manager->ListFilterRules(), manager->ListNATRules(), {}, {}).payload;
    sets = fw::WantedAddressSets(entries, {});
  }
  ~Scene() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

constexpr const char* kToken = "bench-token";

// The scene's manager behind the daemon's HTTP pieces, and a client that
// keeps its connection.
struct HttpFront {
  quenzo::firewall::Endpoints endpoints;
  std::unique_ptr<quenzo::api::Server> server;
  quenzo::http::Runtime runtime;
  std::unique_ptr<quenzo::http::Listener> listener;
  std::unique_ptr<httplib::Client> client;
  std::string error;

  explicit HttpFront(Scene& scene) : endpoints{*scene.manager, quenzo::host::DefaultRunner()} {
    quenzo::api::Binder binder;
    if (auto bound = binder.Serve(endpoints, fw::Routes()); !bound) {
      error = bound.error().Message();
      return;
    }
    quenzo::api::ServerOptions o;
    o.routes = binder.Take();
    o.validate_session = [](std::string_view token) -> quenzo::core::Result<quenzo::api::SessionInfo> {
      if (token != kToken) {
        return quenzo::core::Fail(quenzo::core::Error("session expired or invalid"));
      }
      return quenzo::api::SessionInfo{kToken, "admin", "full", quenzo::core::Time()};
    };
    auto built = quenzo::api::Server::NewServer(std::move(o));
    if (!built) {
      error = built.error().Message();
      return;
    }
    server = std::move(*built);
    listener = std::make_unique<quenzo::http::Listener>(
        runtime, [this](quenzo::api::Request& r, quenzo::api::Response& w) { server->ServeHTTP(r, w); });
    if (auto bound = listener->Bind("127.0.0.1:0"); !bound) {
      error = bound.error().Message();
      return;
    }
    listener->Start();
    client = std::make_unique<httplib::Client>("127.0.0.1", listener->Port());
    client->set_keep_alive(true);
    client->set_read_timeout(std::chrono::seconds(120));
    client->set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
  }
  ~HttpFront() {
    client.reset();
    listener.reset();
  }
};

HttpFront& TheFront() {
  static HttpFront front(TheScene());
  return front;
}

bool Run(const quenzo::host::Command& c) {
  auto r = quenzo::host::Capture(quenzo::host::DefaultRunner(), c);
  return r.ok();
}

void BM_OneRuleChange_Manager(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  int n = 0;
  for (auto _ : state) {
    auto r = s.manager->SaveFilterRule({.id = "filter-1000005",
                                        .chain = "forward",
                                        .action = "drop",
                                        .protocol = "tcp",
                                        .dst_port = std::to_string(2000 + (++n % 2))});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}

void BM_OneRuleChange_Http(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  HttpFront& front = TheFront();
  if (!front.error.empty()) {
    state.SkipWithError(front.error.c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string body =
        Sprintf(R"({"id":"filter-1000005","chain":"forward","action":"drop","protocol":"tcp","dst_port":"%d"})",
                2000 + (++n % 2));
    auto res = front.client->Post("/api/firewall/filter", body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
      return;
    }
  }
}

void BM_OneRuleChange_Reference(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  std::string sets;
  std::string destroy;
  for (std::size_t i = 0; i < s.sets.size(); ++i) {
    std::string name = Sprintf("ref_%d", i);
    sets += fw::SetLoadPayload(name, s.sets[i].addresses);
    destroy += "destroy " + name + "\n";
  }
  for (auto _ : state) {
    bool ok = Run({.program = "ipset", .args = {"restore"}, .input = sets}) &&
              Run({.program = "iptables-restore", .args = {"-c"}, .input = s.payload});
    state.PauseTiming();
    Run({.program = "ipset", .args = {"restore"}, .input = destroy});
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("ipset or iptables-restore failed");
      return;
    }
  }
}

void BM_ListRules_Manager(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("reads iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = s.manager->FilterRuleListing().body.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ListRules_Http(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("reads iptables state: run inside a lab sandbox");
    return;
  }
  HttpFront& front = TheFront();
  if (!front.error.empty()) {
    state.SkipWithError(front.error.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = front.client->Get("/api/firewall/filter");
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
      return;
    }
    bytes = res->body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ListRules_Reference(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("reads iptables state: run inside a lab sandbox");
    return;
  }
  TheScene();
  for (auto _ : state) {
    auto out = quenzo::host::Output(
        quenzo::host::DefaultRunner(),
        {.program = "iptables-save", .args = {"-c"}, .output = quenzo::host::Command::Output::kStdout});
    benchmark::DoNotOptimize(out);
  }
}

void BM_Apply_Manager(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  for (auto _ : state) {
    if (auto r = s.manager->Apply(); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}

void BM_Apply_Reference(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  for (auto _ : state) {
    if (!Run({.program = "iptables-restore", .args = {"-c"}, .input = s.payload})) {
      state.SkipWithError("iptables-restore failed");
      return;
    }
  }
}

void BM_EncodeRecorded(benchmark::State& state) {
  auto rules = Rules();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quenzo::core::json::EncodeBody(rules));
  }
}

void BM_CompileRecorded(benchmark::State& state) {
  auto rules = Rules();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fw::CompileRuleset(rules, {}, {}, {}).payload);
  }
}

void BM_StartLoad(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / Sprintf("quenzo-firewall-load-%d", ::getpid());
  fs::create_directories(dir);
  const std::vector<fw::NATRule> nat{{.id = "nat-1", .order = 1, .chain = "srcnat", .action = "masquerade"}};
  // A stored NAT rule: the start adds no defaults and writes nothing.
  (void)quenzo::host::WriteFileAtomic(dir / "filter.json", quenzo::core::json::EncodeSettings(Rules()), 0600);
  (void)quenzo::host::WriteFileAtomic(dir / "nat.json", quenzo::core::json::EncodeSettings(nat), 0600);
  for (auto _ : state) {
    fw::FirewallManager m(
        quenzo::host::DefaultRunner(),
        fw::FirewallOptions{
            .folder = dir, .metadata_path = (dir / "no-metadata.json").string(), .apply_when_built = false});
    benchmark::DoNotOptimize(&m);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_OneRuleChange_Http)->Name("firewall/one_rule_change/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneRuleChange_Reference)
    ->Name("firewall/one_rule_change/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ListRules_Http)->Name("firewall/list_rules/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRules_Reference)->Name("firewall/list_rules/reference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apply_Manager)->Name("firewall/apply/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apply_Reference)->Name("firewall/apply/reference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneRuleChange_Manager)
    ->Name("firewall/one_rule_change_manager")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ListRules_Manager)->Name("firewall/list_rules_manager")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeRecorded)->Name("firewall/encode_recorded")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileRecorded)->Name("firewall/compile_recorded")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartLoad)->Name("firewall/start_load")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace firewall_bench
