/*
 * Compares exchange-form objects field by field and tests whether a kernel's current version would
 * export to a given DTO. The overloads build on each other, from numbers and identifiers up to the
 * whole timeline, with two helpers for lists and optional values. Equality concerns the stored
 * form, so list order and the way a value is written both count. The kernel check compares each
 * object as the export walker produces it, instead of assembling a complete second timeline.
 */
#include <velmor_timeline/engine/kernel_dto_equality.hpp>

#include <bit>
#include <cmath>

#include "kernel_internal.hpp"

namespace velmor::timeline::detail {

namespace {

// Order matters: the same items in another sequence are unequal. Comparing sizes first keeps b[i]
// in range.
template <class T>
bool listEquals(const std::vector<T>& a, const std::vector<T>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!dtoEquals(a[i], b[i])) return false;
  }
  return true;
}

// Two absent values are equal, while an absent and a present one differ whatever the present one
// holds.
template <class T>
bool optionalEquals(const std::optional<T>& a, const std::optional<T>& b) noexcept {
  if (!a || !b) return a.has_value() == b.has_value();
  return dtoEquals(*a, *b);
}

}  // namespace

// The bit pattern decides, unlike the == operator: a NaN equals a NaN with identical bits, and
// +0.0 differs from -0.0.
bool dtoEquals(double a, double b) noexcept {
  if (std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b)) return true;
  if (std::isnan(a) || std::isnan(b) || a != b) return false;
  // Equal values with different bits: only +0 and -0, which differ.
  return false;
}

// Compares the stored parts and not the quotient, so 1/2 and 2/4 would differ if both forms were
// stored.
bool dtoEquals(const RationalTime& a, const RationalTime& b) noexcept {
  return a.numerator() == b.numerator() && a.denominator() == b.denominator();
}

bool dtoEquals(const TimeRange& a, const TimeRange& b) noexcept {
  return dtoEquals(a.start(), b.start()) && dtoEquals(a.duration(), b.duration());
}

bool dtoEquals(const TimelineFormat& a, const TimelineFormat& b) noexcept {
  return dtoEquals(a.frameDuration(), b.frameDuration()) && dtoEquals(a.startTime(), b.startTime()) &&
         a.timecodeFormat() == b.timecodeFormat();
}

bool dtoEquals(const TimelineIdentifier& a, const TimelineIdentifier& b) noexcept { return a.value() == b.value(); }

bool dtoEquals(const PayloadRef& a, const PayloadRef& b) noexcept { return a.value() == b.value(); }

bool dtoEquals(const ParameterBezier& a, const ParameterBezier& b) noexcept {
  return dtoEquals(a.x1(), b.x1()) && dtoEquals(a.y1(), b.y1()) && dtoEquals(a.x2(), b.x2()) &&
         dtoEquals(a.y2(), b.y2());
}

// The numeric limits go through dtoEquals and thus follow its stricter rules, while the remaining
// fields use their own == operator.
bool dtoEquals(const TimelineParameterDefinition& a, const TimelineParameterDefinition& b) noexcept {
  return a.id() == b.id() && dtoEquals(a.defaultValue(), b.defaultValue()) && dtoEquals(a.minimum(), b.minimum()) &&
         dtoEquals(a.maximum(), b.maximum()) && a.unit() == b.unit() && a.semantic() == b.semantic() &&
         a.interpolations() == b.interpolations();
}

// A bezier present on one side only makes the keyframes differ, even if the interpolation is the
// same.
bool dtoEquals(const ParameterKeyframeDto& a, const ParameterKeyframeDto& b) noexcept {
  return dtoEquals(a.sourceTime(), b.sourceTime()) && dtoEquals(a.value(), b.value()) &&
         a.interpolation() == b.interpolation() && optionalEquals(a.bezier(), b.bezier());
}

// The definition is part of the comparison, so identical keyframes under different limits or units
// are not equal.
bool dtoEquals(const ParameterCurveDto& a, const ParameterCurveDto& b) noexcept {
  return dtoEquals(a.definition(), b.definition()) && listEquals(a.keyframes(), b.keyframes());
}

