// Runs every benchmark and then prints, for each pair named "NAME/ours" and
// "NAME/reference", the ratio of their times measured in this same run (of
// the medians when the runs are repeated). With QUENZO_BENCH_RATIOS_OUT set
// the ratios also go to that file, a "RATIO<TAB>NAME" line each: the drivers
// run this program once per alternating round and take the median of each
// pair's per-round ratios (scripts/bench-lib.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      // With --benchmark_repetitions the median of the repetitions stands for
      // the pair; without, the one run does.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) {
        continue;
      }
      // The side is the last part of the benchmark's own name; the suffixes
      // the library appends (min_time:2.000, real_time, ...) are not part of it.
      const std::string& name = run.run_name.function_name;
      auto slash = name.rfind('/');
      if (slash == std::string::npos) {
        continue;
      }
      std::string side = name.substr(slash + 1);
      std::string base = name.substr(0, slash);
      if (!run.run_name.args.empty()) {
        base += "/" + run.run_name.args;
      }
      // A pair may be measured both ways (CPU and wall clock): keep them apart.
      if (!run.run_name.time_type.empty()) {
        base += " (" + run.run_name.time_type + ")";
      }
      if (side != "ours" && side != "reference") {
        continue;
      }
      // Benchmarks of work done in child processes or while waiting are
      // timed by the wall clock; compare them by it.
      const double time = !run.run_name.time_type.empty() ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      if (median) {
        medians_[base][side] = time;
      } else {
        times_[base][side] = time;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (time of ours / time of the reference; below 1 is faster):\n");
    for (const auto& [base, median_sides] : medians_) {
      for (const auto& [side, time] : median_sides) {
        times_[base][side] = time;
      }
    }
    const char* out_path = std::getenv("QUENZO_BENCH_RATIOS_OUT");
    std::FILE* out = out_path != nullptr && *out_path != '\0' ? std::fopen(out_path, "w") : nullptr;
    if (out_path != nullptr && *out_path != '\0' && out == nullptr) {
      std::fprintf(stderr, "cannot write the ratios to %s\n", out_path);
    }
    for (const auto& [base, sides] : times_) {
      auto ours = sides.find("ours");
      auto ref = sides.find("reference");
      if (ours != sides.end() && ref != sides.end() && ref->second > 0) {
        std::printf("  %-50s %6.2fx\n", base.c_str(), ours->second / ref->second);
        if (out != nullptr) {
          std::fprintf(out, "%.6g\t%s\n", ours->second / ref->second, base.c_str());
        }
      }
    }
    if (out != nullptr) {
      std::fclose(out);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  std::map<std::string, std::map<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
