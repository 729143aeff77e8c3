// One kernel edit carried through the whole layout pipeline (update, scene projection, components,
// engine preparation and publication) against the editor's full layout path (media index, scene
// projection, components and engine layout built afresh), over timelines imported through the
// kernel: F10k (2,000 primary clips carrying 10,000 connected clips, 5 % of them caption
// containers, expanded) and Fdense (1,000 connected clips over one 60-second span).

#include <benchmark/benchmark.h>

#include "../tests/layout_caption_cues.hpp"

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/model/dto.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::timeline::layout {
namespace {

constexpr std::int64_t kSecond = 1'411'200'000;  // timeline ticks
constexpr std::int64_t kClip = 4 * kSecond;

RationalTime ticks(std::int64_t t) { return RationalTime::timelineTicks(t); }

ElementDto clip(const std::string& id, std::int64_t duration, ElementDtoOptions options = {}) {
  options.mediaRange = TimeRange(ticks(0), ticks(duration * 4));
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(ticks(duration), ticks(duration)),
                    ticks(duration), std::move(options));
}

// primary clips, each carrying perClip connected clips alternately above and below at staggered
// times; every twentieth connected clip is a caption container of three captions.
TimelineDto f10k(std::int64_t primary, std::int64_t perClip) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  std::vector<StorylineDto> storylines;
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < primary; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    elements.push_back(clip(id, kClip));
    members.emplace_back(id);
    for (std::int64_t j = 0; j < perClip; ++j, ++n) {
      const std::string target = fmt::format("c-{}", n);
      const std::int64_t length = kSecond + (n * 7919 % 5) * kSecond;
      if (n % 20 == 0) {
        const std::string captions = fmt::format("captions-{}", n);
        std::vector<ElementId> cues;
        for (int k = 0; k < 3; ++k) {
          const std::string cue = fmt::format("cue-{}-{}", n, k);
          elements.push_back(clip(cue, length / 3));
          cues.emplace_back(cue);
        }
        storylines.emplace_back(StorylineId(captions), std::move(cues), TimeDomain::serial);
        elements.emplace_back(
            ElementId(target), ElementStructure::container, TimeRange(ticks(0), ticks(length / 3 * 3)),
            ticks(length / 3 * 3),
            ElementDtoOptions{.payloadRef = PayloadRef("caption-role"), .containerStorylineId = StorylineId(captions)});
      } else {
        elements.push_back(clip(target, length));
      }
      connections.emplace_back(ConnectionId(fmt::format("k-{}", n)), ElementId(id), ElementId(target),
                               ticks(j * kClip / perClip), ticks(0),
                               n % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
    }
  }
  storylines.insert(storylines.begin(), StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial));
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "F10k");
}

// One 60-second primary clip with n connected clips below it, each over nearly all of its span, so
// every clip overlaps every other.
TimelineDto fdense(std::int64_t n) {
  std::vector<ElementDto> elements{clip("span", 60 * kSecond)};
  std::vector<ConnectionDto> connections;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("d-{}", i);
    const std::int64_t start = i * 7919 % 10;
    elements.push_back(clip(id, (50 - start + i % 10) * kSecond));
    connections.emplace_back(ConnectionId(fmt::format("k-{}", i)), ElementId("span"), ElementId(id),
                             ticks(start * kSecond), ticks(0), ConnectionSide::below);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), {ElementId("span")}, TimeDomain::serial)};
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Fdense");
}

// The editor session's supplies: classifier, geometry, policy and caption components.
LayoutMediaLeafClass classify(const ElementRecord& r) {
  if (r.structure() == ElementStructure::gap) return LayoutMediaLeafClass::gap;
  return LayoutMediaLeafClass::nonAudio;
}

LayoutBodyGeometry geometry(const TimelineQuery& q, const ConnectionRecord& c, const LayoutStackKey&) {
  const auto& payload = q.element(c.target()).payloadRef();
  return {LayoutDomainId{"editor"}, payload && payload->value() == "caption-role" ? 1 : 76};
}

LayoutPolicy policyOf(const TimelineVersionRef& v) {
  const StorylineHandle primary = v->roots().primaryStoryline;
  return LayoutPolicy({LayoutStackPolicy({primary, ConnectionSide::above}, 48, {LayoutDomainId{"editor"}}),
                       LayoutStackPolicy({primary, ConnectionSide::below}, 136, {LayoutDomainId{"editor"}})});
}

std::vector<LayoutBodyId> captionOwners(const TimelineLayoutSceneProjection& p) {
  std::vector<LayoutBodyId> owners;
  const TimelineQuery& q = p.version()->sharedQuery();
  p.scene().bodies().forEach([&](const LayoutBodyId& id, const LayoutBody&) {
    const auto& payload = q.element(id.source()).payloadRef();
    if (payload && payload->value() == "caption-role") owners.push_back(id);
  });
  return owners;
}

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

