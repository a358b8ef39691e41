// GeoIP country sets at scale.
//
//   geoip/load_full_zone/ours            one country set loaded from a zone of
//                                        262,144 networks: read, parse, build
//                                        the payload, one `ipset restore`
//                                        (twin filled, swapped in)
//   geoip/load_full_zone/reference       the floor: `ipset restore` of the
//                                        same payload
//   geoip/firewall_apply/ours            FirewallManager::Apply with ten
//                                        enabled countries of 10,000 networks
//                                        and a rule naming EU (27 zones of
//                                        3,000): the country sets, the EU
//                                        set, the address sets, the tested
//                                        and committed ruleset
//   geoip/firewall_apply/reference       the floor: one `ipset restore` of
//                                        the same eleven set payloads, then
//                                        `iptables-restore -c` of the same
//                                        ruleset
//   geoip/parse_full_zone                the parser alone, no processes
//
// The downloads are left out (every zone is cached). All but the last change
// the host's sets and tables, so they run only inside a lab sandbox:
//   tests/lab/sandbox create geobench
//   tests/lab/sandbox exec geobench -- BUILD/bench/quenzo-bench --benchmark_filter=geoip
//   tests/lab/sandbox destroy geobench
// elsewhere they are skipped. They report wall-clock time: the work is done
// by child processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "firewall/compiler.h"
#include "firewall/geoip_countries.h"
#include "firewall/geoip_manager.h"
#include "firewall/geoip_manager_access.h"
#include "firewall/geoip_zones.h"
#include "firewall/new_firewall_manager.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "sandbox_helpers.h"

namespace geoip_bench {
namespace {

using bench_lab::InsideSandbox;

namespace fs = std::filesystem;
namespace fw = quenzo::firewall;
using quenzo::core::Sprintf;

constexpr int kFullZone = 262144;
constexpr int kCountryZone = 10000;
constexpr int kMemberZone = 3000;
// Ten countries outside the EU, so the EU set is built from zones of its own.
constexpr std::array<std::string_view, 10> kEnabled = {"US", "CN", "JP", "BR", "IN", "CA", "AU", "RU", "TR", "MX"};

// count distinct /24 networks from the first octet up.
std::string Zone(int first_octet, int count) {
  std::string out = "# generated\n";
  out.reserve(static_cast<std::size_t>(count) * 16);
  for (int i = 0; i < count; ++i) {
    out += Sprintf("%d.%d.%d.0/24\n", first_octet + i / 65536, (i / 256) % 256, i % 256);
  }
  return out;
}

// Zones come from the cache only.
class Offline final : public fw::ZoneSource {
 public:
  quenzo::core::Result<fw::ZoneResponse> Fetch(std::string_view, std::stop_token) override {
    return quenzo::core::Fail(quenzo::core::Error("offline"));
  }
};

bool Run(const quenzo::host::Command& c) { return quenzo::host::Capture(quenzo::host::DefaultRunner(), c).ok(); }

struct Scene {
  fs::path dir;
  std::unique_ptr<fw::GeoIPManager> full;  // GR: the full zone, enabled
  std::string full_payload;
  std::unique_ptr<fw::FirewallManager> firewall;
  std::string sets_payload;
  std::string ruleset;

