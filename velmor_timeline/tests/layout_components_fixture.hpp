/*
 * Sets up a small caption timeline, describes it as a hand-made semantic scene, and supplies the
 * resolvers that turn a container's members into cue bodies. A test takes a version from
 * captionKernel, passes it through semanticScene and projectionOf, and hands the projection to
 * TimelineLayoutComponents::build with dependencies() and group(). Elements are looked up by
 * string id in the version given, so that version must hold them. CaptionResolvers counts group
 * calls, which is how tests tell a group resolved again from one that was kept.
 */
#pragma once
// A kernel with one connected caption container, its semantic scene and caption-cue resolvers, shared
// by the component and engine tests.

#include <string>
#include <vector>

#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>

namespace velmor::timeline::layout::components_fixture {

using kernel_test::handleOf;
using kernel_test::storylineOf;

// main: a b; cc, a container of caps (c1 c2), hangs above a; x hangs above b.
inline TimelineKernel captionKernel() {
  kernel_test::Builder b;
  // The captions' lengths add up to their container's (40 + 60 = 100), so the cues laid end to end
  // fill it exactly.
  b.clip("a", 100).clip("b", 100).container("cc", "caps", 100).clip("c1", 40).clip("c2", 60).clip("x", 50);
  b.storyline("main", {"a", "b"}).storyline("caps", {"c1", "c2"});
  b.connect("kcc", "a", "cc", 0, 0).connect("kx", "b", "x", 0, 0);
  return b.kernel();
}

inline LayoutStackKey aboveOf(const TimelineVersionRef& v) { return {storylineOf(v, "main"), ConnectionSide::above}; }
inline LayoutStackKey belowOf(const TimelineVersionRef& v) { return {storylineOf(v, "main"), ConnectionSide::below}; }

inline LayoutPolicy editorPolicy(const TimelineVersionRef& v) {
  return LayoutPolicy({LayoutStackPolicy(aboveOf(v), 48, {LayoutDomainId("editor")}),
                       LayoutStackPolicy(belowOf(v), 136, {LayoutDomainId("editor")})});
}

// One body per connected clip above main, in the order cc x.
inline LayoutScene semanticScene(const TimelineVersionRef& v) {
  const TimelineQuery& q = v->sharedQuery();
  const LayoutPartition above{aboveOf(v), LayoutDomainId("editor")};
  std::vector<LayoutBody> bodies;
  std::vector<LayoutBodyId> order;
  for (const char* id : {"cc", "x"}) {
    const ElementHandle h = handleOf(v, id);
    bodies.emplace_back(LayoutBodyId::element(h), q.absoluteStart(h), q.absoluteEnd(h), 76, above,
                        LayoutPlacementClass::visualLike);
    order.push_back(LayoutBodyId::element(h));
  }
  // Both stacks get an order, the lower one empty, so that looking up either key finds one;
  // callers dereference the result unchecked.
  return LayoutScene(bodies,
                     {LayoutStackOrder{aboveOf(v), LayoutOrderSequence::of(order), nullptr},
                      LayoutStackOrder{belowOf(v), LayoutOrderSequence::of(std::vector<LayoutBodyId>{}), nullptr}});
}

inline TimelineLayoutSceneProjection projectionOf(const TimelineVersionRef& v, const LayoutScene& scene) {
  return TimelineLayoutSceneProjection(v, scene, storylineOf(v, "main"), LayoutProjectionCatalog::empty());
}

// One caption cue per member of the owner's container storyline, right after the owner.
struct CaptionResolvers {
  int groupCalls = 0;
  // The extent the group resolver was last handed.
  LayoutOwnerExtent lastExtent{};

  // The lambda holds this, so the CaptionResolvers object must stay in place for as long as
  // components may still call the resolver.
  LayoutGroupResolver group() {
    return [this](const TimelineQuery& q, const LayoutBodyId& owner, const LayoutOwnerExtent& extent,
                  const LayoutScene& scene) {
      ++groupCalls;
      lastExtent = extent;
      std::vector<LayoutDerivedAttachment> cues;
      const LayoutBody& body = scene.body(owner).value();
      const LayoutOrderSequence& order = scene.orders().find(body.partition().key)->order;
      const std::int64_t rank = order.rankOf(owner);
      const LayoutOrderBoundary boundary =
          rank + 1 < order.length() ? LayoutOrderBoundary::between(owner, order[rank + 1]) : LayoutOrderBoundary::end();
      // Cues run end to end from the owner's start: 0 to 40 and 40 to 100 for the kernel above. A
      // change to one member's duration therefore moves the cues after it.
      std::int64_t start = extent.first;
      std::int64_t i = 0;
      for (const ElementHandle member : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
        const std::int64_t end = start + q.element(member).duration();
        cues.push_back(
            LayoutDerivedAttachment{LayoutBody(LayoutBodyId::derived("caption-cue", i, owner.source(), 0), start, end,
                                               1, body.partition(), LayoutPlacementClass::visualLike),
                                    boundary, 0, i});
        start = end;
        ++i;
      }
      return cues;
    };
  }
  // Naming the container's members is what makes an edit of c1 or c2 touch the owner, while a clip
  // added at the end of main does not.
  static LayoutDependencyResolver dependencies() {
    return [](const TimelineQuery& q, const LayoutBodyId& owner) {
      std::vector<ElementHandle> members;
      for (const ElementHandle m : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
        members.push_back(m);
      }
      return members;
    };
  }
};

// Must spell the identity as group() does. It goes by the member's index, not the member, so the
// cue keeps its id when its caption is retimed.
inline LayoutBodyId cueOf(const TimelineVersionRef& v, std::int64_t i) {
  return LayoutBodyId::derived("caption-cue", i, handleOf(v, "cc"), 0);
}

}  // namespace velmor::timeline::layout::components_fixture
