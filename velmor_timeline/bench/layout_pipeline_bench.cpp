// One kernel edit carried through the whole layout pipeline (update, scene projection, components,
// engine preparation and publication) against the editor's full layout path (media index, scene
// projection, components and engine layout built afresh), over timelines imported through the
// kernel: F10k (2,000 primary clips carrying 10,000 connected clips, 5 % of them caption
// containers, expanded) and Fdense (1,000 connected clips over one 60-second span); the ripple also
// over F100k (ten times F10k).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/layout_pipeline_timelines.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline::layout {
namespace layout_pipeline_bench {
namespace {

using namespace pipeline_timelines;

// The editor's full path over the kernel's current version: a fresh engine laid out from scratch.
LayoutApplyResult buildLayout(TimelineKernel& kernel, TimelineLayoutEngine& engine) {
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection projection = kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
      v->roots().primaryStoryline, geometry, TimelineLayoutMediaIndex::build(classify, v));
  return engine.buildComponents(kernel,
                                TimelineLayoutComponents::build(caption_cues::dependencies, captionOwners(projection),
                                                                caption_cues::cues, projection),
                                policyOf(v));
}

const Edit kMove = moveEdit(2'000);
const Edit kTrimEnd = trimEndEdit(2'000);
const Edit kAppend = appendEdit(2'000);
const Edit kReorder = reorderEdit(2'000);
const Edit kInsertAtRankZero = insertAtRankZeroEdit(2'000);
const Edit kDeleteSupport = deleteSupportEdit();
const Edit kRippleTrimStart = rippleTrimStartEdit();
const Edit kEraseNearStart = eraseNearStartEdit();
const Edit kDense = denseEdit();

struct Fixture {
  TimelineKernel kernel;
  TimelineLayoutEngine engine{kernel};
  std::unique_ptr<TimelineLayoutSceneProjection> projection;

  explicit Fixture(const TimelineDto& dto) : kernel(TimelineKernel::importDto(dto)) {
    const TimelineVersionRef v = kernel.current();
    projection = std::make_unique<TimelineLayoutSceneProjection>(kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
        v->roots().primaryStoryline, geometry, TimelineLayoutMediaIndex::build(classify, v)));
    engine.buildComponents(kernel, componentsOf(*projection), policyOf(v));
  }
};

// 0: F10k, 1: Fdense, 2: F100k (20,000 primary clips carrying 100,000 connected clips).
const TimelineDto& dtoFor(int timeline) {
  static const TimelineDto f10k = wide(2'000);
  static const TimelineDto fdense = pipeline_timelines::dense(1'000);
  if (timeline == 2) {
    static const TimelineDto f100k = wide(20'000);
    return f100k;
  }
  return timeline == 1 ? fdense : f10k;
}

// The pipeline of one edit; the kernel edit itself and the undo that restores the base between
// iterations are not timed.
void BM_Pipeline(benchmark::State& state, const Edit* edit, int dense,
                 LayoutReflowMode mode = LayoutReflowMode::automatic) {
  Fixture f(dtoFor(dense));
  TimelineLayoutEngineInternals::setReflowMode(f.engine, mode);
  const TimelineLayoutSceneProjection base = *f.projection;
  for (auto _ : state) {
    state.PauseTiming();
    TimelineTransaction t = f.kernel.forkVersion(f.kernel.current());
    (*edit)(t, f.kernel.current()->sharedQuery());
    const TimelineVersionRef target = t.finishPreview();
    state.ResumeTiming();
    const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(f.kernel, f.kernel.current(), target);
    const TimelineLayoutSceneProjection next = kTimelineLayoutSceneBuilder.updateProjection(base, update);
    std::vector<LayoutBodyId> invalidated;
    const TimelineLayoutComponentsRef published = f.engine.currentComponents();
    for (const LayoutBodyId& id : next.scene().changedBodies()) {
      if (published->isExpanded(id)) invalidated.push_back(id);
    }
    LayoutPreparedUpdate prepared = f.engine.prepareComponents({}, invalidated, f.kernel, next, update);
    state.PauseTiming();
    f.kernel.publishPreview(target);
    state.ResumeTiming();
    benchmark::DoNotOptimize(prepared.publish());
    state.PauseTiming();
    f.engine.undo();
    state.ResumeTiming();
  }
}

// The full path over the same edited version.
void BM_FullBuildLayout(benchmark::State& state, const Edit* edit, int dense) {
  TimelineKernel kernel = TimelineKernel::importDto(dtoFor(dense));
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  (*edit)(t, kernel.current()->sharedQuery());
  kernel.publishPreview(t.finishPreview());
  for (auto _ : state) {
    TimelineLayoutEngine engine(kernel);
    benchmark::DoNotOptimize(buildLayout(kernel, engine));
  }
}

// The scene projection alone: advanced over the edit against built afresh (media index included)
// for the edited version.
void BM_SceneUpdate(benchmark::State& state, const Edit* edit, bool dense) {
  TimelineKernel kernel = TimelineKernel::importDto(dtoFor(dense));
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection base = kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
      v->roots().primaryStoryline, geometry, TimelineLayoutMediaIndex::build(classify, v));
  TimelineTransaction t = kernel.forkVersion(v);
  (*edit)(t, v->sharedQuery());
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
  for (auto _ : state) benchmark::DoNotOptimize(kTimelineLayoutSceneBuilder.updateProjection(base, update));
}

void BM_SceneBuild(benchmark::State& state, const Edit* edit, bool dense) {
  TimelineKernel kernel = TimelineKernel::importDto(dtoFor(dense));
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  (*edit)(t, kernel.current()->sharedQuery());
  const TimelineVersionRef v = t.finishPreview();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
        v->roots().primaryStoryline, geometry, TimelineLayoutMediaIndex::build(classify, v)));
  }
}

// The components alone: advanced over the edit's projection against built afresh over it.
void BM_ComponentsAdvance(benchmark::State& state, const Edit* edit, bool dense) {
  Fixture f(dtoFor(dense));
  TimelineTransaction t = f.kernel.forkVersion(f.kernel.current());
  (*edit)(t, f.kernel.current()->sharedQuery());
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(f.kernel, f.kernel.current(), t.finishPreview());
  const TimelineLayoutSceneProjection next = kTimelineLayoutSceneBuilder.updateProjection(*f.projection, update);
  const TimelineLayoutComponentsRef published = f.engine.currentComponents();
  std::vector<LayoutBodyId> invalidated;
  for (const LayoutBodyId& id : next.scene().changedBodies()) {
    if (published->isExpanded(id)) invalidated.push_back(id);
  }
  for (auto _ : state) benchmark::DoNotOptimize(published->advance(next, update, {}, invalidated));
}

void BM_ComponentsBuild(benchmark::State& state, const Edit* edit, bool dense) {
  TimelineKernel kernel = TimelineKernel::importDto(dtoFor(dense));
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  (*edit)(t, kernel.current()->sharedQuery());
  const TimelineLayoutSceneProjection p = projectionOf(t.finishPreview());
  for (auto _ : state) benchmark::DoNotOptimize(componentsOf(p));
}

// The scene projection and the components, each advanced against built afresh.
#define VELMOR_SCENE_BENCHMARKS(name, edit, dense)                                              \
  BENCHMARK_CAPTURE(BM_SceneUpdate, name, &(edit), dense)->Unit(benchmark::kMillisecond);       \
  BENCHMARK_CAPTURE(BM_SceneBuild, name, &(edit), dense)->Unit(benchmark::kMillisecond);        \
  BENCHMARK_CAPTURE(BM_ComponentsAdvance, name, &(edit), dense)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_ComponentsBuild, name, &(edit), dense)->Unit(benchmark::kMillisecond)

VELMOR_SCENE_BENCHMARKS(move, kMove, false);
VELMOR_SCENE_BENCHMARKS(trimEnd, kTrimEnd, false);
VELMOR_SCENE_BENCHMARKS(append, kAppend, false);
VELMOR_SCENE_BENCHMARKS(reorder, kReorder, false);
VELMOR_SCENE_BENCHMARKS(insertAtRankZero, kInsertAtRankZero, false);
VELMOR_SCENE_BENCHMARKS(deleteSupport, kDeleteSupport, false);
VELMOR_SCENE_BENCHMARKS(rippleTrimStart, kRippleTrimStart, false);
VELMOR_SCENE_BENCHMARKS(eraseNearStart, kEraseNearStart, false);
VELMOR_SCENE_BENCHMARKS(denseEdit, kDense, true);

#define VELMOR_PIPELINE_BENCHMARKS(name, edit, dense)                                                \
  BENCHMARK_CAPTURE(BM_Pipeline, name, &(edit), dense)->Unit(benchmark::kMillisecond)->MinTime(0.5); \
  BENCHMARK_CAPTURE(BM_FullBuildLayout, name, &(edit), dense)->Unit(benchmark::kMillisecond)->MinTime(0.5)

VELMOR_PIPELINE_BENCHMARKS(move, kMove, false);
VELMOR_PIPELINE_BENCHMARKS(trimEnd, kTrimEnd, false);
VELMOR_PIPELINE_BENCHMARKS(append, kAppend, false);
VELMOR_PIPELINE_BENCHMARKS(reorder, kReorder, false);
VELMOR_PIPELINE_BENCHMARKS(insertAtRankZero, kInsertAtRankZero, false);
VELMOR_PIPELINE_BENCHMARKS(deleteSupport, kDeleteSupport, false);
VELMOR_PIPELINE_BENCHMARKS(rippleTrimStart, kRippleTrimStart, false);
VELMOR_PIPELINE_BENCHMARKS(eraseNearStart, kEraseNearStart, false);
VELMOR_PIPELINE_BENCHMARKS(denseEdit, kDense, true);
// The edits that move long runs with the engine's changed stacks solved afresh: the automatic path
// should stay at or below it.
#define VELMOR_PIPELINE_AFRESH_BENCHMARK(name, edit)                               \
  BENCHMARK_CAPTURE(BM_Pipeline, name##Afresh, &(edit), 0, LayoutReflowMode::full) \
      ->Unit(benchmark::kMillisecond)                                              \
      ->MinTime(0.5)

VELMOR_PIPELINE_AFRESH_BENCHMARK(reorder, kReorder);
VELMOR_PIPELINE_AFRESH_BENCHMARK(deleteSupport, kDeleteSupport);
VELMOR_PIPELINE_AFRESH_BENCHMARK(rippleTrimStart, kRippleTrimStart);
VELMOR_PIPELINE_AFRESH_BENCHMARK(eraseNearStart, kEraseNearStart);
// The ripple at the start of F100k: its growth from F10k.
BENCHMARK_CAPTURE(BM_Pipeline, rippleTrimStartF100k, &kRippleTrimStart, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullBuildLayout, rippleTrimStartF100k, &kRippleTrimStart, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace layout_pipeline_bench
}  // namespace velmor::timeline::layout
