#pragma once
// LayoutPrimaryDropEdit: clips dropped into the opened serial definition at a member index.
//
// Members of the storyline move as runs of consecutive members; connected clips are unlinked into
// it; a mixed drop carries connected clips along with serial roots, either following the time shift
// of one reference root or entering the storyline in an explicit order. Every clip carried along
// keeps its requested top. An immutable value; each preview forks the kernel anew.

#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_primary_target.hpp>

namespace velmor::timeline::layout {

class LayoutPrimaryDropEdit {
 public:
  LayoutPrimaryDropEdit(std::vector<ElementHandle> roots, LayoutPrimaryDropTarget target,
                        std::vector<ElementHandle> accompanyingRoots = {},
                        std::optional<ElementHandle> movementReference = std::nullopt,
                        std::optional<std::vector<ElementHandle>> serialInsertionOrder = std::nullopt)
      : target_(std::move(target)),
        roots_(std::move(roots)),
        accompanyingRoots_(std::move(accompanyingRoots)),
        movementReference_(movementReference),
        serialInsertionOrder_(std::move(serialInsertionOrder)) {}

  [[nodiscard]] const LayoutPrimaryDropTarget& target() const noexcept { return target_; }
  [[nodiscard]] const std::vector<ElementHandle>& roots() const noexcept { return roots_; }
  [[nodiscard]] const std::vector<ElementHandle>& accompanyingRoots() const noexcept { return accompanyingRoots_; }
  [[nodiscard]] const std::optional<ElementHandle>& movementReference() const noexcept { return movementReference_; }
  [[nodiscard]] const std::optional<std::vector<ElementHandle>>& serialInsertionOrder() const noexcept {
    return serialInsertionOrder_;
  }

  // Absent when the drop changes nothing. State error "Primary drop requires the exact published
  // target and projection"; the structural and policy refusals of the roots, runs and carried
  // clips; LayoutPolicyViolation "group drop has no legal connection anchor".
  [[nodiscard]] std::optional<LayoutConnectionEditPreview> preview(
      TimelineLayoutEngine& engine, TimelineKernel& kernel, const TimelineLayoutSceneProjection& projection,
      const LayoutConnectionEditPreview* previousEdit = nullptr) const;

 private:
  LayoutPrimaryDropTarget target_;
  std::vector<ElementHandle> roots_;
  std::vector<ElementHandle> accompanyingRoots_;
  std::optional<ElementHandle> movementReference_;
  std::optional<std::vector<ElementHandle>> serialInsertionOrder_;
};

}  // namespace velmor::timeline::layout