  Scene() : dir(fs::temp_directory_path() / Sprintf("quenzo-geoip-bench-%d", ::getpid())) {
    const fs::path one = dir / "one";
    const fs::path geo = dir / "geo";
    const fs::path rules = dir / "fw";
    (void)quenzo::host::WriteFileAtomic(one / "config.json", R"({"auto_update":false,"enabled_countries":["GR"]})",
                                        0644);
    (void)quenzo::host::WriteFileAtomic(one / "zones" / "gr.zone", Zone(1, kFullZone), 0644);
    full = std::make_unique<fw::GeoIPManager>(quenzo::host::DefaultRunner(),
                                              fw::GeoIPOptions{.folder = one, .source = std::make_shared<Offline>()});
    fw::GeoIPManagerTestAccess::WaitForStartupTask(*full);
    full_payload = fw::GeoSetPayload("nv_geo_GR", "nv_geo_GR-new", *fw::ParseZone(Zone(1, kFullZone)));

    std::string enabled;
    int octet = 1;
    std::vector<std::string> eu;
    for (std::string_view code : kEnabled) {
      std::string text = Zone(octet++, kCountryZone);
      (void)quenzo::host::WriteFileAtomic(geo / "zones" / (quenzo::core::ToLowerASCII(code) + ".zone"), text, 0644);
      sets_payload +=
          fw::GeoSetPayload(Sprintf("nv_geo_%s", code), Sprintf("nv_geo_%s-new", code), *fw::ParseZone(text));
      enabled += Sprintf("%s\"%s\"", enabled.empty() ? "" : ",", code);
    }
    for (std::string_view code : fw::PresetMembers("EU")) {
      std::string text = Zone(octet, kMemberZone);
      octet += 1;
      (void)quenzo::host::WriteFileAtomic(geo / "zones" / (quenzo::core::ToLowerASCII(code) + ".zone"), text, 0644);
      auto nets = *fw::ParseZone(text);
      eu.insert(eu.end(), nets.begin(), nets.end());
    }
    sets_payload += fw::GeoSetPayload("nv_geo_EU", "nv_geo_EU-new", eu);
    (void)quenzo::host::WriteFileAtomic(geo / "config.json",
                                        Sprintf(R"({"auto_update":false,"enabled_countries":[%s]})", enabled), 0644);
    (void)quenzo::host::WriteFileAtomic(rules / "filter.json",
                                        R"([{"id":"eu","chain":"forward","action":"drop","src_geoip":"EU"}])", 0600);
    firewall = fw::NewFirewallManager(
        quenzo::host::DefaultRunner(),
        fw::FirewallOptions{.folder = rules, .metadata_path = (dir / "no-metadata.json").string()},
        fw::GeoIPOptions{.folder = geo, .source = std::make_shared<Offline>()});
    fw::GeoIPManagerTestAccess::WaitForStartupTask(*firewall->GeoIP());
    ruleset = fw::CompileRuleset(firewall->ListFilterRules(), firewall->ListNATRules(), {}, {}).payload;
  }
  ~Scene() {
    firewall.reset();
    full.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

void BM_LoadFullZone_Ours(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes ipset state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  for (auto _ : state) {
    if (auto r = fw::GeoIPManagerTestAccess::ApplyCountryIPSet(*s.full, "GR"); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  state.counters["networks"] = kFullZone;
}

void BM_LoadFullZone_Reference(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes ipset state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  for (auto _ : state) {
    if (!Run({.program = "ipset", .args = {"restore"}, .input = s.full_payload})) {
      state.SkipWithError("ipset restore failed");
      return;
    }
  }
}

void BM_FirewallApply_Ours(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  for (auto _ : state) {
    if (auto r = s.firewall->Apply(); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}

void BM_FirewallApply_Reference(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("changes iptables state: run inside a lab sandbox");
    return;
  }
  Scene& s = TheScene();
  for (auto _ : state) {
    bool ok = Run({.program = "ipset", .args = {"restore"}, .input = s.sets_payload}) &&
              Run({.program = "iptables-restore", .args = {"-c"}, .input = s.ruleset});
    if (!ok) {
      state.SkipWithError("ipset or iptables-restore failed");
      return;
    }
  }
}

void BM_ParseFullZone(benchmark::State& state) {
  const std::string text = Zone(1, kFullZone);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fw::ParseZone(text));
  }
}

BENCHMARK(BM_LoadFullZone_Ours)->Name("geoip/load_full_zone/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFullZone_Reference)
    ->Name("geoip/load_full_zone/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FirewallApply_Ours)->Name("geoip/firewall_apply/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirewallApply_Reference)
    ->Name("geoip/firewall_apply/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParseFullZone)->Name("geoip/parse_full_zone")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace geoip_bench
