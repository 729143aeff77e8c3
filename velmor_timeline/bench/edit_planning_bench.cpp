// Edit previews over kernel-backed timelines against the full re-layout of the same edited version
// (media index, scene projection, components and a full solve): F10k, 10,000 primary clips with a
// title connected to every tenth; Fdense, 2,000 clips with 1,000 connected clips over one stretch.

#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "edit_planning_bench_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_blade_edit.hpp>
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {
namespace edit_planning_bench {
namespace {

using namespace edit_bench;

using Plan = std::function<LayoutConnectionEditPreview(Published&)>;

// Hands out the same id at each call, so repeated iterations plan the identical edit. A plan that
// asked twice would get one id twice.
const std::function<ElementId()> kNewId = [] { return ElementId("planned-new"); };
const std::function<ConnectionId()> kNewConnection = [] { return ConnectionId("planned-link"); };

// Shortens a clip by one frame at its trailing edge: a 48-frame clip is asked for 47. The result
// is dereferenced unchecked, so clip and length must be ones that yield a preview.
LayoutConnectionEditPreview trim(Published& p, const std::string& clip) {
  const ElementHandle h = p.handle(clip);
  const std::int64_t d = p.kernel.current()->sharedQuery().element(h).duration();
  return *kLayoutIntervalEdit.previewTrim(kNewId, d - kFrame, LayoutTrimEdge::trailing, h, p.engine, p.kernel,
                                          p.projection);
}

// clip-9999 is the last primary clip of F10k, so nothing follows it on the storyline, while clip-1
// below has 9,998 clips after it. The pair spans the range of how much can shift.
const Plan kTrimEnd = [](Published& p) { return trim(p, "clip-9999"); };
const Plan kTrimNearStart = [](Published& p) { return trim(p, "clip-1"); };
const Plan kBlade = [](Published& p) {
  const ElementHandle h = p.handle("clip-5001");
  // The cut is given in timeline time, hence the clip's absolute start plus 7 frames. In a
  // 48-frame clip that leaves pieces of 7 and 41 frames.
  const std::int64_t tick = p.kernel.current()->sharedQuery().absoluteStart(h) + kFrame * 7;
  return LayoutBladeEdit::selectionAtTime(kNewConnection, kNewId, {{h}}, p.main, tick, p.kernel.current())
      .preview(p.engine, p.kernel, p.projection);
};
// Titles hang only on clips whose number is a multiple of ten, so deleting clip-5001 has no
// connected title to take along.
const Plan kDelete = [](Published& p) {
  return LayoutCascadeDeleteEdit::selection({{p.handle("clip-5001")}}, p.main, p.kernel.current())
      .preview(p.engine, p.kernel, p.projection);
};

void BM_Preview(benchmark::State& state, const Plan* plan) {
  // The fixture is fetched before the loop, so building it on first use is not timed.
  Published& p = f10k();
  for (auto _ : state) {
    LayoutConnectionEditPreview preview = (*plan)(p);
    benchmark::DoNotOptimize(preview.layout());
    // Ends this preview before the next iteration plans the same edit with the same ids. Its cost
    // is part of the timed loop.
    preview.cancel();
  }
}

void BM_FullRelayout(benchmark::State& state, const Plan* plan) {
  Published& p = f10k();
  // The edit is planned once, untimed, just to obtain the version to lay out. The version
  // reference is taken before the cancel and outlives the preview.
  LayoutConnectionEditPreview preview = (*plan)(p);
  const TimelineVersionRef edited = preview.projected().version();
  preview.cancel();
  for (auto _ : state) benchmark::DoNotOptimize(fullRelayout(edited, p.policy));
}

// The plan must be a named variable that lives as long as the program, because its address is
// captured at registration and used when the benchmarks run.
#define VELMOR_PLAN_BENCHMARKS(name, plan)                                   \
  BENCHMARK_CAPTURE(BM_Preview, name, &plan)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_FullRelayout, name, &plan)->Unit(benchmark::kMillisecond)

VELMOR_PLAN_BENCHMARKS(trimEnd, kTrimEnd);
VELMOR_PLAN_BENCHMARKS(trimNearStart, kTrimNearStart);
VELMOR_PLAN_BENCHMARKS(blade, kBlade);
VELMOR_PLAN_BENCHMARKS(deleteClip, kDelete);

// Five dense connected clips dragged 30 frames later at their present tops.
std::vector<LayoutGhost> denseGhosts(Published& p, const LayoutVersion& layout) {
  std::vector<LayoutGhost> ghosts;
  // Even numbers are connected above, so the five share one side. They hang two 48-frame clips
  // apart and last 200 frames, so neighbours overlap.
  for (const int i : {10, 12, 14, 16, 18}) {
    const LayoutBodyId id = LayoutBodyId::element(p.handle(fmt::format("dense-{}", i)));
    const LayoutBody& body = layout.scene().body(id).value();
    ghosts.push_back(
        {id, body.copyWith(body.start() + kFrame * 30, body.end() + kFrame * 30), layout.placementOf(id)->top});
  }
  return ghosts;
}

void BM_ResolveConnectedGroup(benchmark::State& state) {
  Published& p = fdense();
  const LayoutVersion layout = *p.engine.current();
  const auto components = p.engine.currentComponents();
  const std::vector<LayoutGhost> ghosts = denseGhosts(p, layout);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kTimelineLayoutTargetResolver.resolveConnectedGroup(layout, components, layout, ghosts, p.policy));
  }
}
BENCHMARK(BM_ResolveConnectedGroup)->Unit(benchmark::kMillisecond);

// Lays out the current, unedited version of Fdense, as resolving a group produces no edited
// version to measure against.
void BM_FullRelayoutDense(benchmark::State& state) {
  Published& p = fdense();
  for (auto _ : state) benchmark::DoNotOptimize(fullRelayout(p.kernel.current(), p.policy));
}
BENCHMARK(BM_FullRelayoutDense)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace edit_planning_bench
}  // namespace velmor::timeline::layout
