/*
 * Holds a transition's timing and turns its exchange form into checked tick records. A plain
 * transition stores at most a payload; an effect of another length, a phase map, windows or an
 * explicit overlap reduction go into a separate phase record, and the accessors fall back to the
 * transition's own duration and offset where that is absent. The conversion functions turn
 * rational times into ticks, let the create functions check each list by itself, and then check
 * the result against the transition.
 */
#include <velmor_timeline/engine/transition_record.hpp>

#include <algorithm>
#include <string>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

namespace {
[[noreturn]] void throwTransitionModel(TimelineModelErrorCode code, std::string message) {
  throw TimelineModelException(code, std::move(message));
}
[[noreturn]] void throwInvalidTransition(std::string message) {
  throwTransitionModel(TimelineModelErrorCode::invalidTransition, std::move(message));
}
}  // namespace

// ---- Maps ----------------------------------------------------------------------------------

TransitionEffectWindowMap TransitionEffectWindowMapRecord::create(std::vector<TransitionEffectWindowRecord> windows) {
  if (windows.empty()) throw ArgumentFailure("windows", "must not be empty", "[]");
  std::int64_t sum = 0;
  // Stays empty for the first window, whose offset is therefore free, negative values included.
  std::optional<std::int64_t> previousEnd;
  for (const TransitionEffectWindowRecord& window : windows) {
    if (window.projectDuration() < 1) {
      throw ArgumentFailure("projectDuration", "must be positive", std::to_string(window.projectDuration()));
    }
    // This also forces ascending order. Windows may touch or leave gaps: after one at 0 lasting
    // 10, the next may start at 10 or 20, but not at 9.
    if (previousEnd && window.boundaryOffset() < *previousEnd) {
      throw ArgumentFailure("transition effect windows must not overlap");
    }
    // Adds up active time without the gaps: windows at 0 for 10 and at 20 for 5 give 15, not 25.
    sum = checked::add_or_throw(sum, window.projectDuration(), throwRetimeOverflow);
    previousEnd = checked::add_or_throw(window.boundaryOffset(), window.projectDuration(), throwRetimeOverflow);
  }
  return TransitionEffectWindowMap(new TransitionEffectWindowMapRecord(std::move(windows), sum));
}

TransitionPhaseMap TransitionPhaseMapRecord::create(std::vector<TransitionPhaseSegmentRecord> segments) {
  if (segments.empty()) throw ArgumentFailure("segments", "must not be empty", "[]");
  std::int64_t sum = 0;
  // Only project lengths are checked here; whether the phases fit the effect is checked in
  // transitionPhaseFromDto, where the effect duration is known.
  for (const TransitionPhaseSegmentRecord& segment : segments) {
    if (segment.projectDuration() < 1) {
      throw ArgumentFailure("projectDuration", "must be positive", std::to_string(segment.projectDuration()));
    }
    sum = checked::add_or_throw(sum, segment.projectDuration(), throwRetimeOverflow);
  }
  return TransitionPhaseMap(new TransitionPhaseMapRecord(std::move(segments), sum));
}

// ---- Transition record ---------------------------------------------------------------------

TransitionRecord::TransitionRecord(TransitionId id, std::optional<ElementHandle> left,
                                   std::optional<ElementHandle> right, std::int64_t duration, std::int64_t startOffset,
                                   TransitionTiming timing, std::int64_t effectDuration, TransitionPhaseMap phaseMap,
                                   TransitionEffectWindowMap effectWindows,
                                   std::optional<std::int64_t> overlapReduction, std::optional<PayloadRef> payloadRef)
    : id_(std::move(id)), left_(left), right_(right), duration_(duration), startOffset_(startOffset), timing_(timing) {
  // Any value that differs from its default calls for the larger record. The payload then moves
  // into it, because payloadOrPhase_ holds either a payload or a phase record, not both.
  if (effectDuration != duration || phaseMap || effectWindows || overlapReduction) {
    payloadOrPhase_ = Ref<const TransitionEffectPhaseRecord>(new TransitionEffectPhaseRecord(
        effectDuration, std::move(phaseMap), std::move(effectWindows), overlapReduction, std::move(payloadRef)));
  } else if (payloadRef) {
    payloadOrPhase_ = std::move(*payloadRef);
  }
}

// Null means that the defaults apply, and the accessors below rely on that.
const TransitionEffectPhaseRecord* TransitionRecord::phase() const noexcept {
  const auto* phase = std::get_if<Ref<const TransitionEffectPhaseRecord>>(&payloadOrPhase_);
  return phase ? phase->get() : nullptr;
}