// Segments are not normalized: a segment of 10 split into two of 5 describes the same mapping but
// makes the lists unequal.
bool dtoEquals(const RetimeSegmentDto& a, const RetimeSegmentDto& b) noexcept {
  return dtoEquals(a.projectDuration(), b.projectDuration()) && dtoEquals(a.sourceStart(), b.sourceStart()) &&
         dtoEquals(a.sourceDelta(), b.sourceDelta());
}

// The order of checks matters here, because the input counts must be known to agree before the
// pairs are pushed.
bool dtoEquals(const AudioGainEnvelopeDto& a, const AudioGainEnvelopeDto& b) noexcept {
  // Nested envelopes are compared with an explicit stack: stored nesting has no fixed depth.
  std::vector<std::pair<const AudioGainEnvelopeDto*, const AudioGainEnvelopeDto*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (!listEquals(x->curves(), y->curves()) || x->inputs().size() != y->inputs().size()) return false;
    if (!listEquals(x->retimeSegments(), y->retimeSegments()) || !dtoEquals(x->offset(), y->offset()) ||
        !dtoEquals(x->rate(), y->rate())) {
      return false;
    }
    // Both lists have the same length at this point, so one index serves both. Pushing from the
    // back makes input 0 the next pair popped; the order affects only how soon a mismatch is
    // found.
    for (std::size_t i = x->inputs().size(); i-- > 0;) pending.emplace_back(&x->inputs()[i], &y->inputs()[i]);
  }
  return true;
}

// Elements are compared by identifier and position only; their contents are covered by the
// timeline's element list.
bool dtoEquals(const StorylineDto& a, const StorylineDto& b) noexcept {
  return dtoEquals(a.id(), b.id()) && listEquals(a.elementIds(), b.elementIds()) && a.timeDomain() == b.timeDomain() &&
         a.name() == b.name();
}

// Container storyline and selected child are compared as identifiers, so this never descends into
// other elements. An inherited gain envelope is compared in full, including its nested inputs.
bool dtoEquals(const ElementDto& a, const ElementDto& b) noexcept {
  return dtoEquals(a.id(), b.id()) && a.structure() == b.structure() && dtoEquals(a.sourceRange(), b.sourceRange()) &&
         dtoEquals(a.duration(), b.duration()) && listEquals(a.retimeSegments(), b.retimeSegments()) &&
         listEquals(a.parameters(), b.parameters()) && optionalEquals(a.inheritedAudioGain(), b.inheritedAudioGain()) &&
         optionalEquals(a.payloadRef(), b.payloadRef()) && optionalEquals(a.mediaRange(), b.mediaRange()) &&
         a.sourceExtendable() == b.sourceExtendable() &&
         optionalEquals(a.containerStorylineId(), b.containerStorylineId()) &&
         a.containerViewMode() == b.containerViewMode() && optionalEquals(a.selectedChildId(), b.selectedChildId()) &&
         dtoEquals(a.parallelOffset(), b.parallelOffset()) && a.enabled() == b.enabled() && a.name() == b.name();
}

// Both ends are compared by identifier, and the side counts as well: moving a connection from
// above to below makes it different.
bool dtoEquals(const ConnectionDto& a, const ConnectionDto& b) noexcept {
  return dtoEquals(a.id(), b.id()) && dtoEquals(a.anchorId(), b.anchorId()) && dtoEquals(a.targetId(), b.targetId()) &&
         dtoEquals(a.anchorTime(), b.anchorTime()) && dtoEquals(a.targetTime(), b.targetTime()) && a.side() == b.side();
}

bool dtoEquals(const TransitionPhaseSegmentDto& a, const TransitionPhaseSegmentDto& b) noexcept {
  return dtoEquals(a.projectDuration(), b.projectDuration()) && dtoEquals(a.phaseStart(), b.phaseStart()) &&
         dtoEquals(a.phaseDelta(), b.phaseDelta());
}