using Edit = std::function<void(TimelineTransaction&, const TimelineQuery&)>;

ElementHandle handle(const TimelineQuery& q, const std::string& id) { return *q.elementById(ElementId(id)); }

const Edit kMove = [](TimelineTransaction& t, const TimelineQuery& q) {
  t.setConnectionPlacement(handle(q, "clip-1000"), ticks(kSecond), ConnectionId("k-5001"), ticks(0));
};
const Edit kTrimEnd = [](TimelineTransaction& t, const TimelineQuery& q) {
  t.setDuration(handle(q, "c-9999"), ticks(kSecond / 2));
};
const Edit kAppend = [](TimelineTransaction& t, const TimelineQuery& q) {
  t.connectEdit(handle(q, "clip-1999"), ticks(kSecond), ConnectionId("k-new"), clip("c-new", kSecond),
                ConnectionSide::below, ticks(0));
};
const Edit kReorder = [](TimelineTransaction& t, const TimelineQuery&) {
  const std::vector<ConnectionId> ids{ConnectionId("k-5001")};
  t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, ids, ConnectionSide::below);
};
const Edit kInsertAtRankZero = [](TimelineTransaction& t, const TimelineQuery& q) {
  t.connectEdit(handle(q, "clip-1000"), ticks(0), ConnectionId("k-new"), clip("c-new", 3 * kSecond),
                ConnectionSide::below, ticks(0));
  const std::vector<ConnectionId> ids{ConnectionId("k-new")};
  t.moveSparseConnectionOrder({std::nullopt, std::nullopt, -1}, ids, ConnectionSide::below);
};
const Edit kDeleteSupport = [](TimelineTransaction& t, const TimelineQuery&) { t.eraseConnected(ConnectionId("k-1")); };
const Edit kRippleTrimStart = [](TimelineTransaction& t, const TimelineQuery& q) {
  t.rippleTrim(handle(q, "clip-1"), ticks(kClip + kSecond));
};
const Edit kDense = [](TimelineTransaction& t, const TimelineQuery& q) {
  t.setConnectionPlacement(handle(q, "span"), ticks(3 * kSecond), ConnectionId("k-500"), ticks(0));
};

struct Fixture {
  TimelineKernel kernel;
  TimelineLayoutEngine engine{kernel};
  std::unique_ptr<TimelineLayoutSceneProjection> projection;

  explicit Fixture(const TimelineDto& dto) : kernel(TimelineKernel::importDto(dto)) {
    const TimelineVersionRef v = kernel.current();
    projection = std::make_unique<TimelineLayoutSceneProjection>(kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
        v->roots().primaryStoryline, geometry, TimelineLayoutMediaIndex::build(classify, v)));
    engine.buildComponents(kernel,
                           TimelineLayoutComponents::build(caption_cues::dependencies, captionOwners(*projection),
                                                           caption_cues::cues, *projection),
                           policyOf(v));
  }
};

const TimelineDto& dtoFor(bool dense) {
  static const TimelineDto wide = f10k(2'000, 5);
  static const TimelineDto narrow = fdense(1'000);
  return dense ? narrow : wide;
}

// The pipeline of one edit; the kernel edit itself and the undo that restores the base between
// iterations are not timed.
void BM_Pipeline(benchmark::State& state, const Edit* edit, bool dense) {
  Fixture f(dtoFor(dense));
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
void BM_FullBuildLayout(benchmark::State& state, const Edit* edit, bool dense) {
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

#define VELMOR_SCENE_BENCHMARKS(name, edit, dense)                                        \
  BENCHMARK_CAPTURE(BM_SceneUpdate, name, &(edit), dense)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_SceneBuild, name, &(edit), dense)->Unit(benchmark::kMillisecond)

VELMOR_SCENE_BENCHMARKS(move, kMove, false);
VELMOR_SCENE_BENCHMARKS(trimEnd, kTrimEnd, false);
VELMOR_SCENE_BENCHMARKS(append, kAppend, false);
VELMOR_SCENE_BENCHMARKS(reorder, kReorder, false);
VELMOR_SCENE_BENCHMARKS(insertAtRankZero, kInsertAtRankZero, false);
VELMOR_SCENE_BENCHMARKS(deleteSupport, kDeleteSupport, false);
VELMOR_SCENE_BENCHMARKS(rippleTrimStart, kRippleTrimStart, false);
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
VELMOR_PIPELINE_BENCHMARKS(denseEdit, kDense, true);

}  // namespace
}  // namespace velmor::timeline::layout
