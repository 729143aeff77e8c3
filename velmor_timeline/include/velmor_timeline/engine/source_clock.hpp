#pragma once
// TimelineSourceClock: for one element, the conversion between project offsets (ticks from the
// element's start) and source ticks through its retime segments (or one segment over its source
// range without retiming). Keyframes are stored at source ticks and shown at project offsets.
//
// Exact: products and quotients are computed in 128 bits and rounded only once, to the nearest
// tick with halves away from zero; results saturate to 64 bits. Immutable; it keeps no reference to
// the version. Ticks a clip does not show are left out, never a failure.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/retime_map.hpp>

namespace velmor::timeline {

struct KeyframeVisit {
  std::int64_t projectOffset = 0;
  std::int64_t sourceTick = 0;
  friend constexpr bool operator==(const KeyframeVisit&, const KeyframeVisit&) noexcept = default;
};

class TimelineSourceClock {
 public:
  explicit TimelineSourceClock(const ElementRecord& element);
  TimelineSourceClock(std::int64_t duration, std::vector<RetimeSegmentRecord> segments)
      : duration_(duration), segments_(std::move(segments)) {}

  [[nodiscard]] std::int64_t duration() const noexcept { return duration_; }
  [[nodiscard]] const std::vector<RetimeSegmentRecord>& segments() const noexcept { return segments_; }

  // RangeFailure naming "projectOffset" outside [0, duration]; StateFailure "Source clock has no
  // segments"; a segment of project duration 0 is the StateFailure "Source clock segment has no
  // project duration".
  [[nodiscard]] std::int64_t nearestSourceTick(std::int64_t projectOffset) const;
  // Distinct offsets in [0, duration) at which any tick is shown, ascending.
  [[nodiscard]] std::vector<std::int64_t> projectOffsets(std::span<const std::int64_t> sourceTicks) const;
  // Absent when the tick is shown at no offset, at several, or across a held segment.
  [[nodiscard]] std::optional<std::int64_t> uniqueProjectOffset(std::int64_t sourceTick) const;
  // Bounds default to [0, duration] and are clamped to it.
  [[nodiscard]] std::vector<std::int64_t> keyframeOffsets(std::span<const ParameterCurveRecordRef> curves,
                                                          std::optional<std::int64_t> start = std::nullopt,
                                                          std::optional<std::int64_t> end = std::nullopt) const;
  [[nodiscard]] std::vector<KeyframeVisit> keyframeVisits(const ParameterCurveRecord& curve, std::int64_t start,
                                                          std::int64_t end) const;

  // yields every source tick t of [lo, hi] that the caller wants mapped (filtering is done here).
  using TicksIn = std::function<void(std::int64_t lo, std::int64_t hi, const std::function<void(std::int64_t)>& yield)>;
  using OnVisit = std::function<void(std::int64_t tick, std::int64_t offset)>;
  [[nodiscard]] std::vector<std::int64_t> mapProjectOffsets(const TicksIn& ticksIn, std::int64_t start,
                                                            std::int64_t end, const OnVisit& onVisit = nullptr) const;

 private:
  std::int64_t duration_;
  std::vector<RetimeSegmentRecord> segments_;
};

}  // namespace velmor::timeline
