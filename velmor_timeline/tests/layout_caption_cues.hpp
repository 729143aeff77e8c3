#pragma once
// Caption components for the pipeline walk and benchmark: one cue per member of an expanded
// container's storyline, laid end to end from the owner's start in the owner's stack. The cues
// sit at the end of the stack, groups ordered by their owner's key, so no edit of the owner's
// neighbours makes their boundary stale.

#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_components.hpp>

namespace velmor::timeline::layout::caption_cues {

inline std::vector<LayoutDerivedAttachment> cues(const TimelineQuery& q, const LayoutBodyId& owner,
                                                 const LayoutOwnerExtent& extent, const LayoutScene& scene) {
  const LayoutSceneBodyRef body = scene.body(owner);
  if (body == nullptr) return {};
  std::vector<LayoutDerivedAttachment> list;
  std::int64_t start = extent.first;
  std::int64_t i = 0;
  for (const ElementHandle member : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
    const std::int64_t end = start + q.element(member).duration();
    list.push_back({LayoutBody(LayoutBodyId::derived("caption-cue", i, owner.source(), 1), start, end, 1,
                               body->partition(), LayoutPlacementClass::visualLike),
                    LayoutOrderBoundary::end(), owner.source().packedKey(), i});
    start = end;
    ++i;
  }
  return list;
}

// The members of the owner's storyline.
inline std::vector<ElementHandle> dependencies(const TimelineQuery& q, const LayoutBodyId& owner) {
  std::vector<ElementHandle> members;
  for (const ElementHandle m : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
    members.push_back(m);
  }
  return members;
}

}  // namespace velmor::timeline::layout::caption_cues
