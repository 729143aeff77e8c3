/*
 * Checks audio gain envelope records: import from a DTO with validation, export, and the edits
 * shifted, stretched and remapped, which return new records that share curves and inputs with
 * their source. A linear time change is folded into the record's offset and rate, while a retime
 * map of several segments wraps the record as the sole input of a new one. Repeated remaps
 * therefore build long chains, and the last tests make them deep enough that release, import,
 * export, copying and comparison cannot spend a stack frame per level.
 */
#include <velmor_timeline/engine/audio_gain.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_view.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_dto_equality.hpp>
#include <velmor_timeline/engine/retime_map.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

// A record's offset must be a whole number of these ticks: 1/24 s is 58,800,000 of them, so it is
// accepted.
constexpr std::int64_t kTicksPerSecond = 1'411'200'000;
const RationalTime kZero = RationalTime::zero();
const RationalTime kOne = RationalTime::seconds(1);

// The single keyframe lies inside the -96 to 12 range, so the semantic is the one thing a caller
// can make unacceptable to an envelope.
ParameterCurveDto gainCurve(std::string id, ParameterSemantic semantic = ParameterSemantic::audioGainDb) {
  return ParameterCurveDto(TimelineParameterDefinition(std::move(id), 0, -96, 12, "dB", semantic),
                           {ParameterKeyframeDto(RationalTime(1, 2), -6, ParameterInterpolation::linear)});
}

// The defaults describe an envelope that changes nothing, with offset zero and rate one, so each
// test spells out just the part it varies.
AudioGainEnvelopeDto envelopeDto(std::vector<ParameterCurveDto> curves = {},
                                 std::vector<AudioGainEnvelopeDto> inputs = {},
                                 std::vector<RetimeSegmentDto> segments = {}, RationalTime offset = kZero,
                                 RationalTime rate = kOne) {
  return AudioGainEnvelopeDto(std::move(curves), std::move(inputs), std::move(segments), offset, rate);
}

// Builds from the inside out: the curve sits in the innermost envelope and each pass wraps the
// result as a sole input. The depth counts the innermost level, so nested(3) is the curve envelope
// inside two wrappers. Moving the DTO avoids copying the growing chain on each pass.
AudioGainEnvelopeDto nested(int depth) {
  AudioGainEnvelopeDto dto = envelopeDto({gainCurve("g")});
  for (int i = 1; i < depth; ++i) {
    std::vector<AudioGainEnvelopeDto> inputs;
    inputs.push_back(std::move(dto));
    dto = envelopeDto({}, std::move(inputs));
  }
  return dto;
}

TEST(AudioGainEnvelope, PlainRecordRoundTrips) {
  const AudioGainEnvelope e = AudioGainEnvelopeRecord::fromDto(envelopeDto({}, {}, {}, kZero, RationalTime(3, 2)));
  // Absent curves and an absent mapping are null in the record, yet they export as empty lists, so
  // a caller of the record has to test before dereferencing.
  EXPECT_FALSE(e->curves());
  EXPECT_FALSE(e->mapping());
  EXPECT_TRUE(e->inputs().empty());
  const AudioGainEnvelopeDto dto = e->toDto();
  EXPECT_TRUE(dto.curves().empty());
  EXPECT_TRUE(dto.inputs().empty());
  EXPECT_TRUE(dto.retimeSegments().empty());
  EXPECT_EQ(dto.offset(), kZero);
  EXPECT_EQ(dto.rate(), RationalTime(3, 2));
}

