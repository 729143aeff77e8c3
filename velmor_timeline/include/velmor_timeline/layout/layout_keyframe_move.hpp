#pragma once
// LayoutKeyframeMove: the keyframes of one clip captured at one project offset, one per parameter
// channel, moved together on the local storyline's frame grid or removed together.
//
// Keyframes are stored in source ticks and dragged in project offsets (ticks from the clip's
// start); the grid is aligned to the local storyline's time, so x is on it when localStart + x is
// a multiple of the frame length. Immutable; bound to the projection it was captured on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <velmor_timeline/layout/layout_connection_edit.hpp>

namespace velmor::timeline::layout {

class LayoutKeyframeMove {
 public:
  // LayoutStructuralError "held or repeated keyframes cannot move independently", "no keyframe at
  // the requested time"; overflow "keyframe range".
  [[nodiscard]] static LayoutKeyframeMove capture(ElementHandle element, std::int64_t offset,
                                                  const TimelineLayoutSceneProjection& projection);

  // The nearest legal offset for a requested one: on the grid, at least one frame after the
  // previous keyframe and before the next, never past the clip's last tick; the captured offset
  // when the neighbours leave no room. An argument error on "frameTicks" unless it is positive.
  [[nodiscard]] std::int64_t constrainOffset(std::int64_t requested, std::int64_t frameTicks) const;

  // Absent at the captured offset. State error "keyframe move requires the exact published
  // projection"; LayoutStructuralError "keyframe target is outside the clip", "keyframe target is
  // outside its neighboring frame boundaries", "target time has a held, repeated or unrepresentable
  // source mapping", "target time already has a keyframe in this channel".
  [[nodiscard]] std::optional<LayoutConnectionEditPreview> preview(TimelineLayoutEngine& engine,
                                                                   std::int64_t target) const;
  // Removes every captured keyframe.
  [[nodiscard]] LayoutConnectionEditPreview previewDelete(TimelineLayoutEngine& engine) const;

  [[nodiscard]] const TimelineLayoutSceneProjection& projection() const noexcept { return projection_; }
  [[nodiscard]] ElementHandle element() const noexcept { return element_; }
  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }
  [[nodiscard]] std::int64_t localStart() const noexcept { return localStart_; }
  // Parameter id to the captured keyframe's source tick; never empty.
  [[nodiscard]] const std::map<std::string, std::int64_t>& sourceTicks() const noexcept { return sourceTicks_; }
  [[nodiscard]] const std::optional<std::int64_t>& previousOffset() const noexcept { return previousOffset_; }
  [[nodiscard]] const std::optional<std::int64_t>& nextOffset() const noexcept { return nextOffset_; }

 private:
  LayoutKeyframeMove(TimelineLayoutSceneProjection projection, ElementHandle element, std::int64_t offset,
                     std::int64_t localStart, std::map<std::string, std::int64_t> sourceTicks,
                     std::optional<std::int64_t> previousOffset, std::optional<std::int64_t> nextOffset)
      : projection_(std::move(projection)),
        element_(element),
        offset_(offset),
        localStart_(localStart),
        sourceTicks_(std::move(sourceTicks)),
        previousOffset_(previousOffset),
        nextOffset_(nextOffset) {}

  TimelineLayoutSceneProjection projection_;
  ElementHandle element_;
  std::int64_t offset_;
  std::int64_t localStart_;
  std::map<std::string, std::int64_t> sourceTicks_;
  std::optional<std::int64_t> previousOffset_;
  std::optional<std::int64_t> nextOffset_;
};

}  // namespace velmor::timeline::layout
