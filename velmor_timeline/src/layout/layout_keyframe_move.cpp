#include <velmor_timeline/layout/layout_keyframe_move.hpp>

#include <algorithm>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {

namespace {

// The non-negative remainder.
std::int64_t floorMod(std::int64_t x, std::int64_t f) {
  const std::int64_t m = x % f;
  return m < 0 ? m + f : m;
}

// The first grid point at or after x.
std::int64_t gridUp(std::int64_t x, std::int64_t f, const char* label) {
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
  for (const std::int64_t o : clock.keyframeOffsets(curves)) {
    if (o < offset) previous = o;
    if (o > offset && !next) next = o;
  }
  return LayoutKeyframeMove(projection, element, offset, query.localContext(element).start, std::move(ticks),
                            previous, next);
}

std::int64_t LayoutKeyframeMove::constrainOffset(std::int64_t requested, std::int64_t frameTicks) const {
  const std::int64_t f = frameTicks;
  if (f <= 0) throw ArgumentFailure("frameTicks", "must be positive", std::to_string(f));
  const std::int64_t s = localStart_;
  const std::int64_t d = projection_.version()->sharedQuery().element(element_).duration();
  std::int64_t lo = 0;
  if (previousOffset_) {
    const std::int64_t previous = checked::add_or_throw(s, *previousOffset_, LayoutOverflow{"previous keyframe"});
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
    hi = gridDown(checked::sub_or_throw(end, std::int64_t{1}, LayoutOverflow{"keyframe end"}), f);
  }
  if (hi < lo) return offset_;
  std::int64_t t = std::clamp(checked::add_or_throw(s, requested, LayoutOverflow{"keyframe target"}), lo, hi);
  const std::int64_t m = floorMod(t, f);
  t -= m;
  if (m >= (f + 1) / 2) t = checked::add_or_throw(t, f, LayoutOverflow{"keyframe snapping"});
  return std::clamp(t, lo, hi) - s;
}

}  // namespace velmor::timeline::layout
