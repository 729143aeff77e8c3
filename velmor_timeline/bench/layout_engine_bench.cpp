// One edit of a 10,000-body scene prepared through the engine (scratch engine, re-rooting or
// incremental reflow) against a full solve of the same edited scene; viewport queries against a
// linear filter of the bodies; one 1920-pixel frame into the projection buffer while panning.

#include <algorithm>
#include <random>

#include <benchmark/benchmark.h>

#include "large_timeline.hpp"
#include "layout_edit_scenes.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_projection.hpp>

namespace velmor::timeline::layout {
namespace layout_engine_bench {
namespace {

using namespace bench_scenes;

// A kernel whose only use is to give the engine a base version and an unrecorded target version.
struct EngineCase {
  TimelineKernel kernel = TimelineKernel::importDto(largeTimeline(10));
  TimelineLayoutEngine engine{kernel};
  TimelineVersionRef target;
  explicit EngineCase(const EditCase& c) {
    TimelineLayoutEngineInternals::build(engine, policy(), c.base);
    target = kernel.forkVersion(kernel.current()).finishPreview();
  }
};

void BM_EnginePrepare(benchmark::State& state, Edit edit) {
  const EditCase& c = editCase(edit);
  EngineCase e(c);
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(e.kernel, e.kernel.current(), e.target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TimelineLayoutEngineInternals::prepare(e.engine, policy(), c.edited, update));
  }
}

void BM_EngineFullSolve(benchmark::State& state, Edit edit) {
  const EditCase& c = editCase(edit);
  for (auto _ : state) benchmark::DoNotOptimize(kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), c.edited));
}

#define VELMOR_ENGINE_BENCHMARKS(kind)                                                  \
  BENCHMARK_CAPTURE(BM_EnginePrepare, kind, Edit::kind)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_EngineFullSolve, kind, Edit::kind)->Unit(benchmark::kMicrosecond)

VELMOR_ENGINE_BENCHMARKS(moveClip);
VELMOR_ENGINE_BENCHMARKS(trimEnd);
VELMOR_ENGINE_BENCHMARKS(append);
VELMOR_ENGINE_BENCHMARKS(rippleTrimStart);
VELMOR_ENGINE_BENCHMARKS(rippleBothStacks);
VELMOR_ENGINE_BENCHMARKS(denseOverlap);
VELMOR_ENGINE_BENCHMARKS(reorder);
VELMOR_ENGINE_BENCHMARKS(deleteSupport);

// 10,000 bodies below over 1,000,000 ticks; in time order or with starts shuffled against ids.
struct ViewportCase {
  LayoutVersion version;
  std::vector<LayoutBody> bodies;
  std::vector<std::int64_t> tops;
  static constexpr std::int64_t kSpan = 1'000'000;

  explicit ViewportCase(bool timeOrdered) : version(make(timeOrdered)) {
    for (const LayoutLocalPlacementRef p : version.allLocalPlacements()) {
      bodies.push_back(version.scene().body(p.id()).value());
      tops.push_back(p.top());
    }
  }
  static LayoutVersion make(bool timeOrdered) {
    std::mt19937_64 random(7);
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 10000; ++i) starts.push_back(static_cast<std::int64_t>(random() % kSpan));
    if (timeOrdered) std::ranges::sort(starts);
    std::vector<LayoutBody> list;
    for (int i = 0; i < 10000; ++i) {
      const std::int64_t s = starts[static_cast<std::size_t>(i)];
      list.push_back(bodyOf(i, s, s + 2000 + static_cast<std::int64_t>(random() % 3000), 76));
    }
    return kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), sceneOf(list));
  }
};

const ViewportCase& viewportCase(bool timeOrdered) {
  static const ViewportCase ordered(true);
  static const ViewportCase shuffled(false);
  return timeOrdered ? ordered : shuffled;
}

constexpr double kWorldTop = 0;
// Deep enough for every lane: the bodies that meet the time range are the visible ones.
constexpr double kWorldBottom = 1e9;

