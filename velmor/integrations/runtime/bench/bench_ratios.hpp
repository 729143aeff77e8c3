#pragma once
// Runs the registered benchmarks and prints, after Google Benchmark's own table, each measured
// row's time as a ratio against its anchor from the same run, and the load average (the machine
// may be shared).

#include <cstdio>
#include <map>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmor::integrations::runtime::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] double time(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> times_;
};

struct Ratio {
  std::string measured;
  std::string anchor;
  std::string aim;
  // Speed ratios (anchor time / measured time) for aims of the form "at least"; time ratios else.
  bool speed = false;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f (shared machine)\n", load[0], load[1], load[2]);
  for (const Ratio& r : ratios) {
    const double measured = reporter.time(r.measured);
    const double anchor = reporter.time(r.anchor);
    if (measured <= 0 || anchor <= 0) continue;
    const double ratio = r.speed ? anchor / measured : measured / anchor;
    std::printf("%-44s against %-28s %8.3gx  (aim %s)\n", r.measured.c_str(), r.anchor.c_str(), ratio, r.aim.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmor::integrations::runtime::bench
