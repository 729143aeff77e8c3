#pragma once
// The timeline exchange form: the exchange-form records of the timeline written as strict JSON
// objects, one per storyline, element, connection and transition, plus the sequence header.
//
// Writers give every key of the type, in its fixed order, nulls written; a time is an array of
// two base-10 strings (numerator, denominator) as held, that is reduced. Writers check nothing:
// the one failure is a real number that is not finite, when the object is turned into text.
//
// Readers accept exactly the written form: an object with another number of keys fails
// (format "Unexpected timeline fields"), one that lacks a nullable key fails (format "Missing
// nullable timeline field"); a missing required key or a value of the wrong JSON type is a type
// error; a time that is not an array of two entries is a format error "Invalid rational time";
// identifiers, enumeration names, denominators and ranges the records refuse are invalid-argument
// errors. Every failure is a DocumentException; the first one ends the read.
//
// Pure functions: no state, nothing shared.

#include <string_view>
#include <vector>

#include <velmor_project/json.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::project {

[[nodiscard]] Json encodeTimelineFormat(const timeline::TimelineFormat& format);
[[nodiscard]] Json encodeStorylineDto(const timeline::StorylineDto& storyline);
[[nodiscard]] Json encodeElementDto(const timeline::ElementDto& element);
[[nodiscard]] Json encodeConnectionDto(const timeline::ConnectionDto& connection);
[[nodiscard]] Json encodeTransitionDto(const timeline::TransitionDto& transition);
[[nodiscard]] Json encodeTimeRange(const timeline::TimeRange& range);
[[nodiscard]] Json encodeRetimeSegmentDto(const timeline::RetimeSegmentDto& segment);
[[nodiscard]] Json encodeTransitionPhaseSegmentDto(const timeline::TransitionPhaseSegmentDto& segment);
[[nodiscard]] Json encodeTransitionEffectWindowDto(const timeline::TransitionEffectWindowDto& window);
[[nodiscard]] Json encodeAudioGainEnvelopeDto(const timeline::AudioGainEnvelopeDto& envelope);
[[nodiscard]] Json encodeParameterCurveDto(const timeline::ParameterCurveDto& curve);
[[nodiscard]] Json encodeTimelineParameterDefinition(const timeline::TimelineParameterDefinition& definition);
[[nodiscard]] Json encodeParameterKeyframeDto(const timeline::ParameterKeyframeDto& keyframe);
[[nodiscard]] Json encodeParameterBezier(const timeline::ParameterBezier& bezier);

[[nodiscard]] timeline::TimelineDto decodeTimelineDto(const Json& value);
[[nodiscard]] timeline::TimelineFormat decodeTimelineFormat(const Json& value);
[[nodiscard]] timeline::StorylineDto decodeStorylineDto(const Json& value);
[[nodiscard]] timeline::ElementDto decodeElementDto(const Json& value);
[[nodiscard]] timeline::ConnectionDto decodeConnectionDto(const Json& value);
[[nodiscard]] timeline::TransitionDto decodeTransitionDto(const Json& value);
[[nodiscard]] timeline::TimeRange decodeTimeRange(const Json& value);
[[nodiscard]] timeline::RetimeSegmentDto decodeRetimeSegmentDto(const Json& value);
[[nodiscard]] timeline::TransitionPhaseSegmentDto decodeTransitionPhaseSegmentDto(const Json& value);
[[nodiscard]] timeline::TransitionEffectWindowDto decodeTransitionEffectWindowDto(const Json& value);
// Nested inputs may go to any depth; neither reading nor writing recurses per level.
[[nodiscard]] timeline::AudioGainEnvelopeDto decodeAudioGainEnvelopeDto(const Json& value);
[[nodiscard]] timeline::ParameterCurveDto decodeParameterCurveDto(const Json& value);
[[nodiscard]] timeline::TimelineParameterDefinition decodeTimelineParameterDefinition(const Json& value);
[[nodiscard]] timeline::ParameterKeyframeDto decodeParameterKeyframeDto(const Json& value);
[[nodiscard]] timeline::ParameterBezier decodeParameterBezier(const Json& value);

// The four entity lists of one sequence, filled row by row as a sequence is loaded.
struct TimelineBodyLists {
  std::vector<timeline::StorylineDto> storylines;
  std::vector<timeline::ElementDto> elements;
  std::vector<timeline::ConnectionDto> connections;
  std::vector<timeline::TransitionDto> transitions;
};

// Reads one stored body by its row kind ("storylines", "elements", "connections", "transitions")
// and appends it to that list. A kind outside the four is refused by the load before this step;
// here it is an invalid-argument error.
void decodeBody(std::string_view kind, const Json& body, TimelineBodyLists& lists);

}  // namespace velmor::project
