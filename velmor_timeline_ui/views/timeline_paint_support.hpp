/*
 * Holds the painter guard, the rectangle helpers and the per-frame Pass that the painting code
 * hands from step to step. A Pass pins one projected frame together with its query and canvas
 * area, and gathers outlines while items are painted so that they can be drawn later.
 */
#pragma once
// Small pieces every timeline painter shares.

#include <algorithm>

#include <QtCore/QRectF>
#include <QtGui/QPainter>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::timeline_ui::detail {

// Saves the painter and restores it on every way out, exceptions included.
class PainterState {
 public:
  explicit PainterState(QPainter& painter) : painter_(painter) { painter_.save(); }
  ~PainterState() { painter_.restore(); }
  PainterState(const PainterState&) = delete;
  PainterState& operator=(const PainterState&) = delete;

 private:
  QPainter& painter_;
};

inline QRectF toQt(const TimelineRect& r) { return QRectF(r.left, r.top, r.width(), r.height()); }

// Rectangles that do not meet give an empty result, never a negative size: spans 0 to 10 and 20 to
// 30 yield 20 to 20.
inline TimelineRect intersect(const TimelineRect& a, const TimelineRect& b) noexcept {
  TimelineRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                 std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

struct TimelinePainter::Pass {
  Pass(TimelineViewportFrame f, TimelineRect c)
      : frame(std::move(f)), query(frame.version().kernel()->sharedQuery()), canvas(c) {}
  // Must stay declared before query, which is initialised from this member.
  TimelineViewportFrame frame;
  const timeline::TimelineQuery& query;
  TimelineRect canvas;
  // An empty edge asks for a full border, a set one for a bracket on that side.
  struct Outline {
    TimelineRect rect;
    std::optional<TimelineTrimEdge> edge;
  };
  std::vector<TimelineRect> landings;
  std::vector<Outline> selections;
  [[nodiscard]] const TimelineCamera& camera() const noexcept { return frame.camera(); }
  [[nodiscard]] const TimelineViewportRect& viewport() const noexcept { return frame.viewport(); }
};

[[nodiscard]] double shapeRadius(const TimelineRect& rect, double cornerRadius) noexcept;

}  // namespace velmor::timeline_ui::detail