TEST(AudioGainEnvelope, NestedRecordExportsInputsInOrderAndCurvesById) {
  // The two segments meet at source second 2: the first starts at 0 and advances by 2, the second
  // starts at 2 and advances by 0, which is a hold. Together with the negative rate this shows
  // that neither is rejected on import.
  const AudioGainEnvelopeDto source =
      envelopeDto({gainCurve("z.gain"), gainCurve("a.gain")},
                  {envelopeDto({gainCurve("first")}), envelopeDto({gainCurve("second")}, {}, {}, RationalTime(1, 7))},
                  {RetimeSegmentDto(RationalTime(1, 1), kZero, RationalTime(2, 1)),
                   RetimeSegmentDto(kOne, RationalTime(2, 1), kZero)},
                  RationalTime(1, 24), RationalTime(-1, 3));
  const AudioGainEnvelopeDto dto = AudioGainEnvelopeRecord::fromDto(source)->toDto();
  // Curves go in as z.gain, a.gain and come out sorted by id, so their given order is not kept.
  // The order of inputs is kept.
  ASSERT_EQ(dto.curves().size(), 2u);
  EXPECT_EQ(dto.curves()[0].definition().id(), "a.gain");
  EXPECT_EQ(dto.curves()[1].definition().id(), "z.gain");
  ASSERT_EQ(dto.inputs().size(), 2u);
  EXPECT_EQ(dto.inputs()[0].curves()[0].definition().id(), "first");
  EXPECT_EQ(dto.inputs()[1].curves()[0].definition().id(), "second");
  EXPECT_EQ(dto.inputs()[1].offset(), RationalTime(1, 7));  // 201,600,000 ticks: on the grid
  ASSERT_EQ(dto.retimeSegments().size(), 2u);
  EXPECT_EQ(dto.retimeSegments()[0].sourceDelta(), RationalTime(2, 1));
  EXPECT_EQ(dto.retimeSegments()[1].sourceStart(), RationalTime(2, 1));
  EXPECT_EQ(dto.offset(), RationalTime(1, 24));
  EXPECT_EQ(dto.rate(), RationalTime(-1, 3));
}

TEST(AudioGainEnvelope, StoredRecordsAreValidated) {
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;
  };
  // The failing values, worked out: 1/11 s would be 128,290,909.09 ticks, which is not whole, and
  // the second retime segment starts at source 0 although the first ends at 0 + 1 = 1. The scalar
  // curve is tried at the top and inside an input because validation has to reach nested envelopes
  // too.
  const std::vector<Case> cases{
      {"scalar curve",
       [] { (void)AudioGainEnvelopeRecord::fromDto(envelopeDto({gainCurve("g", ParameterSemantic::scalar)})); },
       "only audio dB parameters have an additive composition"},
      {"scalar curve in an input",
       [] {
         (void)AudioGainEnvelopeRecord::fromDto(
             envelopeDto({}, {envelopeDto({gainCurve("g", ParameterSemantic::scalar)})}));
       },
       "only audio dB parameters have an additive composition"},
      {"duplicate curve", [] { (void)AudioGainEnvelopeRecord::fromDto(envelopeDto({gainCurve("g"), gainCurve("g")})); },
       "duplicate parameter id"},
      {"offset off the grid",
       [] { (void)AudioGainEnvelopeRecord::fromDto(envelopeDto({}, {}, {}, RationalTime(1, 11))); },
       "is not exactly representable by this timeline clock"},
      {"discontinuous segments",
       [] {
         (void)AudioGainEnvelopeRecord::fromDto(
             envelopeDto({}, {}, {RetimeSegmentDto(kOne, kZero, kOne), RetimeSegmentDto(kOne, kZero, kOne)}));
       },
       "retime segments must be source-continuous"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const TimelineFailure& f) {
      EXPECT_EQ(f.message(), c.message) << c.label;
    }
  }
  // parameterCurvesFromDto accepts a scalar curve; it is the envelope that refuses it, so
  // fromCurves must repeat the check for curves that never passed through an envelope DTO.
  const auto scalar = parameterCurvesFromDto({gainCurve("g", ParameterSemantic::scalar)});
  EXPECT_THROW((void)AudioGainEnvelopeRecord::fromCurves(*scalar), StateFailure);
  const AudioGainEnvelope fromCurves = AudioGainEnvelopeRecord::fromCurves(*parameterCurvesFromDto({gainCurve("g")}));
  EXPECT_EQ(fromCurves->rate(), kOne);
  EXPECT_EQ(fromCurves->offset(), kZero);
}

