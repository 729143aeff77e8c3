#pragma once
// The geometry of a clip's speed band, shared by the header painter and the overlay that places
// the drag handles: the band is the top 14 pixels of the clip's header; its segments lie side by
// side from its left edge, each duration × pixels per tick wide (at least 1), cut at its right
// edge. Each bar leaves a 2-pixel gap at its right; a 2-wide handle sits 3 in from the bar's end
// with a 10-wide drag area around it, kept inside the bar. Rectangles are relative to the clip's
// rectangle, as the clip layout's are.

#include <cstdint>
#include <string>
#include <vector>

#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_timeline_ui/timeline_clip_layout.hpp>

namespace velmor::features::timeline {

using timeline_ui::TimelineRect;

struct TimelineSpeedSegmentLayout {
  editor::ClipSpeedSegment segment;
  TimelineRect rect;
  TimelineRect bar;
  TimelineRect label;
  TimelineRect handle;
  TimelineRect handleHit;

  // Derived from the segment's rectangle alone.
  [[nodiscard]] static TimelineSpeedSegmentLayout of(const editor::ClipSpeedSegment& segment, TimelineRect rect);
};

struct TimelineSpeedLayout {
  static constexpr double kBandHeight = 14;
  TimelineRect bounds;
  std::vector<TimelineSpeedSegmentLayout> segments;

  [[nodiscard]] static TimelineSpeedLayout build(const timeline_ui::TimelineClipLayout& clip,
                                                 const std::vector<editor::ClipSpeedSegment>& segments,
                                                 double pixelsPerTick);
};

// left < right and top < bottom.
[[nodiscard]] inline bool isEmpty(const TimelineRect& r) noexcept { return !(r.left < r.right && r.top < r.bottom); }

// The speed in percent, rounded half away from zero: "200%" for a segment that plays twice as
// fast.
[[nodiscard]] std::string speedLabel(const editor::ClipSpeedSegment& segment);

// The duration a drag of `movement` pixels gives the segment: its own plus the movement in whole
// ticks, kept within the durations that hold its speed between 0.1 and 100.
[[nodiscard]] std::int64_t draggedSegmentDuration(const editor::ClipSpeedSegment& segment, double movement,
                                                  double pixelsPerTick);

}  // namespace velmor::features::timeline
