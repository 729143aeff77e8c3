#pragma once
// Runs the registered benchmarks and prints, after Google Benchmark's own table, the load average
// (the machine may be shared) and each measured row's time as a ratio against its anchor from the
// same run.

#include <cstdio>
#include <map>
#include <stdlib.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmor::integrations::agent::bench {

class AgentRatioReporter final : public benchmark::ConsoleReporter {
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

struct AgentRatio {
  std::string measured;
  std::string anchor;
  std::string aim;
};

inline int runWithAgentRatios(int argc, char** argv, const std::vector<AgentRatio>& ratios) {
  benchmark::Initialize(&argc, argv);
  AgentRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f (shared machine)\n", load[0], load[1], load[2]);
  for (const AgentRatio& r : ratios) {
    const double measured = reporter.time(r.measured);
    const double anchor = reporter.time(r.anchor);
    if (measured <= 0 || anchor <= 0) continue;
    std::printf("%-32s against %-32s %6.2fx  (aim %s)\n", r.measured.c_str(), r.anchor.c_str(), measured / anchor,
                r.aim.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmor::integrations::agent::bench
