// The controller's projection of the displayed layout, presentation bounds and the content end.
#include <algorithm>

#include "timeline_view_drags.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

// Synchronizing comes first because displayedVersion() must be read from the up-to-date root.
TimelineViewportFrame TimelineViewController::project(const TimelineViewportRect& viewport) {
  synchronizeEditingRoot();
  return viewportEngine_.projectScene(camera_, geometry_, metrics_, storyline_, displayedVersion(), viewport);
}

// Gives the start and end ticks of the component being dragged, and nothing for any other
// identity. With start 50 and duration 20 the pair is 50 and 70.
std::optional<std::pair<std::int64_t, std::int64_t>> TimelineViewController::componentPreview(
    const TimelineIdentity& identity) const {
  if (!activeComponentDrag_) return std::nullopt;
  const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
  if (body == nullptr || !(*body == activeComponentDrag_->identity)) return std::nullopt;
  return std::pair{activeComponentDrag_->start, activeComponentDrag_->start + activeComponentDrag_->duration};
}

// Computes the vertical extent that an owner's components cover, returned as bottom first, then
// top. Placements at top 40 height 20 and top 70 height 30 give {100, 40}. It dereferences the
// editing root and its components, so both must exist; presentationBoundsAt() calls it after
// isExpandedComponentOwner().
std::optional<std::pair<std::int64_t, std::int64_t>> TimelineViewController::componentBand(
    const layout::LayoutBodyId& owner) {
  const layout::LayoutVersion& version = bandVersion();
  // Cached bands hold for one layout version and are all dropped when bandVersion() changes, since
  // placements may have moved.
  if (!componentBandsVersion_ || !componentBandsVersion_->isIdenticalTo(version)) {
    componentBands_.clear();
    componentBandsVersion_ = version;
  }
  if (const auto it = componentBands_.find(owner); it != componentBands_.end()) return it->second;
  const layout::TimelineLayoutComponentsRef components = editingRoot_->engine->currentComponents();
  std::optional<std::int64_t> top;
  std::optional<std::int64_t> bottom;
  for (const layout::LayoutBodyId& id : components->componentBodies(owner)) {
    // A component absent from this version's scene is skipped, but one that is in the scene and
    // has no placement is a broken state and throws.
    if (version.scene().body(id) == nullptr) continue;
    const layout::LayoutLocalPlacementRef stored = version.localPlacement(id);
    if (stored == nullptr) throw timeline::StateFailure("body is not present in this layout version");
    const layout::LayoutPlacementRef placed = version.projectPlacement(stored);
    const std::int64_t end =
        checked::add_or_throw(placed->top, placed->height, layout::LayoutOverflow{"placement bottom"});
    top = top ? std::min(*top, placed->top) : placed->top;
    bottom = bottom ? std::max(*bottom, end) : end;
  }
  // No visible component means no band. This result is not cached, so the next call looks again.
  if (!top) return std::nullopt;
  componentBands_.emplace(owner, std::pair{*bottom, *top});
  return std::pair{*bottom, *top};
}

// Starts from the row's rect, then lets a drag preview replace left and right and a component band
// replace top and bottom. Either override may be absent, which leaves that axis as projected.
TimelineRect TimelineViewController::presentationBoundsAt(const TimelineViewportFrame& frame, std::int64_t row) {
  TimelineRect rect;
  rect.left = frame.screenLeftAt(row);
  rect.top = frame.screenTopAt(row);
  rect.right = rect.left + frame.screenWidthAt(row);
  rect.bottom = rect.top + frame.screenHeightAt(row);
  const TimelineIdentity& identity = frame.identityAt(row);
  if (const auto preview = componentPreview(identity)) {
    rect.left = camera_.screenXForTick(preview->first, frame.viewport());
    rect.right = rect.left + static_cast<double>(preview->second - preview->first) * camera_.pixelsPerTick();
  }
  if (!isExpandedComponentOwner(identity)) return rect;
  const auto band = componentBand(std::get<layout::LayoutBodyId>(identity));
  if (!band) return rect;
  // The pair is ordered bottom, top, so second feeds the top edge and first the bottom; swapping
  // them would turn the rect upside down.
  rect.top = camera_.screenYForWorld(frame.viewport(), static_cast<double>(band->second));
  rect.bottom = camera_.screenYForWorld(frame.viewport(), static_cast<double>(band->first));
  return rect;
}

// Without an element the geometry is asked for the header height of a null handle.
TimelineClipLayout TimelineViewController::clipLayout(const TimelineRect& rect,
                                                      const std::optional<ElementHandle>& element, double nameHeight,
                                                      bool audioOnly, bool hasVideoAudio) const {
  const double header = static_cast<double>(geometry_.headerHeightFor(element ? &*element : nullptr));
  return TimelineClipLayout(rect, header, nameHeight, audioOnly, hasVideoAudio);
}

// The end is the later of the storyline's own span and the furthest connected body, as connected
// bodies may outlast the storyline. With span 900 and index ends 850 and 1200 the result is 1200.
std::int64_t TimelineViewController::contentEndTick() {
  synchronizeEditingRoot();
  const layout::LayoutVersion& version = displayedVersion();
  // Both version and storyline must match, because the cached tick is specific to the pair.
  if (contentEndCache_ && contentEndCache_->version.isIdenticalTo(version) &&
      contentEndCache_->storyline == storyline_) {
    return contentEndCache_->tick;
  }
  std::int64_t end = version.kernel()->sharedQuery().storylineSpan(storyline_);
  for (const auto& node : version.rangeIndexes()) {
    // The root of an interval index already carries the largest end of its tree, so no walk is
    // needed; an empty index has no root.
    const layout::LayoutIntervalIndex::IntervalNode* root = node.value.intervalRoot();
    if (node.key.key.storyline == storyline_ && root != nullptr) end = std::max(end, root->maxEnd);
  }
  contentEndCache_ = ContentEndCache{version, storyline_, end};
  return end;
}

}  // namespace velmor::timeline_ui
