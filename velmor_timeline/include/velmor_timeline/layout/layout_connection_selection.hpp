#pragma once
// The movement bounds of a drag and the selection of connected clips it moves.
//
// Both are immutable and bound to the scene projection they were built on (held by value handle,
// compared by identity where a move checks it). The selection's bounds are computed on first read
// and then kept; everything else is fixed at build.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/layout/layout_scene_projection.hpp>
#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

// The smallest time delta that keeps every moved body at or after tick 0; no upper bound.
class LayoutMovementBounds {
 public:
  // Overflow "minimum movement delta" when the earliest start cannot be negated.
  explicit LayoutMovementBounds(std::span<const std::int64_t> starts);

  // Absent when nothing moves.
  [[nodiscard]] const std::optional<std::int64_t>& minimumTimeDelta() const noexcept { return minimumTimeDelta_; }
  // delta raised to the minimum; overflow label "selection time delta" is never hit for int64.
  [[nodiscard]] std::int64_t constrainTimeDelta(std::int64_t delta) const;
  // The leftmost start a body now at origin may reach; overflow "movement origin limit".
  [[nodiscard]] std::optional<std::int64_t> minimumTargetStart(std::int64_t origin) const;

 private:
  std::optional<std::int64_t> minimumTimeDelta_;
};

class LayoutConnectionSelection {
 public:
  // LayoutStructuralError "selection requires unique visible semantic connection bodies"; the
  // kernel's "movement selection requires unique live connections" passes through.
  [[nodiscard]] static LayoutConnectionSelection build(const TimelineLayoutSceneProjection& projection,
                                                       std::span<const LayoutBodyId> bodies);

  [[nodiscard]] const TimelineLayoutSceneProjection& projection() const noexcept { return data_->projection; }
  [[nodiscard]] const std::vector<LayoutBodyId>& bodies() const noexcept { return data_->bodies; }
  [[nodiscard]] const std::vector<LayoutBodyId>& roots() const noexcept { return data_->roots; }
  // The selected bodies, then the shown clips that ride on the roots; recomputed on every call.
  [[nodiscard]] std::vector<LayoutBodyId> visibleCarriedBodies() const;
  // Over the scene starts of visibleCarriedBodies(), computed on first read.
  [[nodiscard]] const LayoutMovementBounds& movementBounds() const;
  [[nodiscard]] std::int64_t constrainTimeDelta(std::int64_t delta) const {
    return movementBounds().constrainTimeDelta(delta);
  }

 private:
  struct Data {
    TimelineLayoutSceneProjection projection;
    std::vector<LayoutBodyId> bodies;
    std::vector<LayoutBodyId> roots;
    mutable std::optional<LayoutMovementBounds> bounds;
  };
  explicit LayoutConnectionSelection(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

// True when the element is the target of a connection and live in the query's version.
[[nodiscard]] bool isLiveConnectedClip(const TimelineQuery& query, ElementHandle element);

}  // namespace velmor::timeline::layout
