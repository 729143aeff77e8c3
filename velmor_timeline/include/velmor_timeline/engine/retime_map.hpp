#pragma once
// Retime maps: which source tick an element shows at each tick of its own project time.
//
// A map is a non-empty list of segments in project order. Segment i covers projectDuration ticks
// (at least 1) and shows source position sourceStart + t * sourceDelta / projectDuration at local
// offset t; the source is continuous: segment i + 1 starts where segment i ends. The constructor
// enforces this, so every map in the system is valid. Maps are immutable and shared by reference
// (RetimeMap); an operation that changes nothing returns the identical map.
//
// Costs: sourceAt is O(log n) through the cumulative project ends; splitAt and trimmed copy the
// segment list once. Only the two scale functions can need a 128-bit intermediate.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline {

namespace detail {
struct TestView;  // the tests' window on private steps
}  // namespace detail

class RetimeSegmentRecord {
 public:
  // Unchecked: a map checks its segments when it is built.
  constexpr RetimeSegmentRecord(std::int64_t projectDuration, std::int64_t sourceStart,
                                std::int64_t sourceDelta) noexcept
      : projectDuration_(projectDuration), sourceStart_(sourceStart), sourceDelta_(sourceDelta) {}

  [[nodiscard]] constexpr std::int64_t projectDuration() const noexcept { return projectDuration_; }
  [[nodiscard]] constexpr std::int64_t sourceStart() const noexcept { return sourceStart_; }
  // Positive plays forward, negative in reverse, 0 holds one source position.
  [[nodiscard]] constexpr std::int64_t sourceDelta() const noexcept { return sourceDelta_; }

  friend constexpr bool operator==(RetimeSegmentRecord, RetimeSegmentRecord) noexcept = default;

 private:
  std::int64_t projectDuration_;
  std::int64_t sourceStart_;
  std::int64_t sourceDelta_;
};

class RetimeMapRecord;
using RetimeMap = Ref<const RetimeMapRecord>;

class RetimeMapRecord final : public RefCounted {
 public:
  // Validates and builds a map. ArgumentFailure ("segments", "must not be empty"), ("projectDuration",
  // "must be positive") or "retime segments must be source-continuous"; tickOverflow "retime
  // arithmetic overflows signed 64-bit ticks" when the project sum or a segment end leaves 64 bits.
  [[nodiscard]] static RetimeMap create(std::vector<RetimeSegmentRecord> segments);

  [[nodiscard]] const std::vector<RetimeSegmentRecord>& segments() const noexcept { return segments_; }
  [[nodiscard]] std::int64_t projectDuration() const noexcept { return projectEnds_.back(); }

  // The source tick at projectOffset in [0, projectDuration]; a boundary between two segments reads
  // the earlier one. ArgumentFailure ("projectOffset", "retime source position is not exactly
  // representable") when the position is not a whole tick.
  [[nodiscard]] std::int64_t sourceAt(std::int64_t projectOffset) const;
  // (before, after) at projectOffset in [0, projectDuration]; either half is absent when empty, and
  // an end offset returns this map itself. A cut segment rounds its head delta to the nearest tick.
  [[nodiscard]] std::pair<RetimeMap, RetimeMap> splitAt(std::int64_t projectOffset) const;
  // The map cut or extended to duration ticks at its start edge (fromStart) or its end edge. An
  // extended edge segment keeps its own rate; cuts round to the nearest tick. The same duration
  // returns this map itself.
  [[nodiscard]] RetimeMap trimmed(std::int64_t duration, bool fromStart) const;

 private:
  friend struct detail::TestView;

  // Entry i: the summed project durations of segments 0 to i.
  [[nodiscard]] std::span<const std::int64_t> projectEnds() const noexcept { return projectEnds_; }

  RetimeMapRecord(std::vector<RetimeSegmentRecord> segments, std::vector<std::int64_t> projectEnds) noexcept
      : segments_(std::move(segments)), projectEnds_(std::move(projectEnds)) {}
  [[nodiscard]] RetimeMap self() const noexcept { return RetimeMap(this); }
  void checkOffset(std::int64_t projectOffset) const;
  [[nodiscard]] RetimeMap lengthened(std::int64_t duration, bool fromStart) const;
  [[nodiscard]] RetimeMap shortened(std::int64_t duration, bool fromStart) const;

  std::vector<RetimeSegmentRecord> segments_;
  std::vector<std::int64_t> projectEnds_;
};

// value * numerator / divisor when that is a whole number, else none; exact even where the product
// needs 128 bits. StateFailure "retime scale divisor is zero"; tickOverflow "retime scale exceeds
// signed 64-bit ticks" when the whole result does not fit.
[[nodiscard]] std::optional<std::int64_t> exactRetimeScale(std::int64_t value, std::int64_t numerator,
                                                           std::int64_t divisor);

// value * numerator / divisor rounded to the nearest tick, halves away from zero. RangeFailure
// ("divisor", "Value not in range") for a divisor below 1; tickOverflow "rounded retime arithmetic
// overflows signed 64-bit ticks" when the result does not fit.
[[nodiscard]] std::int64_t roundedRetimeScale(std::int64_t value, std::int64_t numerator, std::int64_t divisor);

// The smallest source interval a map touches.
struct RetimeEnvelope {
  std::int64_t start;
  std::int64_t duration;
  friend constexpr bool operator==(RetimeEnvelope, RetimeEnvelope) noexcept = default;
};
namespace detail {
[[nodiscard]] RetimeEnvelope retimeEnvelope(const RetimeMapRecord& map);

// A map from exchange-form segments, every time converted exactly to ticks. A refusal of the map's
// own rules becomes TimelineModelException(invalidDuration, "invalid retime map: " + its text).
[[nodiscard]] RetimeMap retimeMapFromSegments(std::span<const RetimeSegmentDto> segments);

// The map of an element's exchange form, checked against its duration in ticks and its source range.
[[nodiscard]] RetimeMap retimeFromDto(const ElementDto& dto, std::int64_t elementDurationTicks);
}  // namespace detail

}  // namespace velmor::timeline
