#pragma once
// Transition records: a transition on a boundary of a serial storyline and its effect description.
//
// A transition with a plain description (effect duration equal to its duration, no phase map, no
// effect windows, default overlap reduction) stores its bare payload reference, so the common
// transition costs one record; any other description lives in a shared TransitionEffectPhaseRecord.
//
// Invariants of stored transitions (the record constructor checks nothing; its callers validate):
// - at least one side is present; with both, they are adjacent members of one serial storyline;
// - duration >= 1; a phase map's project duration equals duration; effect windows add up to
//   duration and the first starts at startOffset.
// The window and phase maps validate themselves when built, so every map in the system is valid.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline {

// The timeline span boundaryOffset to boundaryOffset + projectDuration, relative to the boundary.
class TransitionEffectWindowRecord {
 public:
  constexpr TransitionEffectWindowRecord(std::int64_t boundaryOffset, std::int64_t projectDuration) noexcept
      : boundaryOffset_(boundaryOffset), projectDuration_(projectDuration) {}
  [[nodiscard]] constexpr std::int64_t boundaryOffset() const noexcept { return boundaryOffset_; }
  [[nodiscard]] constexpr std::int64_t projectDuration() const noexcept { return projectDuration_; }

 private:
  std::int64_t boundaryOffset_;
  std::int64_t projectDuration_;
};

class TransitionEffectWindowMapRecord;
using TransitionEffectWindowMap = Ref<const TransitionEffectWindowMapRecord>;

class TransitionEffectWindowMapRecord final : public RefCounted {
 public:
  // Windows in ascending order, each starting at or after the end of the one before (touching is
  // fine). ArgumentFailure ("windows", "must not be empty"), ("projectDuration", "must be
  // positive") or "transition effect windows must not overlap"; tickOverflow "retime arithmetic
  // ..." when a window end or the sum leaves 64 bits.
  [[nodiscard]] static TransitionEffectWindowMap create(std::vector<TransitionEffectWindowRecord> windows);

  [[nodiscard]] const std::vector<TransitionEffectWindowRecord>& windows() const noexcept { return windows_; }
  // The windows' summed projectDuration.
  [[nodiscard]] std::int64_t activeDuration() const noexcept { return activeDuration_; }

 private:
  TransitionEffectWindowMapRecord(std::vector<TransitionEffectWindowRecord> windows, std::int64_t active) noexcept
      : windows_(std::move(windows)), activeDuration_(active) {}
  std::vector<TransitionEffectWindowRecord> windows_;
  std::int64_t activeDuration_;
};

// Over projectDuration ticks of active time the effect time runs linearly from phaseStart to
// phaseStart + phaseDelta; a negative delta runs backwards, 0 holds.
class TransitionPhaseSegmentRecord {
 public:
  constexpr TransitionPhaseSegmentRecord(std::int64_t projectDuration, std::int64_t phaseStart,
                                         std::int64_t phaseDelta) noexcept
      : projectDuration_(projectDuration), phaseStart_(phaseStart), phaseDelta_(phaseDelta) {}
  [[nodiscard]] constexpr std::int64_t projectDuration() const noexcept { return projectDuration_; }
  [[nodiscard]] constexpr std::int64_t phaseStart() const noexcept { return phaseStart_; }
  [[nodiscard]] constexpr std::int64_t phaseDelta() const noexcept { return phaseDelta_; }

 private:
  std::int64_t projectDuration_;
  std::int64_t phaseStart_;
  std::int64_t phaseDelta_;
};

class TransitionPhaseMapRecord;
using TransitionPhaseMap = Ref<const TransitionPhaseMapRecord>;

class TransitionPhaseMapRecord final : public RefCounted {
 public:
  // Segments in order of active time. ArgumentFailure ("segments", "must not be empty") or
  // ("projectDuration", "must be positive"); tickOverflow "retime arithmetic ..." for the sum.
  [[nodiscard]] static TransitionPhaseMap create(std::vector<TransitionPhaseSegmentRecord> segments);

  [[nodiscard]] const std::vector<TransitionPhaseSegmentRecord>& segments() const noexcept { return segments_; }
  [[nodiscard]] std::int64_t projectDuration() const noexcept { return projectDuration_; }

 private:
  TransitionPhaseMapRecord(std::vector<TransitionPhaseSegmentRecord> segments, std::int64_t duration) noexcept
      : segments_(std::move(segments)), projectDuration_(duration) {}
  std::vector<TransitionPhaseSegmentRecord> segments_;
  std::int64_t projectDuration_;
};

// A description that differs from the plain one. Null maps mean the identity phase and one window
// from startOffset of length duration; an absent overlap reduction means the timing's default.
class TransitionEffectPhaseRecord final : public RefCounted {
 public:
  TransitionEffectPhaseRecord(std::int64_t effectDuration, TransitionPhaseMap phaseMap,
                              TransitionEffectWindowMap effectWindows, std::optional<std::int64_t> overlapReduction,
                              std::optional<PayloadRef> payloadRef) noexcept
      : effectDuration_(effectDuration),
        phaseMap_(std::move(phaseMap)),
        effectWindows_(std::move(effectWindows)),
        overlapReduction_(overlapReduction),
        payloadRef_(std::move(payloadRef)) {}

