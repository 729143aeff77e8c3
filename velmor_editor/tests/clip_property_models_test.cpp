// Reading a clip's audio, mask, obscure, effect and stroke parameters and turning changes into curves.
#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor::clip_property_models_test {
namespace {

using testing::clipKernel;
using testing::curve;
using testing::failureOf;
using testing::Key;
using testing::kTicksPerSecond;
using timeline::ParameterInterpolation;
using timeline::RationalTime;

// Builds a kernel around one element with the given parameter curves, so a test goes from stored
// curves through a real record to the model that reads it. A temporary Clip lives until its full
// expression ends, which lets calls such as fromRecord(Clip({}).record()) read the record while
// the kernel still exists.
struct Clip {
  timeline::TimelineKernel kernel;
  explicit Clip(std::vector<ParameterCurveDto> curves, std::vector<timeline::RetimeSegmentDto> retime = {})
      : kernel(clipKernel(4, std::move(curves), std::move(retime))) {}
  // Looks the element up by the id "clip" and dereferences the result unchecked, so the fixture
  // has to contain an element with that id.
  [[nodiscard]] const ElementRecord& record() const {
    const timeline::TimelineQuery& q = kernel.current()->sharedQuery();
    return q.element(*q.elementById(timeline::ElementId("clip")));
  }
};

// Keeps the order and any duplicates of its input, so comparing its result also checks the order
// in which an edit returns its curves.
std::vector<std::string> idsOf(const std::vector<ParameterCurveDto>& curves) {
  std::vector<std::string> ids;
  for (const ParameterCurveDto& c : curves) ids.push_back(c.definition().id());
  return ids;
}

// These are source ticks, not timeline ticks. On a retimed clip they differ from the playhead that
// was passed in.
std::vector<std::int64_t> keyTicks(const ParameterCurveDto& c) {
  std::vector<std::int64_t> ticks;
  for (const auto& k : c.keyframes()) ticks.push_back(timeline::TimelineClock::toTicks(k.sourceTime()));
  return ticks;
}

// The mute curve runs against its name: a stored 1 reads as audible and a stored 0 as muted. With
// no curve at all the clip is audible at 0 dB.
TEST(ClipAudioGainTest, ReadsGainMuteAndDetachmentFromStoredConstants) {
  const ClipAudioGain none = ClipAudioGain::fromRecord(Clip({}).record());
  EXPECT_EQ(none.gainDb, 0);
  EXPECT_FALSE(none.muted);
  EXPECT_EQ(none.amplitudeScale(), 1);
  EXPECT_FALSE(ClipAudioGain::isDetached(Clip({}).record()));

  // Mute and detachment read the stored constant: a key of 0 does not mute.
  const Clip keyedMute({curve("velmor.audio.mute", 1, {{RationalTime(1, 1), 0}}), curve("velmor.audio.detached", 1),
                        curve("velmor.audio.gainDb", -6, {{RationalTime(0, 1), -6}, {RationalTime(2, 1), 6}}, 90)});
  // The gain is read at source 1 s, halfway between the keys of -6 at 0 s and 6 at 2 s, which
  // gives 0. The constant of -6 would show up here if the keys were ignored. The mute curve has a
  // key of 0 at this same tick, yet its constant of 1 keeps the clip audible.
  const ClipAudioGain read = ClipAudioGain::fromRecord(keyedMute.record(), kTicksPerSecond);
  EXPECT_FALSE(read.muted);
  EXPECT_TRUE(ClipAudioGain::isDetached(keyedMute.record()));
  EXPECT_EQ(read.gainDb, 0) << "keys count when a source tick is given";
  // Decibels become an amplitude factor as 10^(dB/20): -6 gives 10^-0.3, about 0.501, and 12 gives
  // 10^0.6, about 3.981.
  EXPECT_NEAR((ClipAudioGain{-6, false}.amplitudeScale()), 0.501, 1e-3);
  EXPECT_NEAR((ClipAudioGain{12, false}.amplitudeScale()), 3.981, 1e-3);
  // Mute wins over gain, so even the highest gain scales to exactly 0.
  EXPECT_EQ((ClipAudioGain{12, true}.amplitudeScale()), 0);

  // Writing returns both curves, gain first, and the checks below index them by that position.
  const std::vector<ParameterCurveDto> curves = ClipAudioGain{-3, true}.curves();
  ASSERT_EQ(idsOf(curves), (std::vector<std::string>{"velmor.audio.gainDb", "velmor.audio.mute"}));
  EXPECT_EQ(curves[0].definition().minimum(), -90);
  EXPECT_EQ(curves[0].definition().maximum(), 12);
  EXPECT_EQ(curves[0].definition().unit(), "dB");
  EXPECT_EQ(curves[0].definition().semantic(), timeline::ParameterSemantic::audioGainDb);
  // Muted is written as 0, the same inverted sense in which it is read. Storing 1 for a muted clip
  // would make it audible when read back.
  EXPECT_EQ(curves[1].definition().defaultValue(), 0);
}

TEST(ClipMaskTest, LayersReadRoundedClampedValuesInOrderThenIdOrder) {
  // Mask "z" has order 0 and comes first; "a" and "b" share order 1, so the id decides between
  // them although "b" is stored first. A mask needs no complete set of curves: "z" has just an
  // order and an enabled value.
  const Clip clip({curve("mask.b.order", 1), curve("mask.b.shape", 1.6), curve("mask.b.mode", 7),
                   curve("mask.a.order", 1), curve("mask.a.shape", 3), curve("mask.a.mode", -1),
                   curve("mask.a.width", 0), curve("mask.a.feather", 4), curve("mask.z.order", 0),
                   curve("mask.z.enabled", 0.2), curve("mask.q.unknownField", 1), curve("mask.bad id.order", 1)});
  const std::vector<ClipMaskLayer> layers = ClipMaskStack(clip.record(), 0).layers();
  ASSERT_EQ(layers.size(), 3U) << "unknown fields and malformed ids make no mask";
  EXPECT_EQ(layers[0].id, "z");
  // Flags are rounded like the enumerations: 0.2 becomes 0, hence disabled. A test for non-zero
  // would have enabled the mask.
  EXPECT_FALSE(layers[0].enabled);
  EXPECT_EQ(layers[1].id, "a");
  EXPECT_EQ(layers[2].id, "b");
  EXPECT_EQ(layers[1].mask.shape, ClipMaskShape::rectangle);
  // The stored mode of -1 is clamped up to the lowest mode, and the 7 of mask "b" is clamped down
  // to subtract.
  EXPECT_EQ(layers[1].mode, ClipMaskMode::add);
  // Out-of-range geometry is clamped while reading: width 0 rises to 0.001 and feather 4 falls to
  // 1. That is why the layer still passes isValid below.
  EXPECT_EQ(layers[1].mask.width, 0.001);
  EXPECT_EQ(layers[1].mask.feather, 1);
  EXPECT_TRUE(layers[1].mask.isValid());
  // 1.6 rounds to 2, the ellipse. Truncating it to 1 would pick another shape.
  EXPECT_EQ(layers[2].mask.shape, ClipMaskShape::ellipse);
  EXPECT_EQ(layers[2].mode, ClipMaskMode::subtract);
  // Three masks with 11 values apiece make 33. Fields without a stored curve are included, while
  // the unknown field and the malformed id add nothing.
  EXPECT_EQ(ClipMaskStack(clip.record(), 0).values().size(), 33U);
}

// The stored orders 0 and 5 have a gap. Reordering numbers the masks by their position in the
// request, so "a" in second place gets 1, and the curves come back in the requested order.
TEST(ClipMaskTest, ReorderRenumbersDenselyAndRefusesAnythingButAPermutation) {
  const Clip clip({curve("mask.a.order", 0), curve("mask.b.order", 5)});
  const ClipMaskStack stack(clip.record(), 0);
  const std::vector<std::string> order{"b", "a"};
  const std::vector<ParameterCurveDto> curves = stack.reorder(order);
  ASSERT_EQ(idsOf(curves), (std::vector<std::string>{"mask.b.order", "mask.a.order"}));
  EXPECT_EQ(curves[1].definition().defaultValue(), 1);
  // The three lists fail for different reasons: a repeated id, a missing id and an id that is not
  // in the stack. The first and last have the right length, so comparing sizes would not catch
  // them.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"a", "a"}, std::vector<std::string>{"a"}, std::vector<std::string>{"a", "c"}}) {
    EXPECT_EQ(failureOf([&] { (void)stack.reorder(bad); }), "Invalid mask order");
  }
}