bool dtoEquals(const TransitionEffectWindowDto& a, const TransitionEffectWindowDto& b) noexcept {
  return dtoEquals(a.boundaryOffset(), b.boundaryOffset()) && dtoEquals(a.projectDuration(), b.projectDuration());
}

// An absent effect duration differs from one that repeats the transition's duration. The exporter
// leaves out the repeated value, so a DTO that spells it out does not match.
bool dtoEquals(const TransitionDto& a, const TransitionDto& b) noexcept {
  return dtoEquals(a.id(), b.id()) && dtoEquals(a.storylineId(), b.storylineId()) &&
         optionalEquals(a.leftId(), b.leftId()) && optionalEquals(a.rightId(), b.rightId()) &&
         dtoEquals(a.duration(), b.duration()) && dtoEquals(a.startOffset(), b.startOffset()) &&
         optionalEquals(a.effectDuration(), b.effectDuration()) && listEquals(a.phaseSegments(), b.phaseSegments()) &&
         listEquals(a.effectWindows(), b.effectWindows()) && dtoEquals(a.overlapReduction(), b.overlapReduction()) &&
         optionalEquals(a.payloadRef(), b.payloadRef()) && a.timing() == b.timing();
}

// Every list is compared in sequence, so two timelines holding the same elements in a different
// order are unequal.
bool dtoEquals(const TimelineDto& a, const TimelineDto& b) noexcept {
  return dtoEquals(a.id(), b.id()) && dtoEquals(a.format(), b.format()) &&
         dtoEquals(a.primaryStorylineId(), b.primaryStorylineId()) && listEquals(a.storylines(), b.storylines()) &&
         listEquals(a.elements(), b.elements()) && listEquals(a.connections(), b.connections()) &&
         listEquals(a.transitions(), b.transitions()) && a.name() == b.name();
}

}  // namespace velmor::timeline::detail

namespace velmor::timeline {

// Streams the current version through visitDto and stops at the first difference. An inconsistent
// version can still make the walker throw, so a mismatch is not the only way this ends without
// true.
bool TimelineKernel::matchesDto(const TimelineDto& dto) const {
  const TimelineVersion& version = *current();
  if (dto.id() != id_ || dto.name() != name_ || !detail::dtoEquals(dto.format(), format_)) return false;
  const StorylineRecord* primary = version.roots().storylines.find(version.roots().primaryStoryline.slot());
  // A missing primary storyline yields false here, whereas exportDto throws.
  if (!primary || dto.primaryStorylineId() != primary->id()) return false;
  bool match = true;
  // Each counter is the position reached in its DTO list. The walker mixes the four kinds, so each
  // needs its own.
  std::size_t storylines = 0;
  std::size_t elements = 0;
  std::size_t connections = 0;
  std::size_t transitions = 0;
  const auto compareNext = [&match](const auto& list, std::size_t& position, const auto& produced) {
    const std::size_t at = position++;
    // The bounds check comes before the access because the version may hold more items than the
    // DTO. Once match is false it stays false.
    if (match && (at >= list.size() || !detail::dtoEquals(produced, list[at]))) match = false;
  };
  detail::visitDto(version,
                   {
                       .onStoryline = [&](StorylineDto&& s) { compareNext(dto.storylines(), storylines, s); },
                       .onElement = [&](ElementDto&& e) { compareNext(dto.elements(), elements, e); },
                       .onConnection = [&](ConnectionDto&& c) { compareNext(dto.connections(), connections, c); },
                       .onTransition = [&](TransitionDto&& t) { compareNext(dto.transitions(), transitions, t); },
                       .shouldStop = [&match] { return !match; },
                   });
  // Catches a DTO with surplus items: if the version yields 3 elements and the DTO lists 4, the
  // first 3 match and only this count reveals the fourth.
  return match && storylines == dto.storylines().size() && elements == dto.elements().size() &&
         connections == dto.connections().size() && transitions == dto.transitions().size();
}

}  // namespace velmor::timeline
