/*
 * Turns environment variables into checked run settings, pins processes and threads to CPU ranges,
 * and condenses per-round measurements into a median ratio. Settings start from defaults derived
 * from the CPU count; each non-empty variable then replaces its default or ends the read with an
 * error text. The summary functions share one filter for usable rounds, so the printed ratios and
 * their median rest on the same data. Nothing is kept between calls.
 */
#include "common/bench_run.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace quenzo::bench {

namespace {

// The whole text must be one decimal int: "4x", " 4", "+4", an empty text and a value too large
// for int all give nullopt. A leading minus is accepted, so callers check the range themselves.
std::optional<int> ParseNumber(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

cpu_set_t ToMask(const CpuSet& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = cpus.first; c <= cpus.last; ++c) {
    CPU_SET(c, &set);
  }
  return set;
}

}  // namespace

std::string CpuSet::Text() const {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

std::optional<CpuSet> ParseCpuSet(std::string_view text, int cpus) {
  const auto dash = text.find('-');
  // Without a dash, substr(0, npos) is the whole text and serves as both ends. "-3" has its dash
  // at 0, so the first part is empty and the text is refused.
  const auto first = ParseNumber(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : ParseNumber(text.substr(dash + 1));
  if (!first || !last || *first < 0 || *last < *first || *last >= cpus) {
    return std::nullopt;
  }
  return CpuSet{*first, *last};
}

std::expected<RunSettings, std::string> ReadRunSettings(int cpus, const EnvReader& env) {
  RunSettings s;
  // With 5 CPUs half is 2: the server gets 2-4 and the client 0-1. With a single CPU both share
  // CPU 0.
  const int half = std::max(1, cpus / 2);
  s.server = cpus > 1 ? CpuSet{half, cpus - 1} : CpuSet{0, 0};
  s.client = CpuSet{0, cpus > 1 ? half - 1 : 0};
  auto value = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    return v != nullptr ? std::string_view(v) : std::string_view();
  };
  // The old name stops the run instead of being ignored, which would leave the client on its
  // default CPUs unnoticed.
  if (!value("QUENZO_BENCH_WRK_CPUS").empty()) {
    return std::unexpected("QUENZO_BENCH_WRK_CPUS is now QUENZO_BENCH_CLIENT_CPUS (the same for every driver)");
  }
  for (auto [name, set] :
       {std::pair{"QUENZO_BENCH_SERVER_CPUS", &s.server}, std::pair{"QUENZO_BENCH_CLIENT_CPUS", &s.client}}) {
    const std::string_view text = value(name);
    if (text.empty()) {
      continue;
    }
    auto parsed = ParseCpuSet(text, cpus);
    if (!parsed) {
      return std::unexpected(std::string(name) + "=" + std::string(text) + ": use N or N-M, within CPUs 0-" +
                             std::to_string(cpus - 1));
    }
    *set = *parsed;
  }
  if (const std::string_view text = value("QUENZO_BENCH_ROUNDS"); !text.empty()) {
    const auto rounds = ParseNumber(text);
    if (!rounds || CheckRounds(*rounds)) {
      return std::unexpected("QUENZO_BENCH_ROUNDS=" + std::string(text) +
                             ": 3 or more (medians of alternating rounds)");
    }
    s.rounds = *rounds;
  }
  s.run_dir = std::string(value("QUENZO_BENCH_RUN_DIR"));
  return s;
}

std::expected<RunSettings, std::string> ReadRunSettings() {
  // sysconf gives -1 on failure; one CPU is then assumed.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return ReadRunSettings(cpus > 0 ? static_cast<int>(cpus) : 1, [](const char* name) { return std::getenv(name); });
}

std::optional<std::string> CheckRounds(int rounds) {
  if (rounds < 3) {
    return "rounds: 3 or more (medians of alternating rounds)";
  }
  return std::nullopt;
}

double Median(std::vector<double> values) {
  // NaN has to go before the sort, since it breaks the ordering std::sort relies on.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For 1, 2, 3, 4 the middle pair is values[1] and values[2], giving 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Skipped rounds leave no gap, so an index in the result need not be the round's number. Rounds
// that only the longer list has are ignored.
std::vector<double> RoundRatios(const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
    if (std::isfinite(ours[i]) && std::isfinite(reference[i]) && reference[i] > 0) {
      ratios.push_back(ours[i] / reference[i]);
    }
  }
  return ratios;
}

double MedianRatio(const std::vector<double>& ours, const std::vector<double>& reference) {
  return Median(RoundRatios(ours, reference));
}

std::string RatioLine(const std::vector<double>& ours, const std::vector<double>& reference) {
  const auto ratios = RoundRatios(ours, reference);
  if (ratios.empty()) {
    return "no round measured both";
  }
  std::string line;
  char buf[32];
  for (double r : ratios) {
    std::snprintf(buf, sizeof buf, "%s%.2f", line.empty() ? "" : " ", r);
    line += buf;
  }
  std::snprintf(buf, sizeof buf, ", median %.2f", Median(ratios));
  return line + buf;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool PinProcess(pid_t pid, const CpuSet& cpus) {
  const cpu_set_t set = ToMask(cpus);
  bool ok = true;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto tid = ParseNumber(e.path().filename().string());
    // A failure doesn't end the loop, so the remaining threads are still moved. A thread that
    // exits before its turn also counts as a failure.
    if (!tid || ::sched_setaffinity(*tid, sizeof set, &set) != 0) {
      ok = false;
    }
  }
  // If the task directory can't be opened the loop runs zero times and ok stays true; ec is what
  // reports that case.
  return ok && !ec;
}

bool PinThisThread(const CpuSet& cpus) {
  const cpu_set_t set = ToMask(cpus);
  // A pid of 0 means the calling thread.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string RunPath(const RunSettings& settings, std::string_view name) {
  if (settings.run_dir.empty()) {
    return {};
  }
  return (std::filesystem::path(settings.run_dir) / name).string();
}

}  // namespace quenzo::bench
