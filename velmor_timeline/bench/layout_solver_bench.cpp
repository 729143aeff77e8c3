// Full solve against scene size, and one edit of a 10,000-body scene laid out incrementally against
// a full solve of the same edited scene. Fixed seeds.

#include <chrono>
#include <map>
#include <random>

#include <benchmark/benchmark.h>

#include "layout_edit_scenes.hpp"
#include <velmor_timeline/layout/layout_incremental_solver.hpp>
#include <velmor_timeline/layout/layout_order_algebra.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout {
namespace layout_solver_bench {
namespace {

using namespace bench_scenes;

// The scene is built before the loop, so its construction is not timed. The body count goes to
// SetComplexityN as N for the N log N fit requested at registration.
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

// 10,000- and 100,000-body solves taking turns in one process, each timed apart: what a solve
// costs when the heap holds what the other size left.
void BM_FullSolveInterleaved(benchmark::State& state) {
  const LayoutScene small = sceneOf(timelineBodies(10000, 1));
  const LayoutScene large = sceneOf(timelineBodies(100000, 1));
  using Clock = std::chrono::steady_clock;
  // The braces matter: they start both sums at zero, while a plain duration local would hold an
  // indeterminate value.
  std::chrono::duration<double> smallTime{}, largeTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), small));
    // One reading both ends the small solve and starts the large one, so the two spans add up
    // exactly to the iteration time reported below.
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), large));
    const auto end = Clock::now();
    smallTime += middle - start;
    largeTime += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  // Sums are in seconds, so 0.03 s over 6 iterations gives 5 ms. The ratio needs no division by n
  // because it cancels; pure N log N growth from 10,000 to 100,000 bodies would give 10 * 5/4 =
  // 12.5.
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms10k"] = smallTime.count() * 1000 / n;
  state.counters["ms100k"] = largeTime.count() * 1000 / n;
  state.counters["ratio"] = largeTime.count() / smallTime.count();
}
// UseManualTime makes the library take its times from SetIterationTime, which the loop must
// therefore call in every iteration.
BENCHMARK(BM_FullSolveInterleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// Each iteration starts from the same c.layout, since the result is never fed back. The result is
// destroyed inside the loop, so that cost is timed too, and the counter shows the last iteration's
// count.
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

// The argument serves as both the case name and the Edit enumerator, giving names such as
// BM_EditFull/moveClip. The last registration has no semicolon, so the call supplies it.
#define VELMOR_EDIT_BENCHMARKS(kind)                                                      \
  BENCHMARK_CAPTURE(BM_EditIncremental, kind, Edit::kind)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_EditFull, kind, Edit::kind)->Unit(benchmark::kMicrosecond)

VELMOR_EDIT_BENCHMARKS(moveClip);
VELMOR_EDIT_BENCHMARKS(trimEnd);
VELMOR_EDIT_BENCHMARKS(append);
VELMOR_EDIT_BENCHMARKS(rippleTrimStart);
VELMOR_EDIT_BENCHMARKS(rippleBothStacks);
VELMOR_EDIT_BENCHMARKS(denseOverlap);
VELMOR_EDIT_BENCHMARKS(reorder);
VELMOR_EDIT_BENCHMARKS(deleteSupport);

}  // namespace
}  // namespace layout_solver_bench
}  // namespace velmor::timeline::layout
