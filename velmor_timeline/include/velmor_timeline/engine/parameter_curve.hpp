#pragma once
// Parameter curves: the keyframed value of one scalar parameter over an element's source time.
//
// Every time here is a source time in TimelineClock ticks (signed; ticks may be negative). A
// curve is immutable and shared through Ref: each edit returns a new curve (or this same curve
// when nothing changes) and leaves the receiver untouched.
//
// A curve has one of two forms:
// - small: at most 8 keyframes in a sorted array, searched by halving and copied on each edit;
// - indexed: from the ninth keyframe on, two persistent radix maps split by the sign of the tick
//   (non-negative ticks keyed by the tick, negative ticks by its complement -tick - 1, so that
//   ascending keys are descending ticks); an edit copies one path. A curve never returns from
//   the indexed to the small form.
// Invariants: ticks are unique; every value is finite and within the definition's bounds; for a
// keyframe with Bezier controls and a following keyframe, both control values of the segment
// are within the bounds.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_timeline/engine/persistent_index.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::timeline {

class ParameterKeyframeRecord {
 public:
  // Checks nothing: the curve that holds the record has validated it.
  ParameterKeyframeRecord(std::int64_t sourceTick, double value, ParameterInterpolation interpolation,
                          std::optional<ParameterBezier> bezier) noexcept
      : sourceTick_(sourceTick), value_(value), interpolation_(interpolation), bezier_(bezier) {}

  [[nodiscard]] std::int64_t sourceTick() const noexcept { return sourceTick_; }
  [[nodiscard]] double value() const noexcept { return value_; }
  // Governs the segment from this keyframe to the next one.
  [[nodiscard]] ParameterInterpolation interpolation() const noexcept { return interpolation_; }
  // Present exactly when the interpolation is `bezier`.
  [[nodiscard]] const std::optional<ParameterBezier>& bezier() const noexcept { return bezier_; }

  // sourceTime = sourceTick / 1,411,200,000, reduced.
  [[nodiscard]] ParameterKeyframeDto toDto() const;

 private:
  std::int64_t sourceTick_;
  double value_;
  ParameterInterpolation interpolation_;
  std::optional<ParameterBezier> bezier_;
};

class ParameterCurveRecord;
using ParameterCurveRecordRef = Ref<const ParameterCurveRecord>;
// The curves of one element (or envelope node) by parameter id. An owner without curves holds no
// index at all rather than an empty one.
using ParameterIndex = PersistentHashIndex<std::string, ParameterCurveRecordRef>;

class ParameterCurveRecord final : public RefCounted {
 public:
  class KeyframeRange;

  // Validates the exchange record (definition, then each keyframe in order, then duplicate ticks
  // and control bounds in tick order) and builds the curve; keyframes given out of order are
  // sorted. ArgumentFailure or the tick conversion failures otherwise.
  [[nodiscard]] static ParameterCurveRecordRef fromDto(const ParameterCurveDto& dto);
  // The definition and every keyframe in ascending tick order.
  [[nodiscard]] ParameterCurveDto toDto() const;

  [[nodiscard]] const TimelineParameterDefinition& definition() const noexcept { return *definition_; }
  [[nodiscard]] bool isIndexed() const noexcept { return !small_.has_value(); }
  [[nodiscard]] std::int64_t keyframeCount() const noexcept;

  [[nodiscard]] std::optional<ParameterKeyframeRecord> keyframeAt(std::int64_t tick) const;
  // The keyframes with start <= tick < end, ascending, produced as they are iterated.
  // ArgumentFailure "inverted keyframe range" when iteration begins and end < start.
  [[nodiscard]] KeyframeRange keyframesInRange(std::int64_t start, std::int64_t end) const;
  // The curve's value at a tick: the default without keyframes, the nearest keyframe's value
  // outside them, else the segment's interpolation (eased and Bezier segments are not clamped).
  [[nodiscard]] double valueAt(std::int64_t tick) const;

  // Adds the keyframe, or replaces the one at its tick.
  [[nodiscard]] ParameterCurveRecordRef setKeyframe(const ParameterKeyframeDto& keyframe) const;
  // Moves the keyframe at `from` to `to` with its value, interpolation and controls; this same
  // curve when from == to. StateFailure "unknown keyframe" / "destination keyframe already exists".
  [[nodiscard]] ParameterCurveRecordRef moveKeyframe(std::int64_t from, std::int64_t to) const;
  // This same curve when there is no keyframe at the tick.
  [[nodiscard]] ParameterCurveRecordRef removeKeyframe(std::int64_t tick) const;