// Looks in both places a payload can be stored. The pointer is borrowed and null when there is no
// payload.
const PayloadRef* TransitionRecord::effectivePayload() const noexcept {
  if (const auto* payload = std::get_if<PayloadRef>(&payloadOrPhase_)) return payload;
  const TransitionEffectPhaseRecord* description = phase();
  return description && description->payloadRef() ? &*description->payloadRef() : nullptr;
}

std::int64_t TransitionRecord::effectiveEffectDuration() const noexcept {
  const TransitionEffectPhaseRecord* description = phase();
  return description ? description->effectDuration() : duration_;
}

std::int64_t TransitionRecord::effectiveOverlapReduction() const noexcept {
  const TransitionEffectPhaseRecord* description = phase();
  // A stored reduction wins even when it is zero, so an overlap transition of 12 ticks can still
  // report 0; without a stored value it reports 12.
  if (description && description->overlapReduction()) return *description->overlapReduction();
  return timing_ == TransitionTiming::overlap ? duration_ : 0;
}

std::int64_t TransitionRecord::transitionAdjustment() const noexcept {
  const std::int64_t reduction = effectiveOverlapReduction();
  // No reduction comes back as -1, so the result must not be summed as if it were a length.
  return reduction != 0 ? reduction : -1;
}

TransitionPhaseMap TransitionRecord::phaseMap() const noexcept {
  const TransitionEffectPhaseRecord* description = phase();
  return description ? description->phaseMap() : nullptr;
}

TransitionEffectWindowMap TransitionRecord::effectWindows() const noexcept {
  const TransitionEffectPhaseRecord* description = phase();
  return description ? description->effectWindows() : nullptr;
}

// Packs slot, side and the low 16 bits of the generation into one number. The right element is
// preferred as anchor; the side bit is set when only the left exists. Slot 5 with generation 3
// gives (10 << 16) | 3 = 655363 as right element and (11 << 16) | 3 = 720899 as left.
std::int64_t TransitionRecord::boundaryKey() const noexcept {
  // One side is always present in a stored transition.
  const ElementHandle anchor = right_ ? *right_ : left_.value_or(ElementHandle(0, 0));
  const std::int64_t tail = right_ ? 0 : 1;
  return ((static_cast<std::int64_t>(anchor.slot()) * 2 + tail) << 16) | (anchor.generation() & 0xffff);
}

std::int64_t TransitionRecord::minimumEffectOffset() const noexcept {
  const TransitionEffectPhaseRecord* description = phase();
  // Windows are ascending and never empty, so the first has the lowest offset.
  if (description && description->effectWindows())
    return description->effectWindows()->windows().front().boundaryOffset();
  return startOffset_;
}

std::int64_t TransitionRecord::maximumEffectEnd() const {
  const TransitionEffectPhaseRecord* description = phase();
  if (description && description->effectWindows()) {
    // Ascending windows that do not overlap also end in order, so the last one ends latest.
    const TransitionEffectWindowRecord& last = description->effectWindows()->windows().back();
    return checked::add_or_throw(last.boundaryOffset(), last.projectDuration(), throwRetimeOverflow);
  }
  // Without windows the end follows the transition's duration, not the effect duration.
  return checked::add_or_throw(startOffset_, duration_, throwTickOverflow);
}

// ---- Exchange form -------------------------------------------------------------------------