TEST(AudioGainEnvelope, ShiftsAndStretchesKeepOffsetsOnTheTickGrid) {
  const AudioGainEnvelope base =
      AudioGainEnvelopeRecord::fromDto(envelopeDto({gainCurve("g")}, {envelopeDto()}, {}, RationalTime(1, 24)));
  // A shift is given in ticks and moves the offset by ticks times rate. The rate is 1 here, so
  // 12345 ticks move it by 12345 and the opposite shift restores it exactly.
  const AudioGainEnvelope there = base->shifted(12345);
  const AudioGainEnvelope back = there->shifted(-12345);
  EXPECT_EQ(there->offset(), RationalTime(1, 24) + RationalTime::timelineTicks(12345));
  EXPECT_EQ(back->offset(), base->offset());
  EXPECT_EQ(back->rate(), base->rate());
  EXPECT_EQ(back->inputsIdentity(), base->inputsIdentity());  // shared, not copied
  EXPECT_TRUE(back->curves()->isIdenticalTo(*base->curves()));

  // Stretching multiplies the rate by the first argument over the second and leaves the offset
  // alone; a zero divisor is refused.
  EXPECT_EQ(base->stretched(2, 1)->rate(), RationalTime(2, 1));
  EXPECT_EQ(base->stretched(2, 1)->offset(), base->offset());
  EXPECT_EQ(base->stretched(1, 2)->rate(), RationalTime(1, 2));
  EXPECT_THROW((void)base->stretched(1, 0), ArgumentFailure);

  // At rate 1/3 a shift of 1 tick would move the offset by a third of a tick, so it throws instead
  // of rounding, while 3 ticks move it by exactly 1.
  const AudioGainEnvelope third = base->stretched(1, 3);
  EXPECT_THROW((void)third->shifted(1), ArgumentFailure);  // a third of a tick
  EXPECT_EQ(third->shifted(3)->offset(), base->offset() + RationalTime::timelineTicks(1));
}

TEST(AudioGainEnvelope, RemapFoldsOneSegmentAndWrapsSeveral) {
  const AudioGainEnvelope base = AudioGainEnvelopeRecord::fromDto(envelopeDto({gainCurve("g")}, {envelopeDto()}));
  // One segment of 100 ticks that starts at source tick 50 and covers 200 source ticks is a
  // straight line: rate 200 / 100 = 2 and offset 50. No mapping has to be kept.
  const RetimeMap one = RetimeMapRecord::create({RetimeSegmentRecord(100, 50, 200)});
  const AudioGainEnvelope folded = base->remapped(one);
  EXPECT_EQ(folded->rate(), RationalTime(2, 1));
  EXPECT_EQ(folded->offset(), RationalTime(50, kTicksPerSecond));
  EXPECT_EQ(folded->inputsIdentity(), base->inputsIdentity());
  EXPECT_TRUE(folded->curves()->isIdenticalTo(*base->curves()));
  EXPECT_FALSE(folded->mapping());

  // These segments run at rates 100 / 100 = 1 and 0 / 50 = 0, which no single offset and rate can
  // express. The map is kept on a new envelope with a neutral offset and rate, and the pointer
  // checks below show that neither the base nor the map is copied.
  const RetimeMap two = RetimeMapRecord::create({RetimeSegmentRecord(100, 0, 100), RetimeSegmentRecord(50, 100, 0)});
  const AudioGainEnvelope wrapped = base->remapped(two);
  EXPECT_FALSE(wrapped->curves());
  ASSERT_EQ(wrapped->inputs().size(), 1u);
  EXPECT_EQ(wrapped->inputs()[0].get(), base.get());
  EXPECT_EQ(wrapped->mapping().get(), two.get());
  EXPECT_EQ(wrapped->offset(), kZero);
  EXPECT_EQ(wrapped->rate(), kOne);
}

