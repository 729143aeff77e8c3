// The evaluator's reading of a plan's visual layers: automation time, combination of targets,
// fitted and grouped corners, and the inverse mappings of canvas drags.
#include <velmor_execution/execution_evaluator.hpp>

#include <functional>

#include <gtest/gtest.h>

#include "support/async_outcome.hpp"
#include <velmor_execution/execution_error.hpp>

namespace velmor::execution::test {
namespace {

using native_bridge::MediaRange;
using native_bridge::MediaTime;
using native_bridge::RenderAutomation;
using native_bridge::RenderKeyframe;
using native_bridge::RenderSize;
using native_bridge::RenderTimeSegment;
using native_bridge::RenderTimeTransform;
using native_bridge::VisualLayer;
using native_bridge::VisualLayerFields;

// Whole seconds by default; s(1, 2) is half a second.
MediaTime s(std::int64_t n, std::int64_t d = 1) { return MediaTime(n, d); }
RenderAutomation constant(const std::string& target, double value) { return RenderAutomation(value, {}, target, {}); }
// Value equal to curve time in seconds, from -100 to 100 s.
RenderAutomation identity(const std::string& target, std::vector<RenderTimeTransform> transforms = {}) {
  // Two keys on a straight line make the evaluated value reveal which curve time was looked up, so
  // the tests can read time mappings directly from the result.
  return RenderAutomation(0, {RenderKeyframe(s(-100), -100), RenderKeyframe(s(100), 100)}, target,
                          std::move(transforms));
}

// Covers 10 s of timeline from the given start. A start other than 0 separates time within the
// layer from plan time.
native_bridge::VisualLayerRef layer(std::vector<RenderAutomation> automation,
                                    std::vector<native_bridge::RenderCompositingGroup> groups = {},
                                    std::int64_t start = 0) {
  return std::make_shared<const VisualLayer>(VisualLayerFields{.id = "video:a:0",
                                                               .mediaId = "m",
                                                               .sourceRange = MediaRange(s(0), s(10)),
                                                               .timelineRange = MediaRange(s(start), s(10)),
                                                               .automation = std::move(automation),
                                                               .groups = std::move(groups)});
}

// Compares with a small tolerance because rotations and divisions do not come out exact in
// floating point.
void expectPoint(ExecutionPoint actual, ExecutionPoint expected, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
}

// Layer time passes through the transforms before the curve is read. A transform gives offset +
// rate * time, and where it has segments, the one containing the time applies instead.
TEST(ExecutionEvaluator, AutomationTimeThroughTransformsAndSegments) {
  ExecutionEvaluator evaluator;
  // At 4 s this gives 2 + 4 / 2 = 4.
  const RenderTimeTransform halfSpeed{s(2), s(1, 2)};
  // Each segment holds a length, an offset and a rate, and counts time from its own beginning. At
  // 2.5 s, past both, the second one continues: it began at 1 s, so 10 + 1.5 * 2 = 13.
  const RenderTimeTransform twoSegments{s(0), s(1), {RenderTimeSegment{s(1), s(0), s(1)}, {s(1), s(10), s(2)}}};
  struct Case {
    const char* name;
    RenderAutomation automation;
    double at;
    double expected;
  } cases[] = {
      {"no keys: the default whatever the transforms", RenderAutomation(0.25, {}, "opacity", {halfSpeed}), 50, 0.25},
      {"offset 2, rate 1/2: 4 s to 4 s", identity("opacity", {halfSpeed}), 4, 4},
      {"2.5 s in segments 1 s + 1 s: the second, extrapolated", identity("opacity", {twoSegments}), 2.5, 13},
      {"before 0: the first segment extrapolated", identity("opacity", {twoSegments}), -1, -1},
      {"transforms compose in order", identity("opacity", {halfSpeed, RenderTimeTransform{s(0), s(1, 2)}}), 4, 2},
      {"hold keys",
       RenderAutomation(
           0,
           {RenderKeyframe(s(0), 1, std::nullopt, native_bridge::RenderInterpolation::hold), RenderKeyframe(s(2), 5)},
           "opacity", {}),
       1.5, 1},
  };
  // The composed case depends on the order: 4 s goes to 2 + 4 / 2 = 4 and then to 4 / 2 = 2, while
  // the other way round would give 3. In the hold case the value stays 1 until the key at 2 s.
  for (const auto& c : cases) {
    EXPECT_NEAR(evaluator.valueAt(c.automation, c.at), c.expected, 1e-6) << c.name;
  }
}

// When several automations name the same target, position and rotation add, scale and opacity
// multiply, and a distortion corner takes the last value.
TEST(ExecutionEvaluator, TargetsCombineByTheirOwnRule) {
  ExecutionEvaluator evaluator;
  // All of these are constants without keys, so the time 0 has no influence. An audio target in
  // the list does not disturb the visual values.
  const auto v = evaluator.values(
      {constant("position.x", 0.1), constant("position.x", 0.2), constant("scale.x", 2), constant("scale.x", 3),
       constant("distort.topLeft.x", 0.1), constant("distort.topLeft.x", 0.3), constant("position.y", 0.25),
       constant("anchor.y", 0.5), constant("opacity", 0.5), constant("opacity", 0.5), constant("rotation", 10),
       constant("rotation", 5), constant("crop.left", 0.1), constant("cornerRadius", 40), constant("audioGainDb", -6)},
      0);
  EXPECT_DOUBLE_EQ(v.positionX, 0.3 + 0.0 * 0) << "adds";
  EXPECT_DOUBLE_EQ(v.scaleX, 6) << "multiplies";
  EXPECT_DOUBLE_EQ(v.distortion[0], 0.3) << "the later wins";
  // Automation counts y upwards while the evaluated values count it downwards, hence the changed
  // sign here and for the anchor.
  EXPECT_DOUBLE_EQ(v.positionY, -0.25) << "points down";
  EXPECT_DOUBLE_EQ(v.anchorY, -0.5);
  EXPECT_DOUBLE_EQ(v.opacity, 0.25);
  EXPECT_DOUBLE_EQ(v.rotation, 15);
  EXPECT_DOUBLE_EQ(v.cropLeft, 0.1);
  // Scale starts at 1, the neutral value for a product.
  EXPECT_DOUBLE_EQ(v.scaleY, 1) << "untouched targets keep their start";
}

// Corners come in the order top left, top right, bottom right, bottom left, in canvas pixels with
// y pointing down.
TEST(ExecutionEvaluator, CornersFitTheContentAndFollowTransformsAndGroups) {
  ExecutionEvaluator evaluator;
  const RenderSize portrait(1080, 1920);
  // Content of 1920x1080 shrinks to 1080x607.5 on the portrait canvas, which leaves (1920 - 607.5)
  // / 2 = 656.25 above it. The other cases start from this rectangle: a position of 0.25 in y
  // lifts it by 0.25 * 1920 = 480, to 176.25.
  const RenderSize landscape(1920, 1080);
  struct Case {
    const char* name;
    native_bridge::VisualLayerRef layer;
    std::array<ExecutionPoint, 4> expected;
  } cases[] = {
      {"1920x1080 on 1080x1920 fits by 0.5625",
       layer({}),
       {{{0, 656.25}, {1080, 656.25}, {1080, 1263.75}, {0, 1263.75}}}},
      {"position in canvas fractions, y up",
       layer({constant("position.x", 0.5), constant("position.y", 0.25)}),
       {{{540, 176.25}, {1620, 176.25}, {1620, 783.75}, {540, 783.75}}}},
      {"scale about the centre",
       layer({constant("scale.x", 0.5), constant("scale.y", 2)}),
       {{{270, 352.5}, {810, 352.5}, {810, 1567.5}, {270, 1567.5}}}},
      {"crop left of a half",
       layer({constant("crop.left", 0.5)}),
       {{{540, 656.25}, {1080, 656.25}, {1080, 1263.75}, {540, 1263.75}}}},
      {"a group scaled by a half",
       layer({}, {native_bridge::RenderCompositingGroup{.id = "g", .automation = {constant("scale.x", 0.5)}}}),
       {{{270, 656.25}, {810, 656.25}, {810, 1263.75}, {270, 1263.75}}}},
  };
  for (const auto& c : cases) {
    // The canvas size comes first and the content size second; swapping them would fit the wrong
    // way round.
    const auto geometry = evaluator.visualAt(c.layer, portrait, landscape, 1);
    for (std::size_t i = 0; i < 4; ++i) expectPoint(geometry.corners()[i], c.expected[i], c.name);
  }
}

// The layer starts at 4 s, so at plan time 4.5 its own curve is read at 0.5 and the group's curve
// at 4.5.
TEST(ExecutionEvaluator, LayerAutomationRunsFromTheLayerStartAndGroupsOnPlanTime) {
  ExecutionEvaluator evaluator;
  // Groups are listed from the outermost inwards, but their evaluated values come back in the
  // opposite order.
  const auto l = layer({identity("opacity")},
                       {native_bridge::RenderCompositingGroup{.id = "outer", .automation = {identity("opacity")}},
                        native_bridge::RenderCompositingGroup{.id = "inner", .automation = {constant("scale.y", 3)}}},
                       4);
  const auto geometry = evaluator.visualAt(l, RenderSize(100, 100), RenderSize(100, 100), 0.5 + 4);
  EXPECT_NEAR(geometry.values().opacity, 0.5, 1e-9);
  ASSERT_EQ(geometry.groupValues().size(), 2U);
  EXPECT_DOUBLE_EQ(geometry.groupValues()[0].scaleY, 3) << "innermost first";
  EXPECT_NEAR(geometry.groupValues()[1].opacity, 4.5, 1e-9);
  // Layer and group opacities are multiplied and not limited to 1: 0.5 * 4.5 = 2.25.
  EXPECT_NEAR(geometry.opacity(), 0.5 * 4.5, 1e-9);
  // The layer and the outer group have keys; the inner group's constant needs no curve.
  EXPECT_EQ(evaluator.cachedCurves(), 2U) << "one curve per keyed automation";
  (void)evaluator.visualAt(l, RenderSize(100, 100), RenderSize(100, 100), 6);
  // A second evaluation at another time finds the same curves again, so the count does not grow.
  EXPECT_EQ(evaluator.cachedCurves(), 2U) << "built once";

  // A 200x50 text on a 400x400 canvas would double in size if it were fitted. It stays centred at
  // (100, 175) instead, and its vertical position of -0.25 moves it down by 100 to 275.
  const auto text = std::make_shared<const VisualLayer>(
      VisualLayerFields{.id = "text:c:0",
                        .mediaId = "",
                        .sourceRange = MediaRange(s(0), s(10)),
                        .timelineRange = MediaRange(s(0), s(10)),
                        .text = native_bridge::RenderText(RenderSize(200, 50), "#FFFFFF", "hi", 20, -0.25)});
  const auto t = evaluator.visualAt(text, RenderSize(400, 400), RenderSize(200, 50), 1);
  EXPECT_FALSE(t.fitToCanvas());
  expectPoint(t.corners()[0], {100, 275}, "a text layer keeps its size and moves by its position");
}

TEST(ExecutionEvaluator, CanvasDragsMapBackIntoTheLayersOwnFrame) {
  ExecutionEvaluator evaluator;
  // Turned by 90 degrees and stretched to double width. A downward drag of 10 lies along the
  // layer's own x axis, where the scale halves it to 5.
  const auto rotated = evaluator.visualAt(layer({constant("rotation", 90), constant("scale.x", 2)}),
                                          RenderSize(1920, 1080), RenderSize(1920, 1080), 0);
  expectPoint(rotated.values().inverseDelta({0, 10}), {5, 0}, "rotation and scale undone");
  expectPoint(rotated.distortionSize(), {1920, 1080}, "displayed size");
  // The drag of 192 becomes 96 after undoing rotation and scale, and 96 / 1920 = 0.05 of the
  // displayed width.
  expectPoint(rotated.distortionDelta({0, 192}), {0.05, 0}, "a drag as distortion coordinates");

  const auto cropped = evaluator.visualAt(
      layer({}, {native_bridge::RenderCompositingGroup{.id = "g", .automation = {constant("crop.left", 0.25)}}}),
      RenderSize(100, 100), RenderSize(100, 100), 0);
  // The group keeps 0.75 of its width, so a horizontal drag is divided by that: 30 / 0.75 = 40.
  // The height is not cropped and the 10 stays.
  expectPoint(cropped.localDelta({30, 10}), {40, 10}, "through a group's crop");

  // The numbers combine with the present values instead of replacing them: 90 - 90 = 0 degrees,
  // and 2 * 0.5 = 1 in width. The shift of 0.5 is 960 pixels, which puts the top left corner at
  // (960, 0).
  const auto moved = rotated.changed(native_bridge::ClipDistortion(), -90, 0.5, 1, 0.5, 0);
  expectPoint(moved.corners()[0], {960 + 0, 0}, "changed values give new corners");

  // Each entry must throw with exactly this message. The lambdas refer to evaluator and rotated by
  // reference, so they have to run while both are in scope.
  struct Failure {
    const char* name;
    std::function<void()> run;
    const char* message;
  } failures[] = {
      {"group crops adding up to 1",
       [&] {
         (void)evaluator
             .visualAt(
                 layer({}, {native_bridge::RenderCompositingGroup{
                               .id = "g", .automation = {constant("crop.left", 0.5), constant("crop.right", 0.5)}}}),
                 RenderSize(100, 100), RenderSize(100, 100), 0)
             .localDelta({1, 1});
       },
       "Cannot invert a collapsed group crop"},
      {"a layer scaled to nothing",
       [&] {
         (void)evaluator.visualAt(layer({constant("scale.y", 0)}), RenderSize(100, 100), RenderSize(100, 100), 0)
             .distortionDelta({1, 1});
       },
       "Cannot invert a collapsed group"},
      {"a source rectangle past the right edge", [&] { (void)rotated.sourceRect(1000, 0, 1000, 10); },
       "Invalid source rectangle"},
      {"an empty source rectangle", [&] { (void)rotated.sourceRect(0, 0, 0, 10); }, "Invalid source rectangle"},
  };
  // The first two cases would divide by zero: crops of 0.5 + 0.5 leave no width, and a scale of 0
  // leaves no height. The third rectangle ends at 1000 + 1000 = 2000, beyond the content width of
  // 1920.
  for (const auto& f : failures) {
    try {
      f.run();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << f.name << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), f.message) << f.name;
    }
  }
  // A valid rectangle of half the width becomes the new reference for distortion, in place of the
  // full 1920x1080.
  const auto tight = rotated.sourceRect(0, 0, 960, 1080);
  EXPECT_TRUE(tight.source().has_value());
  expectPoint(tight.distortionSize(), {960, 1080}, "limited to the rectangle");
}

}  // namespace
}  // namespace velmor::execution::test
