// Keyframe diamonds on a clip body, marks closer than a pixel drawn once.
#include <algorithm>
#include <cmath>

#include <QtGui/QPainter>

#include "timeline_paint_support.hpp"
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::timeline_ui {

// Gathers the record's curves and asks the source clock for their keys inside the window. Offsets
// count ticks from the clip's left edge, as paintKeyframes places offset 0 there. No curves, an
// empty window or a duration of zero or less gives an empty list.
std::vector<std::int64_t> timelineKeyframeOffsets(const timeline::ElementRecord& record, double start, double end) {
  std::vector<timeline::ParameterCurveRecordRef> curves;
  if (record.parameters()) {
    record.parameters()->forEach(
        [&curves](const std::string&, const timeline::ParameterCurveRecordRef& curve) { curves.push_back(curve); });
  }
  // Written as !(end > start) so that a NaN bound also returns here and never reaches the integer
  // casts.
  if (curves.empty() || !(end > start) || record.duration() <= 0) return {};
  const double duration = static_cast<double>(record.duration());
  // Clamping to one duration before the clip and one after it keeps a far-off window close to the
  // clip before the cast. Floor and ceil then widen it outward: with a duration of 100, a window
  // of -12.5 to 250 becomes -13 to 200.
  const auto from = static_cast<std::int64_t>(std::floor(std::clamp(start, -duration, 2 * duration)));
  const auto to = static_cast<std::int64_t>(std::ceil(std::clamp(end, -duration, 2 * duration)));
  return timeline::TimelineSourceClock(record).keyframeOffsets(curves, from, to);
}

namespace detail {

namespace {

constexpr double kBodyMargin = 14;
constexpr double kHalfDiamond = 6;

}  // namespace

// With a name height of 16 a body of 30 shows its marks and one of 29 does not. The width test
// also keeps the ticks-per-pixel division in paintKeyframes away from zero.
bool bodyShowsKeyframes(double bodyWidth, double bodyHeight, double nameHeight, std::int64_t duration) {
  return duration > 0 && bodyHeight >= nameHeight + kBodyMargin && bodyWidth >= 2;
}

// Expects ascending offsets and a non-zero ticksPerPixel. The gap is measured from the last mark
// kept, not the last one seen: at 10 ticks per pixel, offsets 0, 6 and 12 fall at 0, 0.6 and 1.2,
// so 6 is dropped and 12 stays.
std::vector<double> keyframeMarkPositions(const std::vector<std::int64_t>& offsets, double ticksPerPixel,
                                          double bodyLeft) {
  std::vector<double> xs;
  for (const std::int64_t offset : offsets) {
    const double x = static_cast<double>(offset) / ticksPerPixel + bodyLeft;
    if (!xs.empty() && x - xs.back() < 1) continue;
    xs.push_back(x);
  }
  return xs;
}

void TimelinePainter::paintKeyframes(QPainter& canvas, const Pass& pass, const TimelineClipLayout& layout,
                                     const QPainterPath& shape, const Item& item) const {
  const timeline::ElementRecord& record = *item.record;
  const TimelineThemeData& theme = *in_.theme;
  const TimelineRect body = layout.toViewport(layout.body());
  if (!bodyShowsKeyframes(body.width(), body.height(), theme.clipNameHeight, record.duration())) return;
  const double q = static_cast<double>(record.duration()) / body.width();
  const TimelineRect seen = intersect(body, pass.canvas);
  // Half a diamond is added on both sides, so a key just outside the visible part still paints the
  // half that reaches into it.
  const double start = (seen.left - body.left - kHalfDiamond) * q;
  const double end = (seen.right - body.left + kHalfDiamond) * q;
  const std::vector<std::int64_t> offsets = timelineKeyframeOffsets(record, start, end);
  if (offsets.empty()) return;
  const TimelineViewController& controller = *in_.controller;
  const std::optional<TimelineSelectedKeyframe> dragged = controller.activeKeyframeMark();
  // During a keyframe drag the dragged mark is highlighted in place of the selected one, and only
  // then can the invalid colour appear.
  const std::optional<TimelineSelectedKeyframe>& emphasis = dragged ? dragged : controller.selectedKeyframe();
  const bool invalid = dragged.has_value() && controller.dragRejection().has_value();
  const double y = layout.bounds().top + layout.keyframeCenterY();
  const PainterState saved(canvas);
  canvas.setClipPath(shape, Qt::IntersectClip);
  canvas.setRenderHint(QPainter::Antialiasing, true);
  canvas.setPen(QPen(QColor::fromRgba(theme.keyframeBorderColor), 1));
  std::optional<double> previous;
  for (const std::int64_t offset : offsets) {
    const double x = static_cast<double>(offset) / q + body.left;
    if (previous && x - *previous < 1) continue;
    previous = x;
    const bool emphasised = emphasis && item.element && emphasis->element == *item.element && emphasis->tick == offset;
    const Argb fill =
        !emphasised ? theme.keyframeColor : (invalid ? theme.keyframeInvalidColor : theme.selectionOutlineColor);
    const QPointF diamond[] = {
        {x, y - kHalfDiamond}, {x + kHalfDiamond, y}, {x, y + kHalfDiamond}, {x - kHalfDiamond, y}};
    canvas.setBrush(QColor::fromRgba(fill));
    canvas.drawPolygon(diamond, 4);
  }
}

}  // namespace detail
}  // namespace velmor::timeline_ui
