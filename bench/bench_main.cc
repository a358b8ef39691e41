// Runs every benchmark and then prints, for each pair named "NAME/ours" and
// "NAME/reference", the ratio of their times measured in this same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      std::string name = run.benchmark_name();
      // Benchmarks of work done in child processes or while waiting are
      // timed by the wall clock; compare them by it.
      const bool real_time = name.ends_with("/real_time");
      if (real_time) {
        name.resize(name.size() - std::string_view("/real_time").size());
      }
      auto slash = name.rfind('/');
      if (slash == std::string::npos) {
        continue;
      }
      std::string side = name.substr(slash + 1);
      std::string base = name.substr(0, slash);
      if (side == "ours" || side == "reference") {
        times_[base][side] = real_time ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (time of ours / time of the reference; below 1 is faster):\n");
    for (const auto& [base, sides] : times_) {
      auto ours = sides.find("ours");
      auto ref = sides.find("reference");
      if (ours != sides.end() && ref != sides.end() && ref->second > 0) {
        std::printf("  %-50s %6.2fx\n", base.c_str(), ours->second / ref->second);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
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
