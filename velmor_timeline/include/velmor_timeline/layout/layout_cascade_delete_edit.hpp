#pragma once
// LayoutCascadeDeleteEdit: deleting clips together with everything that hangs from them.
//
// A selected clip inside another selected clip's ownership range goes with the outer one; the
// planned erases run from the last ownership-tree position to the first, so the member indexes
// recorded while planning stay valid. Immutable; a plan holds no state and may be previewed again
// while its base is current.

#include <optional>
#include <span>

#include <velmor_timeline/layout/layout_connection_edit.hpp>

namespace velmor::timeline::layout {

class LayoutCascadeDeleteEdit {
 public:
  // The selection's failures (see selectedOwnershipRanges); the state error "element is not
  // attached".
  [[nodiscard]] static LayoutCascadeDeleteEdit selection(std::span<const ElementHandle> elements,
                                                         StorylineHandle storyline, const TimelineVersionRef& version);
  // The member at start of storyline; a range error on "start" for a negative index. Never stale.
  [[nodiscard]] static LayoutCascadeDeleteEdit serialRange(std::int64_t start, StorylineHandle storyline);
  // A connected clip by its connection, with everything it owns. Never stale.
  [[nodiscard]] static LayoutCascadeDeleteEdit connection(ConnectionId id);

  // State error "delete selection plan is stale" for a plan of another kernel version than the
  // projection's; then the preparation's failures and the kernel's, after a rollback.
  [[nodiscard]] LayoutConnectionEditPreview preview(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                    const TimelineLayoutSceneProjection& projection) const;

  [[nodiscard]] const LayoutTransactionEdit& edit() const noexcept { return edit_; }
  [[nodiscard]] const TimelineVersionRef& base() const noexcept { return base_; }

 private:
  LayoutCascadeDeleteEdit(LayoutTransactionEdit edit, TimelineVersionRef base)
      : edit_(std::move(edit)), base_(std::move(base)) {}

  LayoutTransactionEdit edit_;
  TimelineVersionRef base_;
};

}  // namespace velmor::timeline::layout
