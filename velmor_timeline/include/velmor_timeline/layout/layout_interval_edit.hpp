#pragma once
// Edits that change the time extent of clips without touching their stacking order: the selected
// ranges the selection edits share, and the trim edge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_connection_edit.hpp>

namespace velmor::timeline::layout {

// Text form "LayoutTrimEdge.leading" or "LayoutTrimEdge.trailing".
enum class LayoutTrimEdge : std::uint8_t { leading, trailing };
[[nodiscard]] std::string toString(LayoutTrimEdge edge);

// One selected element with its entry and exit positions in the ownership tree's Euler tour.
struct LayoutSelectedRange {
  ElementHandle element;
  std::int64_t end = 0;
  std::int64_t start = 0;
};

using LayoutNewElementId = std::function<ElementId()>;
// The requested top of a body that becomes visible.
using LayoutAppearingTop = std::function<std::int64_t(const LayoutBody&)>;

// Previews of edits that change clips' extents: any such edit, one trimmed edge, or every selected
// clip trimmed at the playhead. Each runs on a forked kernel version, targets the changed bodies
// through the group resolver and prepares a verified preview. Stateless.
class LayoutIntervalEdit {
 public:
  // State error "interval edit requires the exact published projection"; LayoutStructuralError
  // "interval edits must leave semantic order to the joint resolver"; LayoutPolicyViolation "new
  // visible occurrences require an explicit requested top", "interval edit changes partition; a
  // migration plan is required", "interval edit target is blocked by placement policy".
  [[nodiscard]] LayoutConnectionEditPreview preview(const LayoutTransactionEdit& edit, TimelineLayoutEngine& engine,
                                                    TimelineKernel& kernel,
                                                    const TimelineLayoutSceneProjection& projection,
                                                    const LayoutAppearingTop& appearingTop = nullptr) const;
  // Absent when the media-constrained duration is the clip's own. State error "trim requires the
  // exact published projection"; TimelineModelException(invalidDuration) "trim must retain a
  // positive duration", and for every state error the kernel raises inside the trim.
  [[nodiscard]] std::optional<LayoutConnectionEditPreview> previewTrim(
      const LayoutNewElementId& newGapId, std::int64_t duration, LayoutTrimEdge edge, ElementHandle element,
      TimelineLayoutEngine& engine, TimelineKernel& kernel, const TimelineLayoutSceneProjection& projection) const;
  // Every selected clip the playhead (local time of storyline) lies strictly inside, last first.
  // LayoutStructuralError "playhead is not inside a selected clip" and the selection's failures.
  [[nodiscard]] LayoutConnectionEditPreview previewTrimAtTime(const LayoutNewElementId& newGapId, LayoutTrimEdge edge,
                                                              std::span<const ElementHandle> selection,
                                                              TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                              const TimelineLayoutSceneProjection& projection,
                                                              StorylineHandle storyline, std::int64_t tick) const;
};

inline constexpr LayoutIntervalEdit kLayoutIntervalEdit{};

namespace detail {
using GeneratedElements = std::shared_ptr<std::unordered_set<std::int64_t>>;

// One trim inside an open transaction; gaps it creates are added to generated.
void applyTrim(TimelineTransaction& transaction, const TimelineQuery& query, ElementHandle element,
               std::int64_t duration, bool leading, const LayoutNewElementId& newGapId,
               const GeneratedElements& generated);

// The distinct selected elements of a serial storyline, in ownership-tree order. LayoutStructuralError
// "selection edit requires a serial definition", "selection contains a stale or foreign element",
// "empty element selection".
[[nodiscard]] std::vector<LayoutSelectedRange> selectedOwnershipRanges(std::span<const ElementHandle> selection,
                                                                       const TimelineQuery& query,
                                                                       StorylineHandle storyline);
}  // namespace detail

}  // namespace velmor::timeline::layout