 private:
  using Keyframes = PersistentRadix<ParameterKeyframeRecord>;

  // Curves exist only behind a Ref (edits hand out the receiver itself), so they are made here.
  ParameterCurveRecord(std::shared_ptr<const TimelineParameterDefinition> definition,
                       std::optional<std::vector<ParameterKeyframeRecord>> small, Keyframes nonNegative,
                       Keyframes negative);
  [[nodiscard]] static ParameterCurveRecordRef make(std::shared_ptr<const TimelineParameterDefinition> definition,
                                                    std::optional<std::vector<ParameterKeyframeRecord>> small,
                                                    Keyframes nonNegative, Keyframes negative);

  [[nodiscard]] static ParameterCurveRecordRef fromSorted(std::shared_ptr<const TimelineParameterDefinition> definition,
                                                          std::vector<ParameterKeyframeRecord> sorted);
  [[nodiscard]] static ParameterKeyframeRecord record(const TimelineParameterDefinition& definition,
                                                      const ParameterKeyframeDto& dto);
  [[nodiscard]] std::size_t smallLowerBound(std::int64_t tick) const;
  [[nodiscard]] std::optional<ParameterKeyframeRecord> before(std::int64_t tick) const;
  [[nodiscard]] std::optional<ParameterKeyframeRecord> after(std::int64_t tick) const;
  [[nodiscard]] ParameterCurveRecordRef withKeyframe(const ParameterKeyframeRecord& k) const;
  [[nodiscard]] ParameterCurveRecordRef withoutKeyframe(std::int64_t tick) const;
  [[nodiscard]] std::vector<ParameterKeyframeRecord> allKeys() const;
  static void validatePair(const TimelineParameterDefinition& definition, const ParameterKeyframeRecord& k,
                           const ParameterKeyframeRecord& next);
  void validatePairIfBoth(const std::optional<ParameterKeyframeRecord>& k,
                          const std::optional<ParameterKeyframeRecord>& next) const;

  std::shared_ptr<const TimelineParameterDefinition> definition_;  // shared by every derived curve
  std::optional<std::vector<ParameterKeyframeRecord>> small_;
  Keyframes nonNegative_;
  Keyframes negative_;
};

// The lazily produced keyframes of keyframesInRange. The range holds the curve.
class ParameterCurveRecord::KeyframeRange {
 public:
  class iterator {
   public:
    using value_type = ParameterKeyframeRecord;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    [[nodiscard]] const ParameterKeyframeRecord& operator*() const noexcept;
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.phase_ == Phase::done; }

   private:
    friend class KeyframeRange;
    enum class Phase : std::uint8_t { small, negative, positive, done };
    explicit iterator(const KeyframeRange& range);
    void advance();
    void settle();

    const KeyframeRange* range_ = nullptr;
    Phase phase_ = Phase::done;
    std::size_t index_ = 0;                           // into the small list or the collected negative keyframes
    std::vector<ParameterKeyframeRecord> negatives_;  // ascending ticks
    Keyframes::Range::iterator positive_;             // points into nodes the curve holds
  };

  [[nodiscard]] iterator begin() const { return iterator(*this); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

 private:
  friend class ParameterCurveRecord;
  KeyframeRange(ParameterCurveRecordRef curve, std::int64_t start, std::int64_t end)
      : curve_(std::move(curve)), start_(start), end_(end) {}

  ParameterCurveRecordRef curve_;
  std::int64_t start_;
  std::int64_t end_;
};

// The parameter index of a list of exchange curves, or none for an empty list. ArgumentFailure
// "duplicate parameter id" when two curves share an id.
[[nodiscard]] std::optional<ParameterIndex> parameterCurvesFromDto(const std::vector<ParameterCurveDto>& curves);
// The exchange curves of an index sorted by parameter id (ordinal UTF-16 code-unit order, so the
// order does not depend on hashing); empty for none.
[[nodiscard]] std::vector<ParameterCurveDto> parameterCurvesToDto(const std::optional<ParameterIndex>& index);

}  // namespace velmor::timeline
