// Full solve against scene size, and one edit of a 10,000-body scene laid out incrementally against
// a full solve of the same edited scene. Fixed seeds.

#include <benchmark/benchmark.h>

#include "layout_edit_scenes.hpp"

#include <velmor_timeline/layout/layout_incremental_solver.hpp>
#include <velmor_timeline/layout/layout_order_algebra.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

#include <map>
#include <random>

namespace velmor::timeline::layout {
namespace {

using namespace bench_scenes;

void BM_FullSolve(benchmark::State& state) {
  const LayoutScene scene = sceneOf(timelineBodies(state.range(0), 1));
  for (auto _ : state) benchmark::DoNotOptimize(kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), scene));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FullSolve)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->Complexity(benchmark::oNLogN);

void BM_EditIncremental(benchmark::State& state, Edit edit) {
  const EditCase& c = editCase(edit);
  std::int64_t resolved = 0;
  for (auto _ : state) {
    auto result = kTimelineIncrementalLayoutSolver.solve(nullptr, policy(), c.layout, c.edited);
    resolved = result.metrics.resolvedBodies;
    benchmark::DoNotOptimize(result);
  }
  state.counters["resolved"] = static_cast<double>(resolved);
}

void BM_EditFull(benchmark::State& state, Edit edit) {
  const EditCase& c = editCase(edit);
  for (auto _ : state) benchmark::DoNotOptimize(kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), c.edited));
}

#define VELMOR_EDIT_BENCHMARKS(kind)                                                      \
  BENCHMARK_CAPTURE(BM_EditIncremental, kind, Edit::kind)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_EditFull, kind, Edit::kind)->Unit(benchmark::kMicrosecond)

VELMOR_EDIT_BENCHMARKS(moveClip);
VELMOR_EDIT_BENCHMARKS(trimEnd);
VELMOR_EDIT_BENCHMARKS(append);
VELMOR_EDIT_BENCHMARKS(rippleTrimStart);
VELMOR_EDIT_BENCHMARKS(denseOverlap);
VELMOR_EDIT_BENCHMARKS(reorder);

}  // namespace
}  // namespace velmor::timeline::layout
