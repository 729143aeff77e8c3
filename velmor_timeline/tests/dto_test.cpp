/*
 * Checks the model's plain data types through their constructors and accessors alone, with no
 * kernel involved. The cases settle what a DTO owns, what it reports for options left out, and
 * where an option given as zero or as an empty list differs from one not given. The last test
 * nests audio gain envelopes half a million deep to show that destroying them does not use the
 * stack level by level.
 */
#include <velmor_timeline/model/dto.hpp>

#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/model/time.hpp>

namespace velmor::timeline {
namespace {

RationalTime q(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

// Passes the required arguments only, so a clip made here also serves to read the defaults of the
// optional ones.
ElementDto clip(const char* id) {
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(q(0), q(1)), q(1));
}

TEST(TimelineDto, OwnsCopiesOfItsListsAndDefaultsTheOptionalOnes) {
  std::vector<ElementDto> elements{clip("a")};
  std::vector<ElementId> members{ElementId("a")};
  const TimelineDto dto(SequenceId("s"), TimelineFormat::fps24(), StorylineId("p"),
                        {StorylineDto(StorylineId("p"), members, TimeDomain::serial)}, elements);
  // Both source lists change after construction, one growing to two entries and the other emptied,
  // yet the DTO must go on reporting one element and one member.
  elements.push_back(clip("b"));
  members.clear();
  EXPECT_EQ(dto.elements().size(), 1u);
  EXPECT_EQ(dto.storylines().front().elementIds().size(), 1u);
  EXPECT_TRUE(dto.connections().empty());
  EXPECT_TRUE(dto.transitions().empty());
  EXPECT_FALSE(dto.name().has_value());

  const ElementDto& a = dto.elements().front();
  // Omitted options come back in two ways: some read as a definite default value, while the
  // payload, media range, inherited gain and container storyline read as empty optionals.
  EXPECT_TRUE(a.enabled());
  EXPECT_FALSE(a.sourceExtendable());
  EXPECT_EQ(a.containerViewMode(), ContainerViewMode::followDefinition);
  EXPECT_EQ(a.parallelOffset(), RationalTime::zero());
  EXPECT_FALSE(a.payloadRef() || a.mediaRange() || a.inheritedAudioGain() || a.containerStorylineId());

  // Designated initializers must follow the order in which the options struct declares its fields,
  // so reordering that struct breaks calls like this one.
  const ElementDto named(ElementId("c"), ElementStructure::container, TimeRange(q(0), q(2)), q(2),
                         {.containerStorylineId = StorylineId("inner"), .parallelOffset = q(1, 24), .enabled = false});
  EXPECT_EQ(named.containerStorylineId(), StorylineId("inner"));
  EXPECT_EQ(named.parallelOffset(), q(1, 24));
  EXPECT_FALSE(named.enabled());
}

TEST(TransitionDto, PayloadOnlyTransitionReadsTheTimingDefaults) {
  // The 1/2 passed here is the value that an overlap transition reports as its reduction when none
  // is given.
  const auto make = [](TransitionTiming timing, TransitionDtoOptions options) {
    return TransitionDto(TransitionId("t"), StorylineId("p"), ElementId("a"), ElementId("b"), q(1, 2), q(-1, 4), timing,
                         std::move(options));
  };
  const TransitionDto overlap = make(TransitionTiming::overlap, {.payloadRef = PayloadRef("fx")});
  // A payload reference alone does not count as phase data. The reduction then depends on the
  // timing: 1/2 for overlap and 0 for media handles.
  EXPECT_FALSE(overlap.hasPhaseData());
  EXPECT_FALSE(overlap.effectDuration().has_value());
  EXPECT_TRUE(overlap.phaseSegments().empty());
  EXPECT_TRUE(overlap.effectWindows().empty());
  EXPECT_EQ(overlap.overlapReduction(), q(1, 2));
  EXPECT_EQ(overlap.payloadRef(), PayloadRef("fx"));
  EXPECT_EQ(make(TransitionTiming::mediaHandles, {.payloadRef = PayloadRef("fx")}).overlapReduction(), q(0));

  // A given reduction of zero is kept, not replaced by the default.
  const TransitionDto zero = make(TransitionTiming::overlap, {.overlapReduction = q(0)});
  // Phase data is judged by whether an option was given, not by its value, so an explicit zero
  // counts and must not turn into the default 1/2.
  EXPECT_TRUE(zero.hasPhaseData());
  EXPECT_EQ(zero.overlapReduction(), q(0));

  const TransitionDto phased =
      make(TransitionTiming::mediaHandles, {.effectDuration = q(1, 3),
                                            .phaseSegments = {TransitionPhaseSegmentDto(q(1, 2), q(0), q(1))},
                                            .payloadRef = PayloadRef("fx")});
  EXPECT_EQ(phased.effectDuration(), q(1, 3));
  EXPECT_EQ(phased.phaseSegments().size(), 1u);
  EXPECT_EQ(phased.overlapReduction(), q(0));
  EXPECT_EQ(phased.payloadRef(), PayloadRef("fx"));
}

TEST(TimelineParameterDefinition, InterpolationsAreASetInTheGivenOrder) {
  // Leaving the interpolation list out allows all six kinds, with linear first.
  const TimelineParameterDefinition all("opacity", 1, 0, 1);
  EXPECT_EQ(all.interpolations().size(), 6u);
  EXPECT_EQ(all.interpolations().front(), ParameterInterpolation::linear);
  EXPECT_TRUE(all.allows(ParameterInterpolation::bezier));
  EXPECT_EQ(all.semantic(), ParameterSemantic::scalar);
  EXPECT_EQ(all.unit(), "");

  // Hold is given twice and stays at its first position, so three entries become hold, linear.
  const TimelineParameterDefinition some(
      "gain", 0, -96, 12, "dB", ParameterSemantic::audioGainDb,
      std::vector{ParameterInterpolation::hold, ParameterInterpolation::linear, ParameterInterpolation::hold});
  EXPECT_EQ(some.interpolations(), (std::vector{ParameterInterpolation::hold, ParameterInterpolation::linear}));
  EXPECT_FALSE(some.allows(ParameterInterpolation::easeIn));
  // An explicit empty list is not the same as an omitted one: it does not allow even linear.
  EXPECT_FALSE(
      TimelineParameterDefinition("x", 0, 0, 0, "", ParameterSemantic::scalar, std::vector<ParameterInterpolation>{})
          .allows(ParameterInterpolation::linear));
  EXPECT_EQ(toString(ParameterInterpolation::easeInOut), "ParameterInterpolation.easeInOut");
}

// Stored data may nest envelopes arbitrarily deep; dropping one must not recurse per level.
TEST(AudioGainEnvelopeDto, DeepNestingIsDestroyedWithoutRecursion) {
  const auto level = [](std::vector<AudioGainEnvelopeDto> inputs) {
    return AudioGainEnvelopeDto({}, std::move(inputs), {}, q(0), q(1));
  };
  // Deep enough to overflow an 8 MiB stack if each level took a destructor frame.
  constexpr int kDepth = 500000;
  // The optional lets the test choose the moment of destruction, through reset() below, instead of
  // leaving it to the end of the scope.
  std::optional<AudioGainEnvelopeDto> envelope = level({});
  for (int i = 0; i < kDepth; ++i) {
    std::vector<AudioGainEnvelopeDto> inputs;
    // The old envelope moves into the new one's inputs before the variable is assigned again, so
    // no pass copies the chain or tears it down.
    inputs.push_back(std::move(*envelope));
    envelope = level(std::move(inputs));
  }
  const AudioGainEnvelopeDto* probe = &*envelope;
  int depth = 0;
  // Walks down by pointer, without recursion. The innermost envelope has no inputs, so the count
  // is the number of wrappers, and it proves the full depth exists before the release.
  while (!probe->inputs().empty()) {
    probe = &probe->inputs().front();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  envelope.reset();

  // A branching shape, since a single chain would not show whether siblings survive a copy: two
  // inputs, the second with one input of its own.
  const AudioGainEnvelopeDto wide =
      AudioGainEnvelopeDto({}, {level({}), level({level({})})}, {RetimeSegmentDto(q(1), q(0), q(1))}, q(0), q(1));
  const AudioGainEnvelopeDto copy = wide;
  EXPECT_EQ(copy.inputs().size(), 2u);
  EXPECT_EQ(copy.inputs()[1].inputs().size(), 1u);
}

}  // namespace
}  // namespace velmor::timeline
