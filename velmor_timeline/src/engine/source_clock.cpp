/*
 * Maps between project offsets inside an element and source ticks, through retime segments laid
 * end to end. The forward direction walks to the segment holding an offset and interpolates there.
 * The reverse direction runs through mapProjectOffsets, which works out a source range for each
 * segment, asks a callback for the ticks in it and inverts them; the keyframe methods and
 * projectOffsets differ mainly in that callback. Products are formed in 128 bits and narrowed at
 * the end.
 */
#include <velmor_timeline/engine/source_clock.hpp>

#include <algorithm>
#include <set>
#include <string>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

using checked::ceil_div;
using checked::floor_div;
using checked::i128;
using checked::saturate;

// n / q to the nearest integer, halves away from zero; q > 0.
[[nodiscard]] i128 nearest(i128 n, i128 q) {
  if (n == 0) return 0;
  // Integer division truncates towards zero, so the half is added to the magnitude and the sign
  // put back: -7 / 2 becomes (7 + 1) / 2 = 4, then -4.
  const i128 magnitude = n < 0 ? -n : n;
  const i128 rounded = (magnitude + q / 2) / q;
  return n < 0 ? -rounded : rounded;
}

// The project duration is the divisor in both directions, so a segment must pass here before its
// values are used.
void requireProjectDuration(const RetimeSegmentRecord& s) {
  if (s.projectDuration() <= 0) throw StateFailure("Source clock segment has no project duration");
}

}  // namespace

TimelineSourceClock::TimelineSourceClock(const ElementRecord& element) : duration_(element.duration()) {
  if (element.retime()) {
    segments_ = element.retime()->segments();
  } else {
    // Without a retime, one linear segment spans the element, so the mapping methods need no
    // separate case.
    segments_.emplace_back(element.duration(), element.sourceStart(), element.sourceDuration());
  }
}

std::int64_t TimelineSourceClock::nearestSourceTick(std::int64_t projectOffset) const {
  if (projectOffset < 0 || projectOffset > duration_) {
    throw RangeFailure(
        "Invalid value: Not in inclusive range 0.." + std::to_string(duration_) + ": " + std::to_string(projectOffset),
        "projectOffset", 0, duration_);
  }
  if (segments_.empty()) throw StateFailure("Source clock has no segments");
  // An offset on a boundary belongs to the later segment, but the last segment is never stepped
  // past. With durations 10 and 20, offset 10 gives segment 1 at r = 0, and offset 30 gives
  // segment 1 at r = 20.
  std::int64_t r = projectOffset;
  std::size_t i = 0;
  while (i + 1 < segments_.size() && segments_[i].projectDuration() <= r) r -= segments_[i++].projectDuration();
  const RetimeSegmentRecord& s = segments_[i];
  requireProjectDuration(s);
  const i128 p = s.projectDuration();
  // Start and progress share one fraction so that rounding happens once: start 100, delta 5, p 10
  // and r 3 give 1015 / 10, which rounds to 102.
  return saturate(nearest(static_cast<i128>(s.sourceStart()) * p + static_cast<i128>(r) * s.sourceDelta(), p));
}

std::vector<std::int64_t> TimelineSourceClock::mapProjectOffsets(const TicksIn& ticksIn, std::int64_t start,
                                                                 std::int64_t end, const OnVisit& onVisit) const {
  if (start >= end) return {};
  std::set<std::int64_t> offsets;
  i128 d = 0;
  for (const RetimeSegmentRecord& s : segments_) {
    if (d >= end) break;
    const i128 P = s.projectDuration();
    const i128 segmentEnd = d + P;
    // The comparison is strict because a segment ending exactly at start can still map its last
    // tick onto start.
    if (segmentEnd < start) {
      d = segmentEnd;
      continue;
    }
    requireProjectDuration(s);
    const i128 S = s.sourceStart();
    const i128 D = s.sourceDelta();
    // Starts one project tick early, since a tick before the exact position can round up to start.
    // With P 10, S 0, D 30 and start 5, source tick 14 maps to 4.67 and so to 5, though offset 5
    // itself lies at 15.
    const i128 lo = std::clamp<i128>(static_cast<i128>(start) - d - 1, 0, P);
    const i128 hi = std::clamp<i128>(static_cast<i128>(end) - d, 0, P);
    const i128 a = S * P + lo * D;
    const i128 b = S * P + hi * D;
    // Rounding outwards may admit extra ticks, which the inverse below rejects, but loses none.
    // Min and max are needed because a negative D puts a above b.
    const std::int64_t first = saturate(floor_div(std::min(a, b), P));
    const std::int64_t last = saturate(ceil_div(std::max(a, b), P));
    const i128 segmentStart = d;
    // The lambda refers to locals of this iteration, so ticksIn must do its yielding before it
    // returns.
    ticksIn(first, last, [&](std::int64_t t) {
      i128 offset = 0;
      if (D != 0) {
        // Measures distance in the direction of play: with S 100, D -20 and P 40, tick 90 gives v
        // = 10 and lands 20 into the segment, while tick 105 gives -5 and is dropped.
        const i128 v = (static_cast<i128>(t) - S) * (D < 0 ? -1 : 1);
        const i128 magnitude = D < 0 ? -D : D;
        if (v < 0 || v > magnitude) return;
        offset = segmentStart + nearest(v * P, magnitude);
        if (offset < start || offset >= end || offset >= duration_) return;
      } else {
        // A hold shows S throughout and is represented by its first offset alone, so one that
        // began before start reports nothing.
        if (t != S) return;
        offset = segmentStart;
        if (offset < start || offset >= end) return;
      }
      const auto o = static_cast<std::int64_t>(offset);
      // Neighbouring segments can both yield their shared boundary; the set keeps one offset,
      // while onVisit is called both times.
      offsets.insert(o);
      if (onVisit) onVisit(t, o);
    });
    d = segmentEnd;
  }
  return {offsets.begin(), offsets.end()};
}