TEST(AudioGainEnvelope, ProductIsExactWhereCrossProductsWouldOverflow) {
  // In the first product 2^40 cancels and 9 / 3 leaves 3. The last one has nothing to cancel and
  // would need 2^80, beyond 64 bits, so it must throw rather than wrap around.
  const std::int64_t big = std::int64_t{1} << 40;
  EXPECT_EQ(detail::TestView::exactProduct(RationalTime(big, 3), RationalTime(9, big)), RationalTime(3, 1));
  EXPECT_EQ(detail::TestView::exactProduct(RationalTime(-2, 7), RationalTime(7, 4)), RationalTime(-1, 2));
  EXPECT_EQ(detail::TestView::exactProduct(kZero, RationalTime(5, 3)), kZero);
  EXPECT_THROW((void)detail::TestView::exactProduct(RationalTime(big, 1), RationalTime(big, 1)), RangeFailure);
}

// Envelopes nested by repeated remaps grow without bound; dropping one must not recurse per level.
TEST(AudioGainEnvelope, DeepNestingIsReleasedWithoutRecursion) {
  // Two segments are needed: a single one would fold into offset and rate and add no level.
  const RetimeMap two = RetimeMapRecord::create({RetimeSegmentRecord(1, 0, 1), RetimeSegmentRecord(1, 1, 1)});
  AudioGainEnvelope e = AudioGainEnvelopeRecord::fromDto(envelopeDto({gainCurve("g")}));
  // This second reference keeps the first envelope alive, so the release below has to stop at it.
  const AudioGainEnvelope innermost = e;
  for (int i = 0; i < 300'000; ++i) e = e->remapped(two);
  // Each wrapper is owned by the next one out, so dropping the outermost releases the 300,000
  // wrappers in one go.
  e.reset();
  EXPECT_EQ(innermost->curves()->length(), 1);  // still held here, untouched by the release
}

// Every multi-segment retime nests one level deeper: whatever edits make, import, export, copy
// and comparison take without recursing per level.
TEST(AudioGainEnvelope, DeepEnvelopesRoundTripThroughTheKernel) {
  constexpr int kDepth = 100'000;
  const RetimeMap two = RetimeMapRecord::create({RetimeSegmentRecord(1, 0, 1), RetimeSegmentRecord(1, 1, 1)});
  AudioGainEnvelope remapped = AudioGainEnvelopeRecord::fromDto(envelopeDto({gainCurve("g")}));
  for (int i = 0; i < kDepth; ++i) remapped = remapped->remapped(two);

  // The smallest timeline that carries the chain: one serial storyline with a single one-second
  // clip, whose inherited gain takes it through import, matching and export.
  const TimelineDto timeline(SequenceId("seq"), TimelineFormat::fps24(), StorylineId("main"),
                             {StorylineDto(StorylineId("main"), {ElementId("a")}, TimeDomain::serial)},
                             {ElementDto(ElementId("a"), ElementStructure::content, TimeRange(kZero, kOne), kOne,
                                         {.inheritedAudioGain = remapped->toDto()})},
                             {}, {});
  const TimelineKernel kernel = TimelineKernel::importDto(timeline);
  EXPECT_TRUE(kernel.matchesDto(timeline));
  const TimelineDto exported = kernel.exportDto();
  EXPECT_TRUE(detail::dtoEquals(*exported.elements().front().inheritedAudioGain(),
                                *timeline.elements().front().inheritedAudioGain()));

  // The same depth without the kernel, and with levels made by inputs alone, without retime
  // segments. The copy is imported and compared with its source, so copying a deep DTO is covered
  // as well.
  const AudioGainEnvelopeDto stored = nested(kDepth);
  const AudioGainEnvelopeDto copy = stored;
  EXPECT_TRUE(detail::dtoEquals(AudioGainEnvelopeRecord::fromDto(copy)->toDto(), stored));
}

}  // namespace
}  // namespace velmor::timeline