TEST(ClipMaskTest, EditWritesGroupsAndKeysAKeyedPartner) {
  const Clip unkeyed({curve("mask.m.order", 0)});
  ClipMask moved;
  moved.x = 0.2;
  // Changing x alone also writes y, because the two centre fields form one group.
  EXPECT_EQ(idsOf(ClipMaskAnimation("m", unkeyed.record(), 0).edit(moved)),
            (std::vector<std::string>{"mask.m.center.x", "mask.m.center.y"}));
  // The default mask equals what the clip already reads as, so there is nothing to write and the
  // edit is empty.
  EXPECT_TRUE(ClipMaskAnimation("m", unkeyed.record(), 0).edit(ClipMask{}).empty());

  // center.y keyed: both centre fields are keyed at the playhead's source tick, through the retime map.
  const std::vector<timeline::RetimeSegmentDto> halfSpeed{
      timeline::RetimeSegmentDto(RationalTime(8, 1), RationalTime(0, 1), RationalTime(4, 1))};
  // The segment plays 4 s of source over 8 s, so the playhead at 2 s falls on source 1 s, and that
  // is where the keys must land.
  const Clip keyed({curve("mask.m.center.y", 0.5, {{RationalTime(0, 1), 0.5}})}, halfSpeed);
  const std::vector<ParameterCurveDto> curves = ClipMaskAnimation("m", keyed.record(), 2 * kTicksPerSecond).edit(moved);
  ASSERT_EQ(curves.size(), 2U);
  // center.x had no keys and gets a single one. center.y keeps its key at 0 and gains a second
  // holding its unchanged value of 0.5, so both fields have a key at the same moment.
  EXPECT_EQ(keyTicks(curves[0]), (std::vector<std::int64_t>{kTicksPerSecond}));
  EXPECT_EQ(keyTicks(curves[1]), (std::vector<std::int64_t>{0, kTicksPerSecond}));
  EXPECT_EQ(curves[1].keyframes()[1].value(), 0.5);

  ClipMask tiny;
  // Half the minimum width of 0.001. Reading would clamp such a value, but writing refuses it.
  tiny.width = 0.0005;
  EXPECT_EQ(failureOf([&] { (void)ClipMaskAnimation("m", unkeyed.record(), 0).edit(tiny); }), "Invalid mask");
}