std::vector<std::int64_t> TimelineSourceClock::projectOffsets(std::span<const std::int64_t> sourceTicks) const {
  return mapProjectOffsets(
      [&](std::int64_t, std::int64_t, const std::function<void(std::int64_t)>& yield) {
        for (const std::int64_t t : sourceTicks) yield(t);
      },
      0, duration_);
}

std::optional<std::int64_t> TimelineSourceClock::uniqueProjectOffset(std::int64_t sourceTick) const {
  for (const RetimeSegmentRecord& s : segments_) {
    // A held tick covers a stretch of offsets, yet the mapping would report just the first, so it
    // is ruled out beforehand.
    if (s.sourceDelta() == 0 && s.sourceStart() == sourceTick) return std::nullopt;
  }
  const std::int64_t ticks[] = {sourceTick};
  const auto offsets = projectOffsets(ticks);
  return offsets.size() == 1 ? std::optional(offsets.front()) : std::nullopt;
}

namespace {

void keyframeTicks(std::span<const ParameterCurveRecordRef> curves, std::int64_t lo, std::int64_t hi,
                   const std::function<void(std::int64_t)>& yield) {
  for (const auto& curve : curves) {
    for (const ParameterKeyframeRecord& k : curve->keyframesInRange(lo, hi)) yield(k.sourceTick());
    // The upper bound is looked up separately so that a key exactly there is yielded; a repeat
    // would vanish in the callers' sets.
    if (curve->keyframeAt(hi)) yield(hi);
  }
}

}  // namespace

std::vector<std::int64_t> TimelineSourceClock::keyframeOffsets(std::span<const ParameterCurveRecordRef> curves,
                                                               std::optional<std::int64_t> start,
                                                               std::optional<std::int64_t> end) const {
  // Clamping lets callers pass bounds outside the element; a reversed or empty range then yields
  // an empty list.
  const std::int64_t from = std::clamp<std::int64_t>(start.value_or(0), 0, duration_);
  const std::int64_t to = std::clamp<std::int64_t>(end.value_or(duration_), 0, duration_);
  return mapProjectOffsets(
      [&](std::int64_t lo, std::int64_t hi, const std::function<void(std::int64_t)>& yield) {
        keyframeTicks(curves, lo, hi, yield);
      },
      from, to);
}

std::vector<KeyframeVisit> TimelineSourceClock::keyframeVisits(const ParameterCurveRecord& curve, std::int64_t start,
                                                               std::int64_t end) const {
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, duration_);
  const std::int64_t to = std::clamp<std::int64_t>(end, 0, duration_);
  const ParameterCurveRecordRef ref(&curve);
  const ParameterCurveRecordRef curves[] = {ref};
  // Ordered by offset, then tick. Two keys that round to the same offset stay separate visits,
  // whereas a pair met from two adjoining segments is kept once.
  std::set<std::pair<std::int64_t, std::int64_t>> visits;
  (void)mapProjectOffsets([&](std::int64_t lo, std::int64_t hi,
                              const std::function<void(std::int64_t)>& yield) { keyframeTicks(curves, lo, hi, yield); },
                          from, to, [&](std::int64_t tick, std::int64_t offset) { visits.emplace(offset, tick); });
  std::vector<KeyframeVisit> result;
  result.reserve(visits.size());
  for (const auto& [offset, tick] : visits) result.push_back({offset, tick});
  return result;
}

}  // namespace velmor::timeline