std::pair<std::int64_t, TransitionPhaseMap> detail::transitionPhaseFromDto(
    std::int64_t transitionDuration, const std::optional<RationalTime>& effectDuration,
    std::span<const TransitionPhaseSegmentDto> segments) {
  const std::int64_t effect =
      effectDuration ? detail::positiveTicks(*effectDuration, "transition effectDuration") : transitionDuration;
  if (segments.empty()) {
    // Without segments the phase advances one tick per project tick from zero, so a 30 tick
    // transition would run past the end of a 20 tick effect. A longer effect is accepted and only
    // partly played.
    if (effect < transitionDuration) throwInvalidTransition("implicit transition phase exceeds effect duration");
    return {effect, nullptr};
  }
  std::vector<TransitionPhaseSegmentRecord> records;
  records.reserve(segments.size());
  for (const TransitionPhaseSegmentDto& segment : segments) {
    const std::int64_t projectDuration = TimelineClock::toTicks(segment.projectDuration());
    // Checked ahead of create so that a bad length is reported as invalidDuration; a failure from
    // create becomes invalidTransition.
    if (projectDuration <= 0) {
      throwTransitionModel(TimelineModelErrorCode::invalidDuration,
                           "transition phase projectDuration must be positive");
    }
    records.emplace_back(projectDuration, detail::exactTicks(segment.phaseStart()),
                         detail::exactTicks(segment.phaseDelta()));
  }
  TransitionPhaseMap map;
  try {
    map = TransitionPhaseMapRecord::create(std::move(records));
  } catch (const ArgumentFailure& failure) {
    throwInvalidTransition(std::string("invalid transition phase map: ") + failure.what());
  }
  if (map->projectDuration() != transitionDuration) {
    throwInvalidTransition("transition phase project duration must equal transition duration");
  }
  for (const TransitionPhaseSegmentRecord& segment : map->segments()) {
    // The delta may be negative for a phase that runs backwards, hence the ordering of both ends
    // before the range check.
    const std::int64_t end = checked::add_or_throw(segment.phaseStart(), segment.phaseDelta(), throwTickOverflow);
    const std::int64_t low = std::min(segment.phaseStart(), end);
    const std::int64_t high = std::max(segment.phaseStart(), end);
    // Movement may touch the effect's end, but a hold may not rest there. For an effect of 30,
    // start 0 with delta 30 and start 30 with delta -30 pass, while start 30 with delta 0 is
    // refused.
    const bool holdsAtEnd = segment.phaseDelta() == 0 && segment.phaseStart() == effect;
    if (low < 0 || high > effect || holdsAtEnd)
      throwInvalidTransition("transition phase segment leaves the effect range");
  }
  // A single segment that runs one to one from zero says the same as having no map, so null is
  // returned and both spellings give equal results. Reading the front is valid because create
  // refuses an empty list.
  const auto& only = map->segments().front();
  if (map->segments().size() == 1 && only.projectDuration() == transitionDuration &&
      only.phaseDelta() == transitionDuration && only.phaseStart() == 0) {
    return {effect, nullptr};
  }
  return {effect, std::move(map)};
}

TransitionEffectWindowMap detail::transitionWindowsFromDto(std::int64_t transitionDuration, std::int64_t startOffset,
                                                           std::span<const TransitionEffectWindowDto> windows) {
  // Null lets the effect range fall back to startOffset and the transition's duration.
  if (windows.empty()) return nullptr;
  std::vector<TransitionEffectWindowRecord> records;
  records.reserve(windows.size());
  for (const TransitionEffectWindowDto& window : windows) {
    // Unlike the length, the offset may be zero or negative, as it is relative to the boundary.
    const std::int64_t boundaryOffset = detail::exactTicks(window.boundaryOffset());
    const std::int64_t projectDuration = TimelineClock::toTicks(window.projectDuration());
    if (projectDuration <= 0) {
      throwTransitionModel(TimelineModelErrorCode::invalidDuration,
                           "transition effect-window projectDuration must be positive");
    }
    records.emplace_back(boundaryOffset, projectDuration);
  }
  TransitionEffectWindowMap map;
  try {
    map = TransitionEffectWindowMapRecord::create(std::move(records));
  } catch (const ArgumentFailure& failure) {
    throwInvalidTransition(std::string("invalid transition effect windows: ") + failure.what());
  }
  // Gaps do not count towards the duration: windows at 0 for 10 and at 20 for 5 suit a transition
  // of 15 ticks whose startOffset is 0.
  if (map->activeDuration() != transitionDuration || map->windows().front().boundaryOffset() != startOffset) {
    throwInvalidTransition("transition windows must cover duration and start at startOffset");
  }
  return map;
}

std::optional<std::int64_t> detail::transitionOverlapReductionFromDto(TransitionTiming timing,
                                                                      std::int64_t transitionDuration,
                                                                      const RationalTime& overlapReduction) {
  const std::int64_t reduction = detail::exactTicks(overlapReduction);
  // A transition on media handles accepts only zero; other timings take any reduction that is not
  // negative.
  if (reduction < 0 || (reduction != 0 && timing == TransitionTiming::mediaHandles)) {
    throwInvalidTransition("transition overlap reduction is invalid for its timing mode");
  }
  // This must match the fallback in effectiveOverlapReduction, since nullopt is read back through
  // it. For an overlap of 12 ticks, 12 becomes nullopt and 0 is kept as an explicit value.
  const std::int64_t fallback = timing == TransitionTiming::overlap ? transitionDuration : 0;
  if (reduction == fallback) return std::nullopt;
  return reduction;
}

}  // namespace velmor::timeline