// A first move away from the clip start writes two keys: the old x of 0.4 at tick 0 and the new
// 0.6 at 1 s. Without the key at 0, the new place would apply from the start of the clip and the
// old one would be lost.
TEST(ClipObscureTest, FirstMoveKeysTheOldPlacementAtTheClipStart) {
  const Clip clip({curve("obscure.enabled", 1), curve("obscure.center.x", 0.4)});
  const ClipObscureAnimation later(clip.record(), kTicksPerSecond);
  ClipMask region = later.value();
  EXPECT_EQ(region.x, 0.4);
  // No width curve is stored, so this is the fallback value.
  EXPECT_EQ(region.width, 0.3);
  region.x = 0.6;
  const std::vector<ParameterCurveDto> curves = later.edit(region);
  ASSERT_EQ(idsOf(curves), (std::vector<std::string>{"obscure.center.x", "obscure.center.y"}));
  EXPECT_EQ(keyTicks(curves[0]), (std::vector<std::int64_t>{0, kTicksPerSecond}));
  EXPECT_EQ(curves[0].keyframes()[0].value(), 0.4);
  // At playhead 0 the start key and the new key would share a tick, so one key is left.
  EXPECT_EQ(keyTicks(ClipObscureAnimation(clip.record(), 0).edit(region)[0]), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(later.values().size(), 7U);

  // The upper bound of 3 is inclusive; 3.01 is refused below with the same region otherwise
  // unchanged.
  region.width = 3;
  EXPECT_NO_THROW((void)later.edit(region));
  region.width = 3.01;
  EXPECT_EQ(failureOf([&] { (void)later.edit(region); }), "Invalid obscuration geometry");
  // A clip without obscure curves has nothing to edit. The later case shows that the clip's end at
  // 4 s already counts as outside, and that the playhead is not pulled back into the clip.
  EXPECT_EQ(failureOf([&] { (void)ClipObscureAnimation(Clip({}).record(), 0).edit(ClipMask{}); }),
            "Obscuration is unavailable at playhead");
  EXPECT_EQ(failureOf([&] { (void)ClipObscureAnimation(clip.record(), 4 * kTicksPerSecond).edit(ClipMask{}); }),
            "Obscuration is unavailable at playhead");
}

// Effects and strokes order the same two ids differently. Effects compare the whole curve id,
// where '-' sorts before '.', so "a-b" precedes "a"; strokes of equal order compare the bare id,
// where "a" is a prefix and comes first.
TEST(ClipEffectTest, LayersSortByTypeIdentifierAndHideUnknownTypes) {
  const Clip clip({curve("effect.a.type", 0), curve("effect.a-b.type", 2), curve("effect.x.type", 7),
                   curve("effect.x.blur", 3), curve("stroke.a.order", 0), curve("stroke.a-b.order", 0),
                   curve("stroke.a.style", 1)});
  const ClipEffectStack effects(clip.record(), 0);
  const std::vector<ClipEffectLayer> layers = effects.layers();
  ASSERT_EQ(layers.size(), 2U) << "type 7 is left out";
  EXPECT_EQ(layers[0].id, "a-b") << "\"effect.a-b.type\" sorts before \"effect.a.type\"";
  EXPECT_EQ(layers[0].type, ClipEffectType::layerBlur);
  // The list follows layer order, and its fields depend on the effect type. The type curve itself
  // is left out, as are the order and style of the strokes below.
  EXPECT_EQ(effects.parameterIds(),
            (std::vector<std::string>{"effect.a-b.blur", "effect.a-b.blurEnd", "effect.a-b.start.x",
                                      "effect.a-b.start.y", "effect.a-b.end.x", "effect.a-b.end.y", "effect.a.x",
                                      "effect.a.y", "effect.a.blur", "effect.a.spread", "effect.a.color.r",
                                      "effect.a.color.g", "effect.a.color.b", "effect.a.opacity"}));
  const std::vector<ClipStrokeLayer> strokes = ClipStrokeStack(clip.record(), 0).layers();
  ASSERT_EQ(strokes.size(), 2U);
  EXPECT_EQ(strokes[0].id, "a") << "strokes sort by bare id";
  EXPECT_EQ(strokes[0].style(), ClipStrokeStyle::dashed);
  EXPECT_EQ(ClipStrokeStack(clip.record(), 0).parameterIds(),
            (std::vector<std::string>{"stroke.a.width", "stroke.a.color.r", "stroke.a.color.g", "stroke.a.color.b",
                                      "stroke.a.opacity", "stroke.a-b.width", "stroke.a-b.color.r",
                                      "stroke.a-b.color.g", "stroke.a-b.color.b", "stroke.a-b.opacity"}));
}

TEST(ClipEffectTest, LimitsAndConflicts) {
  std::vector<ParameterCurveDto> curves;
  // Eight effects of type 0 and eight of type 1, to which two of type 5 and one each of types 3
  // and 6 are added. Limits count per type: a layer blur still fits beside these twenty effects.
  for (int i = 0; i < 8; ++i) {
    curves.push_back(curve("effect.d" + std::to_string(i) + ".type", 0));
    curves.push_back(curve("effect.i" + std::to_string(i) + ".type", 1));
  }
  curves.push_back(curve("effect.n1.type", 5));
  curves.push_back(curve("effect.n2.type", 5));
  curves.push_back(curve("effect.bg.type", 3));
  curves.push_back(curve("effect.t.type", 6));
  const ClipEffectStack stack(Clip(curves).record(), 0);
  EXPECT_FALSE(stack.canAdd(ClipEffectType::dropShadow));
  EXPECT_FALSE(stack.canAdd(ClipEffectType::innerShadow));
  EXPECT_FALSE(stack.canAdd(ClipEffectType::noise));
  EXPECT_FALSE(stack.canAdd(ClipEffectType::texture));
  EXPECT_TRUE(stack.canAdd(ClipEffectType::layerBlur));
  EXPECT_FALSE(stack.canAdd(ClipEffectType::backgroundBlur));
  EXPECT_FALSE(stack.canAdd(ClipEffectType::glass)) << "glass conflicts with the background blur";
  EXPECT_TRUE(stack.canAdd(ClipEffectType::glass, "bg")) << "the effect itself is excluded";
  // Leaving out "d3" reduces the drop shadows from eight to seven, so one more fits. The exclusion
  // lets an existing effect be checked without counting against itself.
  EXPECT_TRUE(stack.canAdd(ClipEffectType::dropShadow, "d3"));
}

// Unlike the mask and obscure edits, an effect edit handles fields singly: a keyed field gets a
// key at the playhead and an unkeyed one stays constant. Curves follow the order of the requested
// fields.
TEST(ClipEffectTest, EditKeysAnimatedFieldsOnlyAndChecksDefinitions) {
  const Clip clip(
      {curve("effect.n.type", 5), curve("effect.n.size", 1, {{RationalTime(0, 1), 1}}), curve("effect.g.type", 4)});
  const ClipEffectStack stack(clip.record(), kTicksPerSecond);
  // Picks the layer by its id, so the test does not depend on how the stack sorts "g" and "n".
  const ClipEffectLayer noise = stack.layers()[1].id == "n" ? stack.layers()[1] : stack.layers()[0];
  const std::vector<ParameterCurveDto> curves = stack.edit(noise, {{"size", 4}, {"noiseMode", 2}, {"density", 0.2}});
  ASSERT_EQ(idsOf(curves), (std::vector<std::string>{"effect.n.size", "effect.n.noiseMode", "effect.n.density"}));
  EXPECT_EQ(keyTicks(curves[0]), (std::vector<std::int64_t>{0, kTicksPerSecond})) << "a keyed field gains a key";
  EXPECT_TRUE(curves[1].keyframes().empty()) << "structural fields are constants";
  EXPECT_EQ(curves[1].definition().maximum(), 2);
  EXPECT_TRUE(curves[2].keyframes().empty());

  const ClipEffectLayer glass = stack.layers()[1].id == "g" ? stack.layers()[1] : stack.layers()[0];
  // A seed of 2.5 is not whole, noiseMode 3 exceeds the maximum of 2 checked above, and blur is
  // refused on the glass layer. The message names the bare field, without the effect prefix.
  for (const auto& [layer, field, value] :
       {std::tuple{noise, "seed", 2.5}, std::tuple{noise, "noiseMode", 3.0}, std::tuple{glass, "blur", 1.0}}) {
    EXPECT_EQ(failureOf([&] { (void)stack.edit(layer, {{field, value}}); }),
              std::string("Invalid effect parameter: ") + field);
  }
  // The size field is keyed, so editing it needs a source tick, and the clip's end at 4 s has
  // none.
  EXPECT_EQ(failureOf([&] { (void)ClipEffectStack(clip.record(), 4 * kTicksPerSecond).edit(noise, {{"size", 2}}); }),
            "Playhead outside clip");
}

}  // namespace
}  // namespace velmor::editor::clip_property_models_test
