/*
 * Works out the rectangles of a clip's speed band and the numbers shown and dragged on it. The
 * band is cut into one rectangle per segment, and the parts inside each follow from that rectangle
 * alone, shrinking to nothing as it narrows.
 */
#include "speed/timeline_speed_layout.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::features::timeline {

TimelineSpeedSegmentLayout TimelineSpeedSegmentLayout::of(const editor::ClipSpeedSegment& segment, TimelineRect rect) {
  const double l = rect.left;
  const double t = rect.top;
  const double h = rect.height();
  // A 52 by 14 segment at 0 gives a bar to 50, a label from 8 to 42, a handle from 45 to 47 and a
  // drag area from 40 to 50. One 8 wide has a 6-wide bar with no label or mark, and its drag area
  // is the whole bar.
  const double b = std::max(rect.width() - 2, 0.0);
  const double d = std::min(b / 2, 3.0);
  const double v = std::min(h / 2, 3.0);
  const double w = std::min(std::max(b - 2 * d, 0.0), 2.0);
  const double k = std::min(b, 10.0);
  TimelineSpeedSegmentLayout layout;
  layout.segment = segment;
  layout.rect = rect;
  layout.bar = {l, t, l + b, t + h};
  const double labelLeft = l + std::min(b / 2, 8.0);
  layout.label = {labelLeft, t + 1, labelLeft + std::max(b - 16, 0.0), t + 1 + std::max(h - 2, 0.0)};
  const double handleLeft = l + b - d - w;
  layout.handle = {handleLeft, t + v, handleLeft + w, t + v + std::max(h - 2 * v, 0.0)};
  // k is at most b, so the clamp's upper bound can't fall below its lower one.
  const double hitLeft = std::clamp(handleLeft + w / 2 - k / 2, l, l + b - k);
  layout.handleHit = {hitLeft, t, hitLeft + k, t + h};
  return layout;
}

TimelineSpeedLayout TimelineSpeedLayout::build(const timeline_ui::TimelineClipLayout& clip,
                                               const std::vector<editor::ClipSpeedSegment>& segments,
                                               double pixelsPerTick) {
  const TimelineRect& header = clip.header();
  TimelineSpeedLayout layout;
  layout.bounds = {header.left, header.top, header.right, header.top + std::min(header.height(), kBandHeight)};
  const double right = layout.bounds.right;
  double x = layout.bounds.left;
  layout.segments.reserve(segments.size());
  for (const editor::ClipSpeedSegment& segment : segments) {
    const double width = std::max(static_cast<double>(segment.duration) * pixelsPerTick, 1.0);
    // x runs on uncut while the rectangle stops at the band's edge. In a band 60 wide, widths 30,
    // 1 and 40 give 0 to 30, 30 to 31 and 31 to 60; a fourth segment is empty at 60 but keeps its
    // entry.
    const double left = std::min(x, right);
    const TimelineRect rect{left, layout.bounds.top, left + std::max(std::min(right, x + width) - x, 0.0),
                            layout.bounds.bottom};
    layout.segments.push_back(TimelineSpeedSegmentLayout::of(segment, rect));
    x += width;
  }
  return layout;
}

std::string speedLabel(const editor::ClipSpeedSegment& segment) {
  if (segment.duration <= 0) return "0%";
  // sourceDuration × 100 / duration, half away from zero, exactly.
  const __int128 numerator = static_cast<__int128>(segment.sourceDuration) * 200 + segment.duration;
  // Adding half the divisor first does the rounding: 1 over 8 is 12.5%, and 208 / 16 gives 13. The
  // 128-bit product leaves room for the factor of 200.
  const __int128 percent = numerator / (static_cast<__int128>(segment.duration) * 2);
  return std::to_string(static_cast<long long>(percent)) + "%";
}

std::int64_t draggedSegmentDuration(const editor::ClipSpeedSegment& segment, double movement, double pixelsPerTick) {
  const auto [lower, upper] = editor::EditorClipSpeed::segmentDurationLimits(segment.sourceDuration);
  const double ticks = std::round(movement / pixelsPerTick);
  const double candidate = static_cast<double>(segment.duration) + ticks;
  // Written as negations so that NaN, as from 0 / 0, also ends at the lower limit. The cast below
  // is reached only strictly between the limits.
  if (!(candidate > static_cast<double>(lower))) return lower;
  if (!(candidate < static_cast<double>(upper))) return upper;
  return static_cast<std::int64_t>(candidate);
}

}  // namespace velmor::features::timeline
