#pragma once
// TimelineLayoutPreview: where a drag of connected clips that stays on its side would land, solved
// on the layout alone without touching the kernel.
//
// The moved bodies leave their stacks and reservations (the same bodies shifted in time, under
// transient identities) take their places in the stack orders the target resolver proposes; the
// depth solver lays the delta out, incrementally where it can. Versions are immutable and share
// everything with the base; the preview owns only its latest version.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {

// The placeholder of one moved body in a preview scene.
struct LayoutReservation {
  LayoutBodyId source;
  LayoutBody body;
};

class LayoutPreviewVersion {
 public:
  // LayoutStructuralError "preview policy must match its base version", "Primary preview requires
  // an exact target".
  LayoutPreviewVersion(LayoutVersion base, LayoutVersion version, LayoutPreviewMode mode,
                       std::vector<LayoutGhost> ghosts = {}, std::vector<LayoutReservation> reservations = {},
                       std::optional<LayoutResolvedGroupTarget> groupTarget = std::nullopt);

  [[nodiscard]] const LayoutVersion& base() const noexcept { return data_->base; }
  [[nodiscard]] const LayoutVersion& version() const noexcept { return data_->version; }
  [[nodiscard]] LayoutPreviewMode mode() const noexcept { return data_->mode; }
  [[nodiscard]] const std::vector<LayoutGhost>& ghosts() const noexcept { return data_->ghosts; }
  [[nodiscard]] const std::vector<LayoutReservation>& reservations() const noexcept { return data_->reservations; }
  [[nodiscard]] const std::optional<LayoutResolvedGroupTarget>& groupTarget() const noexcept {
    return data_->groupTarget;
  }

 private:
  struct Data {
    LayoutVersion base;
    LayoutVersion version;
    LayoutPreviewMode mode;
    std::vector<LayoutGhost> ghosts;
    std::vector<LayoutReservation> reservations;
    std::optional<LayoutResolvedGroupTarget> groupTarget;
  };
  std::shared_ptr<const Data> data_;
};

class TimelineLayoutPreview {
 public:
  // LayoutStructuralError "preview policy must match its base version", "preview components must
  // own the exact base scene and Kernel version".
  TimelineLayoutPreview(LayoutVersion base, std::optional<TimelineLayoutComponents> components, LayoutPolicy policy);

  [[nodiscard]] const LayoutVersion& base() const noexcept { return base_; }
  [[nodiscard]] const LayoutPolicy& policy() const noexcept { return policy_; }
  [[nodiscard]] const std::optional<TimelineLayoutComponents>& components() const noexcept { return components_; }
  [[nodiscard]] const LayoutPreviewVersion& current() const noexcept { return current_; }

  LayoutPreviewVersion invalid();
  LayoutPreviewVersion blockedByMediaPrecedence();
  // The drag's selection moved by timeDelta ticks (raised to the selection's minimum) and
  // depthDelta units outward. LayoutStructuralError "selection belongs to another preview base",
  // "order proposal belongs to another layout version", "cross-stack reservation requires an
  // explicit destination order" and the group checks; the resolver's failures pass through. A
  // failure leaves current() as it was.
  LayoutPreviewVersion connectedSelection(const LayoutConnectionSelection& selection, std::int64_t timeDelta,
                                          std::int64_t depthDelta, bool audioOutsideOverlaps = false);

 private:
  [[nodiscard]] LayoutPreviewVersion connected(std::vector<LayoutGhost> ghosts, LayoutResolvedGroupTarget group,
                                               const LayoutOrderOverride& override,
                                               std::vector<LayoutReservation> reservations);
  void validateGroup(const std::vector<LayoutGhost>& ghosts, const std::vector<LayoutReservation>& reservations) const;
  [[nodiscard]] LayoutVersion solveScene(const LayoutScene& scene) const;

  LayoutVersion base_;
  std::optional<TimelineLayoutComponents> components_;
  LayoutPolicy policy_;
  LayoutPreviewVersion current_;
};

namespace detail {

// The preview scene as a delta of base's: the reservations replace their sources, the override's
// orders are taken as they are, and in every other stack a reservation that stays takes its
// source's slot while one that leaves is erased. LayoutStructuralError "cross-stack reservation
// requires an explicit destination order" when the stack it enters has no proposed order.
[[nodiscard]] LayoutScene previewSceneWithoutSources(const LayoutVersion& base, const LayoutOrderOverride& override,
                                                     const std::vector<LayoutReservation>& reservations);

}  // namespace detail
}  // namespace velmor::timeline::layout
