/*
 * Moves or deletes the keyframes that sit at one time of a timeline element, across its parameter
 * curves. Capturing records their source ticks and the nearest keyframe offsets on either side. A
 * requested offset is then held between those neighbours and snapped to the frame grid, and the
 * move preview accepts only an offset that this step leaves unchanged. Offsets count from the
 * element's start, while snapping works on start plus offset.
 */
#include <velmor_timeline/layout/layout_keyframe_move.hpp>

#include <algorithm>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>

namespace velmor::timeline::layout {

namespace {

// The non-negative remainder.
std::int64_t floorMod(std::int64_t x, std::int64_t f) {
  // C++ gives % the sign of the dividend, so with f = 10, x = -3 leaves m = -3 and the result is
  // 7. f must be positive.
  const std::int64_t m = x % f;
  return m < 0 ? m + f : m;
}

// The first grid point at or after x.
std::int64_t gridUp(std::int64_t x, std::int64_t f, const char* label) {
  // The outer floorMod turns a full step into zero when x is already on the grid: with f = 10, 25
  // moves by 5 to 30, but 30 moves by 0, not 10.
  return checked::add_or_throw(x, floorMod(f - floorMod(x, f), f), LayoutOverflow{label});
}

// The last grid point at or before x.
std::int64_t gridDown(std::int64_t x, std::int64_t f) { return x - floorMod(x, f); }

}  // namespace

LayoutKeyframeMove LayoutKeyframeMove::capture(ElementHandle element, std::int64_t offset,
                                               const TimelineLayoutSceneProjection& projection) {
  const TimelineQuery& query = projection.version()->sharedQuery();
  const ElementRecord& record = query.element(element);
  const TimelineSourceClock clock(record);
  const std::int64_t rangeEnd = checked::add_or_throw(offset, std::int64_t{1}, LayoutOverflow{"keyframe range"});
  const auto held = [] { return LayoutStructuralError("held or repeated keyframes cannot move independently"); };
  std::map<std::string, std::int64_t> ticks;
  std::vector<ParameterCurveRecordRef> curves;
  if (record.parameters()) {
    record.parameters()->forEach([&](const std::string& id, const ParameterCurveRecordRef& curve) {
      bool captured = false;
      for (const KeyframeVisit& visit : clock.keyframeVisits(*curve, offset, rangeEnd)) {
        // A second visit at this offset means the curve has no single keyframe to move here. A
        // source tick that does not map back to offset is refused for the same reason.
        if (captured) throw held();
        if (clock.uniqueProjectOffset(visit.sourceTick) != offset) throw held();
        ticks.emplace(id, visit.sourceTick);
        captured = true;
      }
      if (captured) curves.push_back(curve);
    });
  }
  if (ticks.empty()) throw LayoutStructuralError("no keyframe at the requested time");
  std::optional<std::int64_t> previous;
  std::optional<std::int64_t> next;
  // Relies on ascending offsets: the last smaller and the first larger one win, so 0, 10, 20, 30
  // around 20 gives 10 and 30. Only curves with a captured keyframe count, and they share these
  // limits.
  for (const std::int64_t o : clock.keyframeOffsets(curves)) {
    if (o < offset) previous = o;
    if (o > offset && !next) next = o;
  }
  return LayoutKeyframeMove(projection, element, offset, query.localContext(element).start, std::move(ticks), previous,
                            next);
}

std::int64_t LayoutKeyframeMove::constrainOffset(std::int64_t requested, std::int64_t frameTicks) const {
  const std::int64_t f = frameTicks;
  if (f <= 0) throw ArgumentFailure("frameTicks", "must be positive", std::to_string(f));
  const std::int64_t s = localStart_;
  const std::int64_t d = projection_.version()->sharedQuery().element(element_).duration();
  std::int64_t lo = 0;
  if (previousOffset_) {
    const std::int64_t previous = checked::add_or_throw(s, *previousOffset_, LayoutOverflow{"previous keyframe"});
    // Keeps at least one full frame after the previous keyframe: with that at 13 and f = 10, 23
    // rounds up to 30.
    lo = gridUp(checked::add_or_throw(previous, f, LayoutOverflow{"keyframe spacing"}), f, "keyframe boundary");
  } else {
    lo = gridUp(s, f, "keyframe boundary");
  }
  std::int64_t hi = 0;
  if (nextOffset_) {
    const std::int64_t next = checked::add_or_throw(s, *nextOffset_, LayoutOverflow{"next keyframe"});
    hi = gridDown(checked::sub_or_throw(next, f, LayoutOverflow{"next keyframe"}), f);
  } else {
    const std::int64_t end = checked::add_or_throw(s, d, LayoutOverflow{"keyframe end"});
    // The end is exclusive: with s = 5 and d = 100 the last usable tick is 104, so hi is 100 for f
    // = 10.
    hi = gridDown(checked::sub_or_throw(end, std::int64_t{1}, LayoutOverflow{"keyframe end"}), f);
  }
  // No grid point fits between the limits, so the keyframe stays where it was captured.
  if (hi < lo) return offset_;
  std::int64_t t = std::clamp(checked::add_or_throw(s, requested, LayoutOverflow{"keyframe target"}), lo, hi);
  const std::int64_t m = floorMod(t, f);
  t -= m;
  // An exact half rounds up. With s = 5, f = 10 and a request of 22, t is 27 and m is 7, so t goes
  // from 20 to 30 and the result is 25.
  if (m >= (f + 1) / 2) t = checked::add_or_throw(t, f, LayoutOverflow{"keyframe snapping"});
  return std::clamp(t, lo, hi) - s;
}

std::optional<LayoutConnectionEditPreview> LayoutKeyframeMove::preview(TimelineLayoutEngine& engine,
                                                                       std::int64_t target) const {
  TimelineKernel& kernel = engine.kernel();
  const std::optional<LayoutVersion> layout = engine.current();
  if (!detail::isPublishedProjection(engine, layout, projection_) || kernel.current() != projection_.version()) {
    throw StateFailure("keyframe move requires the exact published projection");
  }
  const TimelineQuery& query = projection_.version()->sharedQuery();
  const ElementRecord& record = query.element(element_);
  if (target < 0 || target >= record.duration()) throw LayoutStructuralError("keyframe target is outside the clip");
  // Tested ahead of the grid check, so a keyframe captured off the grid can stay put without an
  // error.
  if (target == offset_) return std::nullopt;
  const std::int64_t frameTicks =
      std::max<std::int64_t>(1, timeline::detail::exactTicks(kernel.format().frameDuration()));
  if (constrainOffset(target, frameTicks) != target) {
    throw LayoutStructuralError("keyframe target is outside its neighboring frame boundaries");
  }
  const TimelineSourceClock clock(record);
  const std::int64_t sourceTick = clock.nearestSourceTick(target);
  // The nearest tick is usable only if it maps back to exactly target; otherwise the keyframe
  // would land at another time.
  if (clock.uniqueProjectOffset(sourceTick) != target) {
    throw LayoutStructuralError("target time has a held, repeated or unrepresentable source mapping");
  }
  for (const auto& [id, tick] : sourceTicks_) {
    // The captured keyframe itself holds the destination tick here, so finding it there is no
    // collision.
    if (tick == sourceTick) continue;
    if ((*record.parameters()->find(id))->keyframeAt(sourceTick)) {
      throw LayoutStructuralError("target time already has a keyframe in this channel");
    }
  }
  const ElementHandle element = element_;
  const std::map<std::string, std::int64_t> moved = sourceTicks_;
  return kLayoutIntervalEdit.preview(
      [element, moved, sourceTick](TimelineTransaction& t) {
        for (const auto& [id, tick] : moved) {
          t.moveParameterKeyframe(element, id, RationalTime::timelineTicks(tick),
                                  RationalTime::timelineTicks(sourceTick));
        }
      },
      engine, kernel, projection_);
}

LayoutConnectionEditPreview LayoutKeyframeMove::previewDelete(TimelineLayoutEngine& engine) const {
  const ElementHandle element = element_;
  // The callback captures its own copies, so it does not depend on this object staying alive.
  const std::map<std::string, std::int64_t> removed = sourceTicks_;
  return kLayoutIntervalEdit.preview(
      [element, removed](TimelineTransaction& t) {
        for (const auto& [id, tick] : removed)
          t.removeParameterKeyframe(element, id, RationalTime::timelineTicks(tick));
      },
      engine, engine.kernel(), projection_);
}

}  // namespace velmor::timeline::layout
