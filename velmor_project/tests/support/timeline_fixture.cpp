/*
 * Builds one sequence from fixed values, starting with the curves and gain envelopes and ending
 * with the TimelineDto that joins the four lists. Entities refer to one another by id text, so an
 * id changed in one list has to change in the others. The order within the lists matters too,
 * since the codec tests pick entries by index.
 */
#include "timeline_fixture.hpp"

#include <string>

namespace velmor::project::testing {

using namespace velmor::timeline;

namespace {

RationalTime t(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

ParameterCurveDto opacityCurve() {
  // Each of the three keys uses a different interpolation, and only the bezier key carries control
  // values, so the bezier field is covered both filled and empty.
  return ParameterCurveDto(
      TimelineParameterDefinition(
          "canvas.opacity", 1.0, 0.0, 1.0, "", ParameterSemantic::scalar,
          std::vector{ParameterInterpolation::linear, ParameterInterpolation::bezier, ParameterInterpolation::hold}),
      {ParameterKeyframeDto(t(0), 0.25, ParameterInterpolation::bezier, ParameterBezier(0.42, 0.0, 0.58, 1.0)),
       ParameterKeyframeDto(t(1, 2), 0.1, ParameterInterpolation::hold),
       ParameterKeyframeDto(t(2), 1.0, ParameterInterpolation::linear)});
}

AudioGainEnvelopeDto gainEnvelope() {
  const ParameterCurveDto gain(
      TimelineParameterDefinition("velmor.audio.gainDb", 0.0, -96.0, 12.0, "dB", ParameterSemantic::audioGainDb),
      {ParameterKeyframeDto(t(1, 3), -6.5, ParameterInterpolation::easeInOut)});
  // The innermost envelope is used twice, inside the middle one and beside it in the outer one, so
  // the same value is written at two depths. The middle one has no curve and is the only one with
  // a retime segment.
  AudioGainEnvelopeDto innermost({gain}, {}, {}, t(0), t(1));
  AudioGainEnvelopeDto middle({}, {innermost}, {RetimeSegmentDto(t(1), t(0), t(2))}, t(-1, 4), t(1));
  return AudioGainEnvelopeDto({gain}, {middle, innermost}, {}, t(1, 24), t(3, 2));
}

}  // namespace

TimelineDto fixtureSequence() {
  const TimeRange range(t(10), t(4));
  // The two retime segments of clip-a take the source spans 10 to 12 and 12 to 14, which fill its
  // range of 4 from 10, and their lengths of 1 add up to its duration of 2. Its name holds quotes
  // and a line feed so that text escaping is covered.
  std::vector<ElementDto> elements{
      ElementDto(ElementId("clip-a"), ElementStructure::content, range, t(2),
                 {.retimeSegments = {RetimeSegmentDto(t(1), t(10), t(2)), RetimeSegmentDto(t(1), t(12), t(2))},
                  .parameters = {opacityCurve()},
                  .inheritedAudioGain = gainEnvelope(),
                  .payloadRef = PayloadRef("payload-a"),
                  .mediaRange = TimeRange(t(0), t(60)),
                  .name = "Interview \"take\" 1\n"}),
      ElementDto(ElementId("gap"), ElementStructure::gap, TimeRange(t(0), t(1)), t(1)),
      ElementDto(ElementId("box"), ElementStructure::container, TimeRange(t(1, 2), t(3)), t(3),
                 {.containerStorylineId = StorylineId("inner"),
                  .containerViewMode = ContainerViewMode::fixedRange,
                  .selectedChildId = ElementId("inner-clip"),
                  .enabled = false,
                  .name = "Box"}),
      ElementDto(ElementId("inner-clip"), ElementStructure::content, TimeRange(t(0), t(3)), t(3),
                 {.payloadRef = PayloadRef("payload-b"), .parallelOffset = t(1, 2)}),
      ElementDto(ElementId("title"), ElementStructure::content, TimeRange(t(0), t(1)), t(1),
                 {.payloadRef = PayloadRef("payload-title"), .sourceExtendable = true}),
  };
  // The title element is in neither storyline because the connection below attaches it to clip-a.
  // The inner storyline is reached through the box's containerStorylineId.
  std::vector<StorylineDto> storylines{
      StorylineDto(StorylineId("primary"), {ElementId("clip-a"), ElementId("gap"), ElementId("box")},
                   TimeDomain::serial),
      StorylineDto(StorylineId("inner"), {ElementId("inner-clip")}, TimeDomain::parallel, "Inner"),
  };
  std::vector<ConnectionDto> connections{ConnectionDto(ConnectionId("link"), ElementId("clip-a"), ElementId("title"),
                                                       t(1, 2), t(0), ConnectionSide::below)};
  // The dissolve fills the phase fields, its two segments of 1/4 adding up to the transition's
  // 1/2. The wipe has no right element, as box ends the primary storyline, and leaves the phase
  // fields to their defaults.
  std::vector<TransitionDto> transitions{
      TransitionDto(TransitionId("dissolve"), StorylineId("primary"), ElementId("clip-a"), ElementId("gap"), t(1, 2),
                    t(-1, 4), TransitionTiming::overlap,
                    {.effectDuration = t(3, 4),
                     .phaseSegments = {TransitionPhaseSegmentDto(t(1, 4), t(0), t(1, 8)),
                                       TransitionPhaseSegmentDto(t(1, 4), t(1, 8), t(3, 8))},
                     .effectWindows = {TransitionEffectWindowDto(t(-1, 4), t(1, 2))},
                     .overlapReduction = t(1, 4),
                     .payloadRef = PayloadRef("payload-dissolve")}),
      TransitionDto(TransitionId("wipe"), StorylineId("primary"), ElementId("box"), std::nullopt, t(1, 3), t(-1, 3),
                    TransitionTiming::mediaHandles, {.payloadRef = PayloadRef("payload-wipe")}),
  };
  return TimelineDto(SequenceId("sequence-1"),
                     TimelineFormat(t(1001, 30000), t(3600), TimelineTimecodeFormat::dropFrame), StorylineId("primary"),
                     std::move(storylines), std::move(elements), std::move(connections), std::move(transitions),
                     "Main");
}

}  // namespace velmor::project::testing