  [[nodiscard]] std::int64_t effectDuration() const noexcept { return effectDuration_; }
  [[nodiscard]] const TransitionPhaseMap& phaseMap() const noexcept { return phaseMap_; }
  [[nodiscard]] const TransitionEffectWindowMap& effectWindows() const noexcept { return effectWindows_; }
  [[nodiscard]] const std::optional<std::int64_t>& overlapReduction() const noexcept { return overlapReduction_; }
  [[nodiscard]] const std::optional<PayloadRef>& payloadRef() const noexcept { return payloadRef_; }

 private:
  std::int64_t effectDuration_;
  TransitionPhaseMap phaseMap_;
  TransitionEffectWindowMap effectWindows_;
  std::optional<std::int64_t> overlapReduction_;
  std::optional<PayloadRef> payloadRef_;
};

class TransitionRecord {
 public:
  using PayloadOrPhase = std::variant<std::monostate, PayloadRef, Ref<const TransitionEffectPhaseRecord>>;

  // Checks nothing. A description other than the plain one becomes a phase record.
  TransitionRecord(TransitionId id, std::optional<ElementHandle> left, std::optional<ElementHandle> right,
                   std::int64_t duration, std::int64_t startOffset, TransitionTiming timing,
                   std::int64_t effectDuration, TransitionPhaseMap phaseMap, TransitionEffectWindowMap effectWindows,
                   std::optional<std::int64_t> overlapReduction, std::optional<PayloadRef> payloadRef);

  [[nodiscard]] const TransitionId& id() const noexcept { return id_; }
  // The member before the boundary; absent at the head of a storyline.
  [[nodiscard]] const std::optional<ElementHandle>& left() const noexcept { return left_; }
  // The member after the boundary; absent at the tail of a storyline.
  [[nodiscard]] const std::optional<ElementHandle>& right() const noexcept { return right_; }
  [[nodiscard]] std::int64_t duration() const noexcept { return duration_; }
  // Start of the effect relative to the boundary.
  [[nodiscard]] std::int64_t startOffset() const noexcept { return startOffset_; }
  [[nodiscard]] TransitionTiming timing() const noexcept { return timing_; }
  [[nodiscard]] const PayloadOrPhase& payloadOrPhase() const noexcept { return payloadOrPhase_; }

  // The phase record, or null for a plain description.
  [[nodiscard]] const TransitionEffectPhaseRecord* phase() const noexcept;
  // The bare payload or the phase record's; null when there is none.
  [[nodiscard]] const PayloadRef* effectivePayload() const noexcept;
  [[nodiscard]] std::int64_t effectiveEffectDuration() const noexcept;
  // The phase record's reduction, else duration for overlap timing and 0 for media handles.
  [[nodiscard]] std::int64_t effectiveOverlapReduction() const noexcept;
  // What the rope keeps for the member after the boundary: the reduction, or -1 when it is 0
  // (the rope's 0 means "no transition").
  [[nodiscard]] std::int64_t transitionAdjustment() const noexcept;
  [[nodiscard]] TransitionPhaseMap phaseMap() const noexcept;
  [[nodiscard]] TransitionEffectWindowMap effectWindows() const noexcept;

  // ((anchor slot * 2 + tail bit) << 16) | anchor generation; the anchor is right when present,
  // else left (tail bit 1). Shifted right by 16 it is the boundary slot.
  [[nodiscard]] std::int64_t boundaryKey() const noexcept;
  // Ticks relative to the boundary: the first window's offset, else startOffset.
  [[nodiscard]] std::int64_t minimumEffectOffset() const noexcept;
  // The last window's end, else startOffset + duration; tickOverflow on overflow.
  [[nodiscard]] std::int64_t maximumEffectEnd() const;

 private:
  TransitionId id_;
  std::optional<ElementHandle> left_;
  std::optional<ElementHandle> right_;
  std::int64_t duration_;
  std::int64_t startOffset_;
  TransitionTiming timing_;
  PayloadOrPhase payloadOrPhase_;
};

// Exchange-form effect descriptions to records; every failure is raised before anything is kept.

namespace detail {
// (effect duration in ticks, phase map or null). A single identity segment gives a null map.
[[nodiscard]] std::pair<std::int64_t, TransitionPhaseMap> transitionPhaseFromDto(
    std::int64_t transitionDuration, const std::optional<RationalTime>& effectDuration,
    std::span<const TransitionPhaseSegmentDto> segments);

// Null for no windows.
[[nodiscard]] TransitionEffectWindowMap transitionWindowsFromDto(std::int64_t transitionDuration,
                                                                 std::int64_t startOffset,
                                                                 std::span<const TransitionEffectWindowDto> windows);

// Absent when the reduction equals the timing's default.
[[nodiscard]] std::optional<std::int64_t> transitionOverlapReductionFromDto(TransitionTiming timing,
                                                                            std::int64_t transitionDuration,
                                                                            const RationalTime& overlapReduction);
}  // namespace detail

}  // namespace velmor::timeline