// args: width in percent of the span, time order (1) or shuffled (0)
void BM_ViewportQuery(benchmark::State& state) {
  const ViewportCase& v = viewportCase(state.range(1) != 0);
  const std::int64_t width = ViewportCase::kSpan * state.range(0) / 100;
  const LayoutPartition partition{kBelow, kEditor};
  std::vector<const LayoutBody*> out;
  std::int64_t start = 0;
  for (auto _ : state) {
    v.version.queryViewportBodiesInto(start, start + width, partition, out, kWorldTop, kWorldBottom);
    benchmark::DoNotOptimize(out.data());
    start = (start + 7919) % (ViewportCase::kSpan - width + 1);
  }
}

void BM_ViewportLinearFilter(benchmark::State& state) {
  const ViewportCase& v = viewportCase(state.range(1) != 0);
  const std::int64_t width = ViewportCase::kSpan * state.range(0) / 100;
  std::vector<const LayoutBody*> out;
  std::int64_t start = 0;
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i < v.bodies.size(); ++i) {
      const LayoutBody& b = v.bodies[i];
      const auto top = static_cast<double>(v.tops[i]);
      if (b.start() < start + width && start < b.end() && top < kWorldBottom && kWorldTop < top + 76) {
        out.push_back(&b);
      }
    }
    benchmark::DoNotOptimize(out.data());
    start = (start + 7919) % (ViewportCase::kSpan - width + 1);
  }
}
// args: as BM_ViewportQuery, then the plan forced (LayoutRectanglePlan: 1 depth treap, 2 interval
// treap, 3 scan); automatic should stay near the cheapest of them.
void BM_ViewportQueryPlan(benchmark::State& state) {
  const ViewportCase& v = viewportCase(state.range(1) != 0);
  const std::int64_t width = ViewportCase::kSpan * state.range(0) / 100;
  const LayoutPartition partition{kBelow, kEditor};
  const auto plan = static_cast<LayoutRectanglePlan>(state.range(2));
  std::vector<const LayoutBody*> out;
  std::int64_t start = 0;
  for (auto _ : state) {
    v.version.queryViewportBodiesInto(start, start + width, partition, out, kWorldTop, kWorldBottom, plan);
    benchmark::DoNotOptimize(out.data());
    start = (start + 7919) % (ViewportCase::kSpan - width + 1);
  }
}
BENCHMARK(BM_ViewportQuery)->ArgsProduct({{1, 10, 100}, {1, 0}});
BENCHMARK(BM_ViewportQueryPlan)->ArgsProduct({{1, 10, 100}, {1, 0}, {1, 2, 3}});
BENCHMARK(BM_ViewportLinearFilter)->ArgsProduct({{1, 10, 100}, {1, 0}});

// One 1920-pixel frame at 1% of the span into the buffer, panning a little each frame.
void BM_ViewportBufferFrame(benchmark::State& state) {
  const ViewportCase& v = viewportCase(true);
  const LayoutPartition partition{kBelow, kEditor};
  const TimelineViewportRect viewport(1920, 600);
  TimelineCamera camera(0, 1920.0 / (ViewportCase::kSpan / 100));
  ViewportProjectionBuffer buffer;
  std::vector<LayoutRectangleHit> visible;
  for (auto _ : state) {
    const ViewportTickRange range = camera.visibleTicks(viewport);
    detail::resetViewportProjection(buffer, range.start);
    v.version.queryViewportHitsInto(range.start, range.end, partition, visible, kWorldTop, kWorldBottom);
    detail::appendViewportConnections(buffer, visible, v.version);
    benchmark::DoNotOptimize(buffer.rectView().data());
    camera = camera.panBy(37);
    if (camera.baseTick() > ViewportCase::kSpan * 98 / 100) camera = TimelineCamera(0, camera.pixelsPerTick());
  }
}
BENCHMARK(BM_ViewportBufferFrame);

}  // namespace
}  // namespace layout_engine_bench
}  // namespace velmor::timeline::layout
