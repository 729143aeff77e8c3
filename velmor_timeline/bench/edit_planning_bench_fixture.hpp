/*
 * Turns an exchange record into a kernel, a layout engine and a scene projection for the
 * edit-planning benchmarks. Published imports the record, projects its primary storyline, builds
 * components from that and hands them to the engine. fullRelayout repeats the projection and
 * component steps for a given version and then solves, so both sides of a comparison share one
 * geometry. The two accessors return one shared instance per timeline, so a benchmark that left an
 * edit behind would change the input of those after it.
 */
#pragma once
// The edit-planning benchmarks' timelines with their published layouts, and the full re-layout every
// plan is measured against: F10k, 10,000 primary clips with a title connected to every tenth;
// Fdense, 2,000 clips with 1,000 connected clips over one stretch.

#include <string>
#include <vector>

#include "large_timeline.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout::edit_bench {

inline LayoutMediaLeafClass visual(const ElementRecord& r) {
  return r.structure() == ElementStructure::gap ? LayoutMediaLeafClass::gap : LayoutMediaLeafClass::nonAudio;
}

// Ignores the connection and its stack, so connected bodies differ in time but not in geometry.
// The domain must be one that policyOf lists for the stack.
inline LayoutBodyGeometry geometry(const TimelineQuery&, const ConnectionRecord&, const LayoutStackKey&) {
  return {LayoutDomainId{"editor"}, 40};
}

// 2,000 clips; 1,000 connected clips of 200 frames hang on the first 100 clips and overlap.
inline TimelineDto denseTimeline() {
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
    // i % 100 puts ten connected clips on each of the first 100, and i % 40 keeps the anchor
    // inside the 48 frames. dense-150 hangs on clip-50, 30 frames in, above. As 100 is even, a
    // clip's ten all lie on the same side.
    connections.emplace_back(ConnectionId(fmt::format("link-{}", i)), ElementId(fmt::format("clip-{}", i % 100)),
                             ElementId(id), ticks(kFrame * (i % 40)), ticks(0),
                             i % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)};
  return TimelineDto(SequenceId("dense"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Dense");
}

inline LayoutPolicy policyOf(StorylineHandle main) {
  return LayoutPolicy({LayoutStackPolicy({main, ConnectionSide::above}, 48, {LayoutDomainId("editor")}),
                       LayoutStackPolicy({main, ConnectionSide::below}, 136, {LayoutDomainId("editor")})});
}

// Both callbacks return empty lists, so the components rest on the projection alone, without
// derived attachments.
inline TimelineLayoutComponents componentsOf(const TimelineLayoutSceneProjection& projection) {
  return TimelineLayoutComponents::build(
      [](const TimelineQuery&, const LayoutBodyId&) { return std::vector<ElementHandle>{}; }, {},
      [](const TimelineQuery&, const LayoutBodyId&, const LayoutOwnerExtent&, const LayoutScene&) {
        return std::vector<LayoutDerivedAttachment>{};
      },
      projection);
}

inline TimelineLayoutSceneProjection projectionOf(const TimelineVersionRef& v) {
  return kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(v->roots().primaryStoryline, geometry,
                                                                TimelineLayoutMediaIndex::build(visual, v));
}

// The full path the editor takes without planning: everything built afresh for the version.
inline LayoutVersion fullRelayout(const TimelineVersionRef& v, const LayoutPolicy& policy) {
  const TimelineLayoutComponents components = componentsOf(projectionOf(v));
  return kTimelineLayoutSolver.solve(v, nullptr, policy, components.solvedScene());
}

// Members initialise in declaration order and the later ones read the kernel, and policy reads
// main. Moving kernel down would have them read an unbuilt object.
struct Published {
  TimelineKernel kernel;
  TimelineLayoutEngine engine{kernel};
  StorylineHandle main = kernel.current()->roots().primaryStoryline;
  LayoutPolicy policy = policyOf(main);
  TimelineLayoutSceneProjection projection = projectionOf(kernel.current());

  explicit Published(const TimelineDto& dto) : kernel(TimelineKernel::importDto(dto)) {
    (void)engine.buildComponents(kernel, componentsOf(projection), policy);
    // Replaces the projection built above with the one the engine's components hold, so plans are
    // given the engine's own.
    projection = engine.currentComponents()->sceneProjection();
  }
  ElementHandle handle(const std::string& id) const {
    return kernel.current()->sharedQuery().elementById(ElementId(id)).value();
  }
};

// Built on the first call and kept until the program ends; later calls return the same object.
inline Published& f10k() {
  static Published p(largeTimeline(10000));
  return p;
}

inline Published& fdense() {
  static Published p(denseTimeline());
  return p;
}

}  // namespace velmor::timeline::layout::edit_bench
