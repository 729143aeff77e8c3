#pragma once
// LayoutMovementPlan: what one drag moves.
//
// Built once when a drag begins from the selected bodies: the selected members of the shown
// storyline (primary roots), the connected clips that move by themselves, every body that rides
// along and the root that carries each. Immutable; shares the projection it was built on.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <velmor_timeline/layout/layout_connection_selection.hpp>

namespace velmor::timeline::layout {

class LayoutMovementPlan {
 public:
  // LayoutStructuralError "movement storyline does not match the projection", "movement requires a
  // unique nonempty selection", "movement requires same-definition semantic clips", "movement
  // requires primary roots in the selected storyline", "movement requires visible connected
  // clips"; the state error "element is not attached"; the selection's and the kernel's failures.
  [[nodiscard]] static LayoutMovementPlan build(const TimelineLayoutSceneProjection& projection,
                                                std::span<const LayoutBodyId> bodies, StorylineHandle storyline);

  [[nodiscard]] const std::vector<LayoutBodyId>& bodies() const noexcept { return bodies_; }
  [[nodiscard]] const std::vector<LayoutBodyId>& primaryRoots() const noexcept { return primaryRoots_; }
  [[nodiscard]] const std::vector<LayoutBodyId>& connectedRoots() const noexcept { return connectedRoots_; }
  // Present exactly when there are no primary roots.
  [[nodiscard]] const std::optional<LayoutConnectionSelection>& connectionSelection() const noexcept {
    return connectionSelection_;
  }
  [[nodiscard]] const std::vector<LayoutBodyId>& carriedBodies() const noexcept { return carriedBodies_; }
  [[nodiscard]] const std::unordered_map<LayoutBodyId, LayoutBodyId>& rootOf() const noexcept { return rootOf_; }
  [[nodiscard]] const LayoutMovementBounds& bounds() const noexcept { return bounds_; }

 private:
  LayoutMovementPlan(std::vector<LayoutBodyId> bodies, std::vector<LayoutBodyId> primaryRoots,
                     std::vector<LayoutBodyId> connectedRoots, std::optional<LayoutConnectionSelection> selection,
                     std::vector<LayoutBodyId> carried, std::unordered_map<LayoutBodyId, LayoutBodyId> rootOf,
                     LayoutMovementBounds bounds)
      : bodies_(std::move(bodies)),
        primaryRoots_(std::move(primaryRoots)),
        connectedRoots_(std::move(connectedRoots)),
        connectionSelection_(std::move(selection)),
        carriedBodies_(std::move(carried)),
        rootOf_(std::move(rootOf)),
        bounds_(std::move(bounds)) {}

  std::vector<LayoutBodyId> bodies_;
  std::vector<LayoutBodyId> primaryRoots_;
  std::vector<LayoutBodyId> connectedRoots_;
  std::optional<LayoutConnectionSelection> connectionSelection_;
  std::vector<LayoutBodyId> carriedBodies_;
  std::unordered_map<LayoutBodyId, LayoutBodyId> rootOf_;
  LayoutMovementBounds bounds_;
};

}  // namespace velmor::timeline::layout
