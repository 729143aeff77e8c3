// The parameter values a clip animation keys for a transform.
#include <gtest/gtest.h>

#include <velmor_editor/commands/clip_transform.hpp>

namespace velmor::editor::clip_animation_values_test {
namespace {

// The values differ wherever two fields could be mixed up, so an exchanged pair fails the
// comparison.
TEST(ClipAnimationValues, EveryTransformFieldUnderItsParameterIdWithYPointingUp) {
  ClipTransform t;
  // The eight numbers are x and y pairs going clockwise from the top left corner.
  t.distortion = ClipDistortion::fromValues(std::array<double, 8>{0.1, 0.2, -0.1, 0.05, 0, 0, 0.02, -0.03});
  t.x = 0.1;
  // The sign is turned for the position alone: 0.25 is keyed as -0.25, while the distortion's y
  // values, such as 0.2, keep theirs.
  t.y = 0.25;
  t.scale = 1.5;
  t.scaleY = 0.75;
  t.rotation = 30;
  t.cornerRadius = 8;
  t.topLeftRadius = 1;
  t.topRightRadius = 2;
  t.bottomRightRadius = 3;
  t.bottomLeftRadius = 4;
  const auto values = detail::clipAnimationValues(t);
  const std::map<std::string, double> expected{
      {"canvas.distort.topLeft.x", 0.1},
      {"canvas.distort.topLeft.y", 0.2},
      {"canvas.distort.topRight.x", -0.1},
      {"canvas.distort.topRight.y", 0.05},
      {"canvas.distort.bottomRight.x", 0},
      {"canvas.distort.bottomRight.y", 0},
      {"canvas.distort.bottomLeft.x", 0.02},
      {"canvas.distort.bottomLeft.y", -0.03},
      {"canvas.position.x", 0.1},
      {"canvas.position.y", -0.25},
      {"canvas.scale.x", 1.5},
      {"canvas.scale.y", 0.75},
      {"canvas.rotation", 30},
      {"canvas.cornerRadius", 8},
      {"canvas.cornerRadius.topLeft", 1},
      {"canvas.cornerRadius.topRight", 2},
      {"canvas.cornerRadius.bottomRight", 3},
      {"canvas.cornerRadius.bottomLeft", 4},
  };
  // Comparing whole maps also catches a missing or an extra parameter. Exact equality works
  // because values are copied or negated, not computed.
  EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace velmor::editor::clip_animation_values_test
