// Edit previews over kernel-backed timelines against the full re-layout of the same edited version
// (media index, scene projection, components and a full solve): F10k, 10,000 primary clips with a
// title connected to every tenth; Fdense, 2,000 clips with 1,000 connected clips over one stretch.

#include <benchmark/benchmark.h>

#include "large_timeline.hpp"

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_blade_edit.hpp>
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

#include <memory>
#include <optional>

namespace velmor::timeline::layout {
namespace {

LayoutMediaLeafClass visual(const ElementRecord& r) {
  return r.structure() == ElementStructure::gap ? LayoutMediaLeafClass::gap : LayoutMediaLeafClass::nonAudio;
}

LayoutBodyGeometry geometry(const TimelineQuery&, const ConnectionRecord&, const LayoutStackKey&) {
  return {LayoutDomainId{"editor"}, 40};
}

// 2,000 clips; 1,000 connected clips of 200 frames hang on the first 100 clips and overlap.
TimelineDto denseTimeline() {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  for (std::int64_t i = 0; i < 2000; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    elements.emplace_back(ElementId(id), ElementStructure::content, TimeRange(ticks(0), ticks(kFrame * 48)),
                          ticks(kFrame * 48));
    members.emplace_back(id);
  }
  for (std::int64_t i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("dense-{}", i);
    elements.emplace_back(ElementId(id), ElementStructure::content, TimeRange(ticks(0), ticks(kFrame * 200)),
                          ticks(kFrame * 200));
    connections.emplace_back(ConnectionId(fmt::format("link-{}", i)), ElementId(fmt::format("clip-{}", i % 100)),
                             ElementId(id), ticks(kFrame * (i % 40)), ticks(0),
                             i % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)};
  return TimelineDto(SequenceId("dense"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Dense");
}

LayoutPolicy policyOf(StorylineHandle main) {
  return LayoutPolicy({LayoutStackPolicy({main, ConnectionSide::above}, 48, {LayoutDomainId("editor")}),
                       LayoutStackPolicy({main, ConnectionSide::below}, 136, {LayoutDomainId("editor")})});
}

TimelineLayoutComponents componentsOf(const TimelineLayoutSceneProjection& projection) {
  return TimelineLayoutComponents::build(
      [](const TimelineQuery&, const LayoutBodyId&) { return std::vector<ElementHandle>{}; }, {},
      [](const TimelineQuery&, const LayoutBodyId&, const LayoutOwnerExtent&, const LayoutScene&) {
        return std::vector<LayoutDerivedAttachment>{};
      },
      projection);
}

TimelineLayoutSceneProjection projectionOf(const TimelineVersionRef& v) {
  return kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(v->roots().primaryStoryline, geometry,
                                                                TimelineLayoutMediaIndex::build(visual, v));
}

// The full path the editor takes without planning: everything built afresh for the version.
LayoutVersion fullRelayout(const TimelineVersionRef& v, const LayoutPolicy& policy) {
  const TimelineLayoutComponents components = componentsOf(projectionOf(v));
  return kTimelineLayoutSolver.solve(v, nullptr, policy, components.solvedScene());
}

struct Published {
  TimelineKernel kernel;
  TimelineLayoutEngine engine{kernel};
  StorylineHandle main = kernel.current()->roots().primaryStoryline;
  LayoutPolicy policy = policyOf(main);
  TimelineLayoutSceneProjection projection = projectionOf(kernel.current());

  explicit Published(const TimelineDto& dto) : kernel(TimelineKernel::importDto(dto)) {
    (void)engine.buildComponents(kernel, componentsOf(projection), policy);
    projection = engine.currentComponents()->sceneProjection();
  }
  ElementHandle handle(const std::string& id) const {
    return kernel.current()->sharedQuery().elementById(ElementId(id)).value();
  }
};

Published& f10k() {
  static Published p(largeTimeline(10000));
  return p;
}

Published& fdense() {
  static Published p(denseTimeline());
  return p;
}

using Plan = std::function<LayoutConnectionEditPreview(Published&)>;

const std::function<ElementId()> kNewId = [] { return ElementId("planned-new"); };
const std::function<ConnectionId()> kNewConnection = [] { return ConnectionId("planned-link"); };

LayoutConnectionEditPreview trim(Published& p, const std::string& clip) {
  const ElementHandle h = p.handle(clip);
  const std::int64_t d = p.kernel.current()->sharedQuery().element(h).duration();
  return *kLayoutIntervalEdit.previewTrim(kNewId, d - kFrame, LayoutTrimEdge::trailing, h, p.engine, p.kernel,
                                          p.projection);
}

const Plan kTrimEnd = [](Published& p) { return trim(p, "clip-9999"); };
const Plan kTrimNearStart = [](Published& p) { return trim(p, "clip-1"); };
const Plan kBlade = [](Published& p) {
  const ElementHandle h = p.handle("clip-5001");
  const std::int64_t tick = p.kernel.current()->sharedQuery().absoluteStart(h) + kFrame * 7;
  return LayoutBladeEdit::selectionAtTime(kNewConnection, kNewId, {{h}}, p.main, tick, p.kernel.current())
      .preview(p.engine, p.kernel, p.projection);
};
const Plan kDelete = [](Published& p) {
  return LayoutCascadeDeleteEdit::selection({{p.handle("clip-5001")}}, p.main, p.kernel.current())
      .preview(p.engine, p.kernel, p.projection);
};

void BM_Preview(benchmark::State& state, const Plan* plan) {
  Published& p = f10k();
  for (auto _ : state) {
    LayoutConnectionEditPreview preview = (*plan)(p);
    benchmark::DoNotOptimize(preview.layout());
    preview.cancel();
  }
}

void BM_FullRelayout(benchmark::State& state, const Plan* plan) {
  Published& p = f10k();
  LayoutConnectionEditPreview preview = (*plan)(p);
  const TimelineVersionRef edited = preview.projected().version();
  preview.cancel();
  for (auto _ : state) benchmark::DoNotOptimize(fullRelayout(edited, p.policy));
}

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
  for (const int i : {10, 12, 14, 16, 18}) {
    const LayoutBodyId id = LayoutBodyId::element(p.handle(fmt::format("dense-{}", i)));
    const LayoutBody& body = *layout.scene().bodies().find(id);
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

void BM_FullRelayoutDense(benchmark::State& state) {
  Published& p = fdense();
  for (auto _ : state) benchmark::DoNotOptimize(fullRelayout(p.kernel.current(), p.policy));
}
BENCHMARK(BM_FullRelayoutDense)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::timeline::layout
