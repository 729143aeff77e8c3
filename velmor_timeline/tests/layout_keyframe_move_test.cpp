#include <velmor_timeline/layout/layout_keyframe_move.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::handleOf;
using kernel_test::curve;
using kernel_test::T;
using solver_fixture::failureOf;

ParameterKeyframeDto at(std::int64_t tick) {
  return ParameterKeyframeDto(T(tick), 1.0, ParameterInterpolation::linear);
}

// main: q [0,10) with a keyframe at 5; k [10,110) with opacity at 30 and 60, blur at 30 and 45;
// h [110,170): source 0..20, held at 20 for 20 ticks, then 20..40, with a keyframe at source 20.
TimelineKernel keyframeMoveKernel() {
  kernel_test::Builder b;
  b.clip("q", 10, {.parameters = {curve("opacity", {at(5)})}});
  b.clip("k", 100, {.parameters = {curve("opacity", {at(30), at(60)}), curve("blur", {at(30), at(45)})}});
  b.clipAt("h", 0, 40, 60,
           {.retimeSegments = {RetimeSegmentDto(T(20), T(0), T(20)), RetimeSegmentDto(T(20), T(20), T(0)),
                               RetimeSegmentDto(T(20), T(20), T(20))},
            .parameters = {curve("opacity", {at(20)})}});
  b.storyline("main", {"q", "k", "h"});
  return b.kernel();
}

class KeyframeMoveTest : public ::testing::Test {
 protected:
  TimelineKernel kernel = keyframeMoveKernel();
  TimelineVersionRef v = kernel.current();
  TimelineLayoutSceneProjection projection = edit_fixture::kernelProjection(v);

  LayoutKeyframeMove capture(const char* clip, std::int64_t offset) {
    return LayoutKeyframeMove::capture(handleOf(v, clip), offset, projection);
  }
};

TEST_F(KeyframeMoveTest, SnapsToTheFrameGridWithinTheClip) {
  const LayoutKeyframeMove move = capture("q", 5);
  struct Case {
    std::int64_t requested;
    std::int64_t expected;
  };
  for (const Case& c : {Case{4, 3}, Case{5, 6}, Case{9, 9}, Case{12, 9}, Case{-7, 0}}) {
    EXPECT_EQ(move.constrainOffset(c.requested, 3), c.expected) << c.requested;
  }
  EXPECT_EQ(failureOf<ArgumentFailure>([&] { (void)move.constrainOffset(4, 0); }), "must be positive");
}

TEST_F(KeyframeMoveTest, ChannelsAtOneOffsetMoveTogetherBetweenTheirNeighbours) {
  const LayoutKeyframeMove move = capture("k", 30);
  EXPECT_EQ(move.sourceTicks(), (std::map<std::string, std::int64_t>{{"blur", 30}, {"opacity", 30}}));
  EXPECT_EQ(move.previousOffset(), std::nullopt);
  EXPECT_EQ(move.nextOffset(), 45);
  EXPECT_EQ(move.localStart(), 10);
  // k starts at 10, off the grid of 3: offsets snap to the storyline's frames (12, 18, ..., 51).
  EXPECT_EQ(move.constrainOffset(7, 3), 8);
  EXPECT_EQ(move.constrainOffset(0, 3), 2);
  EXPECT_EQ(move.constrainOffset(44, 3), 41);
  // blur's 45 has 30 before it and nothing after; opacity's 60 is not a neighbour of blur alone.
  const LayoutKeyframeMove blur = capture("k", 45);
  EXPECT_EQ(blur.sourceTicks(), (std::map<std::string, std::int64_t>{{"blur", 45}}));
  EXPECT_EQ(blur.previousOffset(), 30);
  EXPECT_EQ(blur.nextOffset(), std::nullopt);
  EXPECT_EQ(blur.constrainOffset(0, 3), 35);
  // Neighbours closer than two frames leave no room: the captured offset comes back.
  EXPECT_EQ(move.constrainOffset(20, 40), 30);
}

TEST_F(KeyframeMoveTest, CaptureNeedsOneUnheldKeyframeAtTheOffset) {
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)capture("k", 31); }), "no keyframe at the requested time");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)capture("h", 20); }),
            "held or repeated keyframes cannot move independently");
}

}  // namespace
}  // namespace velmor::timeline::layout
