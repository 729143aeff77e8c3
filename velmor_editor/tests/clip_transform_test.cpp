// Reading and writing a clip's transform curves, and keying them through the channels.
#include <velmor_editor/commands/clip_transform.hpp>

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::clip_transform_test {
namespace {

using testing::clipKernel;
using testing::curve;
using testing::Key;
using testing::kTicksPerSecond;
using timeline::ParameterInterpolation;
using timeline::RationalTime;

// Length of one frame at 25 frames per second. ClipAnimation needs it to find where the last whole
// frame starts.
constexpr std::int64_t kFrame = kTicksPerSecond / 25;

// Holds the kernel that the animations read from, so tests can place several playheads on one clip
// through at() and compare the results.
struct Clip {
  timeline::TimelineKernel kernel;
  explicit Clip(std::vector<ParameterCurveDto> curves, std::vector<timeline::RetimeSegmentDto> retime = {})
      : kernel(clipKernel(4, std::move(curves), std::move(retime))) {}
  [[nodiscard]] timeline::ElementHandle handle() const {
    return *kernel.current()->sharedQuery().elementById(timeline::ElementId("clip"));
  }
  [[nodiscard]] const ElementRecord& record() const { return kernel.current()->sharedQuery().element(handle()); }
  // Passes the playhead on unclamped. Holding it inside the clip is left to ClipAnimation, and the
  // tests below rely on that.
  [[nodiscard]] ClipAnimation at(std::int64_t playhead) const {
    return ClipAnimation::at(kernel.current()->sharedQuery(), handle(), playhead, kFrame);
  }
};

// The map points into the given vector, so that vector must outlive it. If an id occurs twice, the
// later curve wins.
std::map<std::string, const ParameterCurveDto*> byId(const std::vector<ParameterCurveDto>& curves) {
  std::map<std::string, const ParameterCurveDto*> map;
  for (const ParameterCurveDto& c : curves) map[c.definition().id()] = &c;
  return map;
}

TEST(ClipTransformTest, ReadsCurvesWithTheirFallbacks) {
  const ClipTransform identity = ClipTransform::fromRecord(Clip({}).record());
  // A record without curves reads exactly like a default transform.
  EXPECT_EQ(identity.values(), ClipTransform().values());
  EXPECT_TRUE(identity.isValid());

  const Clip stored({curve("canvas.position.y", 0.25), curve("canvas.cornerRadius", 12),
                     curve("canvas.cornerRadius.topLeft", 3), curve("canvas.scale.x", 2, {{RationalTime(1, 1), 4}})});
  const ClipTransform t = ClipTransform::fromRecord(stored.record());
  // The vertical axis is flipped between storage and transform: a stored 0.25 reads as -0.25. The
  // write must negate it again, or the clip would jump on each round trip.
  EXPECT_EQ(t.y, -0.25);
  // The top-left corner has its own curve and reads 3; the other three fall back to the uniform
  // 12.
  EXPECT_EQ(t.cornerRadii(), (std::array<double, 4>{3, 12, 12, 12}));
  EXPECT_TRUE(t.hasMixedCorners());
  EXPECT_EQ(t.scale, 2) << "no source tick: the default value, keys are not consulted";
  // With a source tick the keys count. Tick 0 lies before the key at 1 s, so that first key's
  // value of 4 holds rather than the constant 2.
  EXPECT_EQ(ClipTransform::fromRecord(stored.record(), 0).scale, 4);
  // Writing back negates y again.
  EXPECT_EQ(byId(t.parameters())["canvas.position.y"]->definition().defaultValue(), 0.25);

  // A corner without its own curve presents the uniform curve under its id.
  const ParameterCurveRecordRef corner = ClipTransform::curveFor(stored.record(), "canvas.cornerRadius.topRight");
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->definition().id(), "canvas.cornerRadius.topRight");
  EXPECT_EQ(corner->definition().defaultValue(), 12);
  // Rotation has no other curve to fall back on, so the result is empty.
  EXPECT_FALSE(ClipTransform::curveFor(stored.record(), "canvas.rotation"));
}

TEST(ClipTransformTest, UnusableStoredDistortionIsConstrained) {
  // Top-left dragged past the bottom-right corner folds the quadrilateral: pulled back toward zero.
  const Clip folded({curve("canvas.distort.topLeft.x", 1.5, {}, 4), curve("canvas.distort.topLeft.y", 1.5, {}, 4)});
  const ClipDistortion d = ClipTransform::fromRecord(folded.record()).distortion;
  EXPECT_TRUE(d.isValid());
  // The x offset ends strictly between 0 and 1.5, so the distortion is reduced, not dropped
  // altogether.
  EXPECT_GT(d.values()[0], 0);
  EXPECT_LT(d.values()[0], 1.5);
}

TEST(ClipTransformTest, ValidityBounds) {
  // The limits themselves are valid: 0.01 and 100 for scale, 1,000,000 for position. A radius of
  // -0.0 passes because it compares equal to 0, while NaN has to be refused although it is neither
  // below nor above a limit.
  const struct {
    const char* name;
    ClipTransformChanges change;
    bool valid;
  } cases[] = {
      {"scale 0.01", {.scale = 0.01}, true},
      {"scale 100", {.scaleY = 100}, true},
      {"scale 0.0099", {.scale = 0.0099}, false},
      {"scaleY 100.5", {.scaleY = 100.5}, false},
      {"radius -0", {.cornerRadius = -0.0}, true},
      {"radius -1", {.topLeftRadius = -1}, false},
      {"x 1e6", {.x = 1'000'000}, true},
      {"x 1e6+1", {.x = 1'000'001}, false},
      {"rotation nan", {.rotation = std::nan("")}, false},
      {"distortion folded", {.distortion = ClipDistortion().withCorner(0, 1.5, 1.5)}, false},
  };
  // Starting from the default transform leaves one change to decide the outcome. copyWith accepts
  // bad values without complaint; isValid is what judges them.
  for (const auto& c : cases) EXPECT_EQ(ClipTransform().copyWith(c.change).isValid(), c.valid) << c.name;
  // The uniform radius fills the four corners first and the named corner then overrides its own,
  // giving 5, 5, 5, 2.
  const ClipTransform uniform = ClipTransform().copyWith({.cornerRadius = 5, .bottomLeftRadius = 2});
  EXPECT_EQ(uniform.cornerRadii(), (std::array<double, 4>{5, 5, 5, 2}));
}

// A 4 s clip has 100 frames, so a playhead at or past the end is held at 3.96 s, the start of the
// last frame. Otherwise nothing would be visible there to read.
TEST(ClipAnimationTest, ThePlayheadIsHeldInsideTheLastWholeFrame) {
  const Clip clip({});
  const std::int64_t duration = 4 * kTicksPerSecond;
  EXPECT_EQ(clip.at(-5).localTick(), 0);
  EXPECT_EQ(clip.at(kFrame + 7).localTick(), kFrame + 7) << "not rounded inside the clip";
  EXPECT_EQ(clip.at(duration).localTick(), duration - kFrame);
  EXPECT_EQ(clip.at(duration * 3).localTick(), duration - kFrame);
}

TEST(ClipAnimationTest, EditWritesWholeChannelsAsConstantsOrKeys) {
  const std::int64_t second = kTicksPerSecond;
  {
    SCOPED_TRACE("x alone of an unkeyed position: two constants");
    const Clip clip({});
    // The unchanged y is written together with x, since a channel is written whole.
    const auto curves = clip.at(second).edit(ClipTransform().copyWith({.x = 0.5}));
    ASSERT_EQ(curves.size(), 2U);
    EXPECT_EQ(curves[0].definition().id(), "canvas.position.x");
    EXPECT_EQ(curves[0].definition().defaultValue(), 0.5);
    EXPECT_EQ(curves[1].definition().id(), "canvas.position.y");
    EXPECT_TRUE(curves[0].keyframes().empty() && curves[1].keyframes().empty());
    EXPECT_TRUE(clip.at(second).edit(ClipTransform()).empty());
  }
  {
    SCOPED_TRACE("y keyed: both axes keyed at the playhead");
    const Clip clip({curve("canvas.position.y", 0, {{RationalTime(0, 1), 0}})});
    // One keyed axis makes the whole position channel keyed. x had no keys and gets one at 1 s; y
    // keeps its key at 0 and gains a second. A constant x beside a keyed y would leave the channel
    // half animated.
    const auto curves = clip.at(second).edit(ClipTransform().copyWith({.x = 0.5}));
    ASSERT_EQ(curves.size(), 2U);
    for (const auto& c : curves) {
      ASSERT_EQ(c.keyframes().size(), c.definition().id() == "canvas.position.y" ? 2U : 1U);
      EXPECT_EQ(c.keyframes().back().sourceTime(), RationalTime(1, 1));
      EXPECT_EQ(c.keyframes().back().interpolation(), ParameterInterpolation::linear);
    }
    EXPECT_EQ(curves[0].keyframes().back().value(), 0.5);
  }
  {
    SCOPED_TRACE("one corner of unkeyed radii: five constants");
    const Clip clip({curve("canvas.cornerRadius", 8)});
    // The radius channel is the uniform curve followed by the four corners. Just the top-left
    // entry changes to 2, while the uniform value and the other corners stay at 8.
    const auto curves = clip.at(second).edit(ClipTransform::fromRecord(clip.record()).copyWith({.topLeftRadius = 2}));
    ASSERT_EQ(curves.size(), 5U);
    EXPECT_EQ(curves[0].definition().defaultValue(), 8);
    EXPECT_EQ(curves[1].definition().defaultValue(), 2);
    EXPECT_EQ(curves[4].definition().defaultValue(), 8);
  }
  {
    SCOPED_TRACE("a keyed uniform radius: every corner starts from its keys");
    const Clip clip({curve("canvas.cornerRadius", 0, {{RationalTime(0, 1), 4}, {RationalTime(3, 1), 6}})});
    const ClipAnimation animation = clip.at(second);
    EXPECT_TRUE(animation.animated(TransformChannel::cornerRadius));
    const auto curves = animation.edit(animation.value().copyWith({.bottomLeftRadius = 1}));
    ASSERT_EQ(curves.size(), 5U);
    // The corners have no curves of their own, so they take over the uniform keys at 0 and 3 s and
    // add one at 1 s, three in total. Without that copy they would lose the existing animation.
    for (const auto& c : curves) EXPECT_EQ(c.keyframes().size(), 3U) << c.definition().id();
    // Keys are sorted by time, so index 1 is the new key at 1 s. Curve 4 is the bottom-left
    // corner.
    EXPECT_EQ(curves[4].keyframes()[1].value(), 1);
  }
}

TEST(ClipAnimationTest, KeysCountOnlyExactlyAtThePlayhead) {
  const std::int64_t second = kTicksPerSecond;
  const Clip clip(
      {curve("canvas.rotation", 0, {{RationalTime(second + 1, kTicksPerSecond), 10, ParameterInterpolation::hold}}),
       curve("canvas.scale.x", 1, {{RationalTime(1, 1), 2, ParameterInterpolation::hold}}),
       curve("canvas.scale.y", 1, {{RationalTime(1, 1), 2, ParameterInterpolation::hold}})});
  const ClipAnimation animation = clip.at(second);
  // The rotation key sits one tick after the playhead, and there is no tolerance for near misses.
  EXPECT_FALSE(animation.keyed(TransformChannel::rotation));
  EXPECT_TRUE(animation.keyed(TransformChannel::scale));
  EXPECT_EQ(animation.interpolation(TransformChannel::scale), ParameterInterpolation::hold);
  // The reading position is held inside the last frame, but this query still uses the real
  // playhead, and the clip's end is outside.
  EXPECT_FALSE(clip.at(4 * second).keyed(TransformChannel::scale)) << "outside the clip";

  const auto curves = animation.edit(animation.value().copyWith({.scale = 3, .rotation = 5}));
  const auto ids = byId(curves);
  EXPECT_EQ(ids.at("canvas.rotation")->keyframes().size(), 2U) << "a key one tick away is another key";
  // The key at the playhead is replaced in place and keeps its hold interpolation; just its value
  // changes to 3.
  EXPECT_EQ(ids.at("canvas.scale.x")->keyframes().size(), 1U);
  EXPECT_EQ(ids.at("canvas.scale.x")->keyframes()[0].interpolation(), ParameterInterpolation::hold);
  EXPECT_EQ(ids.at("canvas.scale.x")->keyframes()[0].value(), 3);

  // An edit past the end throws instead of writing into the last frame, where localTick() is held.
  EXPECT_THROW((void)clip.at(5 * second).edit(animation.value().copyWith({.scale = 3})), timeline::StateFailure);
}

TEST(ClipAnimationTest, KeyTimesFollowTheRetimeMap) {
  // Source [0, 2) played forward, then back: a key at source 1 s lands twice.
  using timeline::RetimeSegmentDto;
  // The second segment starts at source 2 s and runs backwards. Source 1 s is therefore shown at 1
  // s and again at 2 + (2 - 1) = 3 s.
  const Clip clip({curve("canvas.position.x", 0, {{RationalTime(1, 1), 0.1}}),
                   curve("canvas.position.y", 0, {{RationalTime(1, 1), 0.2}})},
                  {RetimeSegmentDto(RationalTime(2, 1), RationalTime(0, 1), RationalTime(2, 1)),
                   RetimeSegmentDto(RationalTime(2, 1), RationalTime(2, 1), RationalTime(-2, 1))});
  // Key times are timeline offsets in the clip, one for each time a key is shown, and do not
  // depend on the playhead at 0. x and y share a source time, so their keys are listed once.
  EXPECT_EQ(clip.at(0).keyTimes(TransformChannel::position),
            (std::vector<std::int64_t>{kTicksPerSecond, 3 * kTicksPerSecond}));
  const std::vector<std::string> ids{"canvas.position.x"};
  EXPECT_EQ(ClipParameterAnimation(clip.record(), kTicksPerSecond).keyOffsets(ids),
            (std::vector<std::int64_t>{kTicksPerSecond, 3 * kTicksPerSecond}));
  // At 3 s the reversed segment shows source 1 s, so the key found there is the same one that
  // appears at 1 s.
  EXPECT_TRUE(ClipParameterAnimation(clip.record(), 3 * kTicksPerSecond).keyed(ids));
  EXPECT_FALSE(ClipParameterAnimation(clip.record(), -1).keyed(ids));
  // An empty list of ids counts as not keyed, even though a check over no ids could pass
  // vacuously.
  EXPECT_FALSE(ClipParameterAnimation(clip.record(), kTicksPerSecond).keyed({}));
}

}  // namespace
}  // namespace velmor::editor::clip_transform_test
