#pragma once
// Structural equality of exchange-form values, as matchesDto compares a kernel with a stored form.
//
// Differs from the records' own meaning of equality in three places: identifiers compare by text
// only (an ElementId equals a StorylineId with the same text); floating-point values compare by
// bit pattern first, then by value, with +0 and -0 unequal and NaN equal only to the same bits; and
// a transition's optional part compares through its readers, so a bare payload equals a phase
// block that holds only defaults. Lists and the interpolation set compare in order.

#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline::detail {

[[nodiscard]] bool dtoEquals(double a, double b) noexcept;
[[nodiscard]] bool dtoEquals(const RationalTime& a, const RationalTime& b) noexcept;
[[nodiscard]] bool dtoEquals(const TimeRange& a, const TimeRange& b) noexcept;
[[nodiscard]] bool dtoEquals(const TimelineFormat& a, const TimelineFormat& b) noexcept;
[[nodiscard]] bool dtoEquals(const TimelineIdentifier& a, const TimelineIdentifier& b) noexcept;
[[nodiscard]] bool dtoEquals(const PayloadRef& a, const PayloadRef& b) noexcept;
[[nodiscard]] bool dtoEquals(const ParameterBezier& a, const ParameterBezier& b) noexcept;
[[nodiscard]] bool dtoEquals(const TimelineParameterDefinition& a, const TimelineParameterDefinition& b) noexcept;
[[nodiscard]] bool dtoEquals(const ParameterKeyframeDto& a, const ParameterKeyframeDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const ParameterCurveDto& a, const ParameterCurveDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const RetimeSegmentDto& a, const RetimeSegmentDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const AudioGainEnvelopeDto& a, const AudioGainEnvelopeDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const StorylineDto& a, const StorylineDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const ElementDto& a, const ElementDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const ConnectionDto& a, const ConnectionDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const TransitionPhaseSegmentDto& a, const TransitionPhaseSegmentDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const TransitionEffectWindowDto& a, const TransitionEffectWindowDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const TransitionDto& a, const TransitionDto& b) noexcept;
[[nodiscard]] bool dtoEquals(const TimelineDto& a, const TimelineDto& b) noexcept;

}  // namespace velmor::timeline::detail
