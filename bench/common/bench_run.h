// What the C++ benchmark drivers (quenzo-cli-bench, quenzo-http-bench,
// quenzo-routes-bench) share with scripts/bench-lib.sh, which settles these
// values and exports them: the CPU sets of what is measured and of what
// makes the load, the number of alternating rounds and the run's folder;
// and the summary every driver gives, the median of per-round ratios.
//
// A ratio is taken within each round and then the median of those: the
// ratio of each side's median would pair figures of different rounds, and
// on a machine whose load changes between rounds the two differ.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo::bench {

// A range of CPUs, "N" or "N-M".
struct CpuSet {
  int first = 0;
  int last = 0;
  int Count() const { return last - first + 1; }
  std::string Text() const;
};

// "N" or "N-M" within CPUs 0..cpus-1; nullopt otherwise.
std::optional<CpuSet> ParseCpuSet(std::string_view text, int cpus);

struct RunSettings {
  CpuSet server;        // what is measured: the daemon and its reference
  CpuSet client;        // the load generators
  int rounds = 3;       // alternating rounds, 3 or more
  std::string run_dir;  // the run's folder; empty when none was given
};

// Reads a variable of the environment (nullptr when unset).
using EnvReader = std::function<const char*(const char*)>;

// The settings from QUENZO_BENCH_SERVER_CPUS, QUENZO_BENCH_CLIENT_CPUS
// (default: the upper and the lower half of `cpus`), QUENZO_BENCH_ROUNDS
// (default 3) and QUENZO_BENCH_RUN_DIR; the error names the variable that is
// wrong.
std::expected<RunSettings, std::string> ReadRunSettings(int cpus, const EnvReader& env);
// The same from this process's environment and CPU count.
std::expected<RunSettings, std::string> ReadRunSettings();

// The error for a number of rounds below 3, or nullopt.
std::optional<std::string> CheckRounds(int rounds);

// The median of the finite values; NaN when there is none.
double Median(std::vector<double> values);

// Round i's ratio ours[i] / reference[i], for each round where both were
// measured (finite) and the reference is positive.
std::vector<double> RoundRatios(const std::vector<double>& ours, const std::vector<double>& reference);

// The median of the per-round ratios; NaN when no round has one.
double MedianRatio(const std::vector<double>& ours, const std::vector<double>& reference);

// "0.91 0.88 0.95, median 0.91": the per-round ratios and their median.
std::string RatioLine(const std::vector<double>& ours, const std::vector<double>& reference);

// The machine's load average, "1.00 2.00 3.00".
std::string LoadAverage();

// Every thread of a process onto the CPUs; false when one could not be moved.
bool PinProcess(pid_t pid, const CpuSet& cpus);
// The calling thread onto the CPUs (what it starts from now on inherits them).
bool PinThisThread(const CpuSet& cpus);

// A path in the run's folder ("" when there is none).
std::string RunPath(const RunSettings& settings, std::string_view name);

}  // namespace quenzo::bench
