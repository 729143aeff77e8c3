#pragma once
// LayoutBladeEdit: every selected clip crossed by the playhead cut in two, last in ownership-tree
// order first. A connected clip's right half is anchored on the storyline under the playhead or,
// past the storyline's end, on a gap at its end that is created or lengthened to reach the clip's
// end. Immutable plan; the identifiers of the right halves are fixed when planning.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <velmor_timeline/layout/layout_connection_edit.hpp>

namespace velmor::timeline::layout {

class LayoutBladeEdit {
 public:
  // LayoutStructuralError "playhead is not inside a selected clip", "connected blade requires a
  // Primary anchor" and the selection's failures; overflow "blade tick", "blade offset", "connected
  // blade end", "gap anchor".
  [[nodiscard]] static LayoutBladeEdit selectionAtTime(const std::function<ConnectionId()>& newConnectionId,
                                                       const std::function<ElementId()>& newElementId,
                                                       std::span<const ElementHandle> selection,
                                                       StorylineHandle storyline, std::int64_t tick,
                                                       const TimelineVersionRef& version);

  // State error "blade selection plan is stale" for another kernel version than the projection's.
  [[nodiscard]] LayoutConnectionEditPreview preview(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                    const TimelineLayoutSceneProjection& projection) const;

  [[nodiscard]] const TimelineVersionRef& base() const noexcept { return base_; }
  // The right halves' identifiers, in plan order (the later clip first).
  [[nodiscard]] const std::vector<ElementId>& createdIds() const noexcept { return createdIds_; }

 private:
  LayoutBladeEdit(LayoutTransactionEdit edit, TimelineVersionRef base, std::vector<ElementId> createdIds)
      : edit_(std::move(edit)), base_(std::move(base)), createdIds_(std::move(createdIds)) {}

  LayoutTransactionEdit edit_;
  TimelineVersionRef base_;
  std::vector<ElementId> createdIds_;
};

}  // namespace velmor::timeline::layout
