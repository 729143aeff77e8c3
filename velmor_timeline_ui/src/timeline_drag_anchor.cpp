/*
 * Keeps a dragged item at the same distance from the pointer while the camera pans or zooms.
 * capture stores how far the pointer is from the item's start and top; resolve takes that distance
 * off the pointer's position under the current camera and returns the target and its deltas from
 * the source. Whole ticks are kept as integers apart from the fraction, because a double cannot
 * hold large ticks exactly.
 */
#include <velmor_timeline_ui/timeline_drag_anchor.hpp>

#include <cmath>
#include <string>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline_ui {

namespace {

using timeline::layout::LayoutOverflow;

// Fractional tick + x / zoom: the position under x in ticks from the camera's base.
double worldTicks(const timeline::layout::TimelineCamera& camera, double screenX) {
  if (!std::isfinite(screenX)) throw timeline::ArgumentFailure("screenX", "must be finite", std::to_string(screenX));
  const double w = camera.fractionalTick() + screenX / camera.pixelsPerTick();
  if (!std::isfinite(w)) timeline::layout::throwLayoutOverflow("camera inverse projection");
  return w;
}

// The upper test uses >= because 2^63 itself does not fit in 64 signed bits, while -2^63 does. The
// test must come before the cast, which is undefined for values out of range.
std::int64_t toTick(double value, std::string_view label) {
  if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value < -9.2233720368547758e18) {
    timeline::layout::throwLayoutOverflow(label);
  }
  return static_cast<std::int64_t>(value);
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
std::int64_t roundAway(double value, std::string_view label) {
  if (!std::isfinite(value)) timeline::layout::throwLayoutOverflow(label);
  return toTick(std::round(value), label);
}

}  // namespace

TimelineViewportDragAnchor TimelineViewportDragAnchor::capture(const timeline::layout::TimelineCamera& camera,
                                                               std::int64_t sourceStart, std::int64_t sourceTop,
                                                               const timeline::layout::TimelineViewportRect& viewport,
                                                               double screenX, double screenY) {
  const double w = worldTicks(camera, screenX);
  // floor keeps the fraction between 0 and 1 left of the base too. With base 1000, w 12.75 and a
  // source start of 1005, the grab offset is 7 and the grab fraction 0.75.
  const double whole = std::floor(w);
  const std::int64_t pointerTick =
      checked::add_or_throw(camera.baseTick(), toTick(whole, "drag pointer tick"), LayoutOverflow{"drag pointer tick"});
  TimelineViewportDragAnchor anchor;
  anchor.sourceStart = sourceStart;
  anchor.sourceTop = sourceTop;
  anchor.grabTickOffset =
      checked::sub_or_throw(pointerTick, sourceStart, LayoutOverflow{"drag horizontal grab offset"});
  anchor.grabFraction = w - whole;
  anchor.grabY = camera.worldYForScreen(viewport, screenY) - static_cast<double>(sourceTop);
  if (!std::isfinite(anchor.grabY)) timeline::layout::throwLayoutOverflow("drag vertical grab offset");
  return anchor;
}

TimelineViewportDragCoordinates TimelineViewportDragAnchor::resolve(
    const timeline::layout::TimelineCamera& camera, const timeline::layout::TimelineViewportRect& viewport,
    double screenX, double screenY, std::optional<std::int64_t> minimumTargetStart) const {
  const double w = worldTicks(camera, screenX);
  const double whole = std::floor(w);
  std::int64_t e =
      checked::sub_or_throw(toTick(whole, "drag target offset"), grabTickOffset, LayoutOverflow{"drag target offset"});
  // The difference of two fractions can be negative, so one tick is borrowed to bring it back into
  // range. Continuing the example with w 20.25: e is 13 and f is -0.5, which becomes 12 and 0.5.
  double f = w - whole - grabFraction;
  if (f < 0) {
    e = checked::sub_or_throw(e, std::int64_t{1}, LayoutOverflow{"drag target normalization"});
    f += 1;
  } else if (f >= 1) {
    e = checked::add_or_throw(e, std::int64_t{1}, LayoutOverflow{"drag target normalization"});
    f -= 1;
  }
  // Rounds to the nearest tick, with ties going away from the camera's base. 12 and 0.5 give 13,
  // so the target is 1013; -3 and 0.5 mean -2.5 and stay at -3.
  const bool up = f > 0.5 || (f == 0.5 && e >= 0);
  const std::int64_t n = up ? checked::add_or_throw(e, std::int64_t{1}, LayoutOverflow{"drag nearest tick"}) : e;
  TimelineViewportDragCoordinates c;
  c.targetStart = checked::add_or_throw(camera.baseTick(), n, LayoutOverflow{"drag target start"});
  // The minimum is applied before timeDelta is computed, so the delta matches the start that is
  // returned.
  if (minimumTargetStart && c.targetStart < *minimumTargetStart) c.targetStart = *minimumTargetStart;
  const double y = camera.worldYForScreen(viewport, screenY);
  c.requestedTop = roundAway(y - grabY, "drag requested top");
  c.pointerY = roundAway(y, "drag pointer y");
  c.timeDelta = checked::sub_or_throw(c.targetStart, sourceStart, LayoutOverflow{"drag time delta"});
  c.depthDelta = checked::sub_or_throw(c.requestedTop, sourceTop, LayoutOverflow{"drag depth delta"});
  return c;
}

}  // namespace velmor::timeline_ui
