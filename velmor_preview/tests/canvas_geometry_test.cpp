// The canvas geometry and snapping as pure functions: quadrilaterals, angles, move snapping with
// its entry and release thresholds, corner scaling and alignment.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <velmor_preview/canvas_snap.hpp>
#include <velmor_preview/preview_geometry.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {
namespace {

constexpr CanvasSize kCanvas{1920, 1080};

// A frame of `size` whose top-left corner is at (left, top), unrotated.
PreviewGeometry frameAt(double left, double top, CanvasSize size, double rotation = 0) {
  return PreviewGeometry({left + size.width / 2, top + size.height / 2}, size, rotation);
}

// With the default transform, the geometry stands for the clip at its neutral scale and offset, so
// resulting scales read directly as factors.
PreviewVisual visualOf(PreviewGeometry geometry, ClipTransform transform = {}) {
  return PreviewVisual{.layerId = "layer",
                       .elementId = timeline::ElementId("v"),
                       .geometry = geometry,
                       .transform = transform,
                       .lane = 0};
}

void expectNear(CanvasOffset actual, CanvasOffset expected, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-6) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-6) << what;
}

// Containment has to work for both corner orders, count the border as inside and reject a
// collapsed frame.
TEST(CanvasGeometryTest, ContainsInEitherWindingIncludingEdgesAndNothingWithoutArea) {
  const PreviewGeometry square = frameAt(0, 0, {100, 100});
  EXPECT_TRUE(square.contains({50, 50}));
  EXPECT_TRUE(square.contains({100, 50})) << "a point on an edge is inside";
  EXPECT_TRUE(square.contains({0, 0})) << "and on a corner";
  EXPECT_FALSE(square.contains({100.001, 50}));
  // Negative height mirrors the frame: its corners run the other way round.
  const PreviewGeometry mirrored({50, 50}, {100, -100}, 0);
  EXPECT_TRUE(mirrored.contains({50, 50}));
  EXPECT_FALSE(mirrored.contains({150, 50}));
  const PreviewGeometry flat({50, 50}, {100, 0}, 0);
  EXPECT_FALSE(flat.contains({50, 50})) << "a quadrilateral without area holds nothing";
}

// With y pointing down, a clockwise quarter turn maps (x, y) to (-y, x), so the top-left corner
// (-100, -50) lands at (50, -100).
TEST(CanvasGeometryTest, CornersFollowRotationAndDistortion) {
  const PreviewGeometry turned({0, 0}, {200, 100}, 90);
  const auto c = turned.corners();
  expectNear(c[0], {50, -100}, "top-left turned clockwise");
  expectNear(c[2], {-50, 100}, "bottom-right");
  // The bounds follow the turned corners, so width and height change places.
  const CanvasRect b = turned.bounds();
  EXPECT_NEAR(b.width(), 100, 1e-9);
  EXPECT_NEAR(b.height(), 200, 1e-9);
  // Corner 1 starts at (100, -50); a quarter of the width of 200 adds 50.
  const PreviewGeometry pinned({0, 0}, {200, 100}, 0, native_bridge::ClipDistortion().withCorner(1, 0.25, 0));
  expectNear(pinned.corners()[1], {150, -50}, "the top-right corner moved by a quarter of the width");
  expectNear(pinned.distortionDelta({50, 0}), {0.25, 0}, "a move as a fraction of the frame");
}

// changed() works from the difference between two transforms, so equal ones must leave the corners
// alone even when their values are not the defaults.
TEST(CanvasGeometryTest, ChangedWithEqualValuesGivesTheSameQuadrilateral) {
  const PreviewGeometry g({300, 200}, {160, 90}, 17);
  ClipTransform t;
  t.x = 0.1;
  t.scale = 2;
  t.rotation = 17;
  const auto before = g.corners();
  const auto after = g.changed(t, t, kCanvas).corners();
  for (std::size_t i = 0; i < 4; ++i) expectNear(after[i], before[i], "corner");

  ClipTransform moved = t;
  moved.x += 0.5;
  moved.scale = 4;
  const PreviewGeometry m = g.changed(t, moved, kCanvas);
  // The offset is a fraction of the canvas: 0.5 of 1920 is 960.
  expectNear(m.center(), {300 + 960, 200}, "half the canvas width to the right");
  // The scale goes from 2 to 4, so the width doubles from 160.
  EXPECT_DOUBLE_EQ(m.size().width, 320);
}

TEST(CanvasGeometryTest, RotationsNormaliseIntoTheHalfOpenRange) {
  // The range includes -180 and excludes 180, which is why 180 and 540 both give -180, while -190
  // wraps round to 170.
  const std::pair<double, double> cases[] = {{180, -180}, {540, -180}, {-180, -180}, {359, -1},
                                             {-190, 170}, {0, 0},      {720.5, 0.5}};
  for (const auto& [input, expected] : cases) {
    EXPECT_DOUBLE_EQ(normalizeRotationDegrees(input), expected) << input;
  }
}

TEST(CanvasSnapTest, AnEdgeSnapsWithinTheEntryAndHoldsUntilTheRelease) {
  const CanvasSize size{400, 200};
  // The left edge is 4 px from 0, within the entry of 5. On y the closest line is 40 px away.
  const CanvasSnap near = snapToCanvas(frameAt(4, 500, size), kCanvas, std::nullopt, 5);
  EXPECT_DOUBLE_EQ(near.offset.x, -4);
  EXPECT_DOUBLE_EQ(near.offset.y, 0) << "nothing near on y";
  EXPECT_EQ(near.verticalGuides, std::vector<double>{0});
  EXPECT_TRUE(near.horizontalGuides.empty());
  ASSERT_TRUE(near.xMatch);
  EXPECT_EQ(*near.xMatch, (SnapMatch{SnapAnchor::start, SnapAnchor::start}));

  const CanvasSnap far = snapToCanvas(frameAt(6, 500, size), kCanvas, std::nullopt, 5);
  EXPECT_DOUBLE_EQ(far.offset.x, 0) << "6 px is beyond the entry";
  EXPECT_FALSE(far.xMatch);

  // The release is 5 times 5/3, about 8.33, so 8.3 is still held and 8.4 is let go.
  const CanvasSnap held = snapToCanvas(frameAt(8.3, 500, size), kCanvas, near, 5);
  EXPECT_NEAR(held.offset.x, -8.3, 1e-9) << "held up to 5/3 of the entry";
  const CanvasSnap released = snapToCanvas(frameAt(8.4, 500, size), kCanvas, held, 5);
  EXPECT_DOUBLE_EQ(released.offset.x, 0);
  EXPECT_FALSE(released.xMatch);

  // 7 px is beyond the entry but within the release, so a held match would still apply; the zero
  // shows that the changed canvas width discarded it.
  const CanvasSnap otherCanvas = snapToCanvas(frameAt(7, 500, size), {1921, 1080}, near, 5);
  EXPECT_DOUBLE_EQ(otherCanvas.offset.x, 0) << "a held match is dropped when the canvas changes";
}

TEST(CanvasSnapTest, CentreToCentreWinsATie) {
  // Left edge 3 px from 0 and centre 3 px from the centre line.
  const CanvasSnap snap = snapToCanvas(frameAt(3, 500, {1908, 100}), kCanvas, std::nullopt, 5);
  // The sign tells which match won: the left edge would have given -3, the centre moves from 957
  // to 960.
  EXPECT_DOUBLE_EQ(snap.offset.x, 3);
  ASSERT_TRUE(snap.xMatch);
  EXPECT_EQ(*snap.xMatch, (SnapMatch{SnapAnchor::center, SnapAnchor::center}));
  EXPECT_EQ(snap.verticalGuides, std::vector<double>{960});
}

TEST(CanvasSnapTest, ThresholdsMustBeFinitePositiveAndReleaseAtLeastEntry) {
  // Only the entry threshold is passed, so the cases cover zero, negative, infinite and NaN values
  // of that one.
  for (const double threshold : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    try {
      (void)snapToCanvas(frameAt(0, 0, {10, 10}), kCanvas, std::nullopt, threshold);
      // Reached only when no exception was thrown, which is the failure being looked for.
      ADD_FAILURE() << threshold;
    } catch (const timeline::ArgumentFailure& e) {
      EXPECT_EQ(e.message(), "Snap thresholds must be finite, positive, and release >= entry") << threshold;
    }
  }
}

TEST(CanvasSnapTest, CornerScalingKeepsTheOppositeCornerAlsoRotated) {
  for (const double rotation : {0.0, 30.0}) {
    for (const bool locked : {true, false}) {
      const PreviewVisual v = visualOf(PreviewGeometry({960, 540}, {400, 200}, rotation));
      // Corner 2 is dragged, and corner 0 opposite it has to stay in place.
      const ClipTransform scaled = scaleFromCorner(v, 2, {1300, 900}, kCanvas, locked);
      // Without this check an unchanged transform would pass the corner comparison below.
      EXPECT_NE(scaled.scale, 1) << rotation << " " << locked;
      const auto before = v.geometry.corners();
      const auto after = v.geometry.changed(v.transform, scaled, kCanvas).corners();
      expectNear(after[0], before[0], locked ? "locked: corner 0 stays" : "free: corner 0 stays");
      if (locked) {
        EXPECT_DOUBLE_EQ(scaled.scale, scaled.scaleY);
      }
    }
  }
}

TEST(CanvasSnapTest, ScalesStayWithinTheirBounds) {
  const PreviewVisual v = visualOf(frameAt(100, 100, {200, 100}));
  for (const bool locked : {true, false}) {
    const ClipTransform huge = scaleFromCorner(v, 2, {1e9, 1e9}, kCanvas, locked);
    EXPECT_DOUBLE_EQ(huge.scale, 100);
    EXPECT_DOUBLE_EQ(huge.scaleY, 100);
    // The pointer is on the opposite corner, so the frame would shrink to nothing; the lower bound
    // of 0.01 holds instead.
    const ClipTransform tiny = scaleFromCorner(v, 2, {100, 100}, kCanvas, locked);
    EXPECT_DOUBLE_EQ(tiny.scale, 0.01);
    EXPECT_DOUBLE_EQ(tiny.scaleY, 0.01);
  }
  // The right edge would meet the canvas edge at a scale of 100.35: not offered, the clamped
  // unsnapped factor stays.
  ClipTransform large;
  large.scale = large.scaleY = 90;
  // The right edge is at 1917.7, and reaching 1920 needs a width of 22.3: 22.3 / 20 * 90 = 100.35.
  // At the maximum of 100 the edge stops near 1919.92, close to the line but still not a match.
  const PreviewVisual big = visualOf(frameAt(1897.7, 100, {20, 10}), large);
  const auto [scaled, snap] = snapScaleToCanvas(big, 2, {3000, 2000}, kCanvas, true, std::nullopt, 5);
  EXPECT_FALSE(snap.xMatch);
  EXPECT_FALSE(snap.yMatch);
  EXPECT_NEAR(scaled.scale, 100, 1e-9);
}

TEST(CanvasSnapTest, ALockedCornerDragSnapsAnEdgeToALine) {
  // The bottom-right corner dragged to 3 px short of the right canvas edge snaps onto it.
  const PreviewVisual v = visualOf(frameAt(1520, 100, {200, 100}));
  const auto [scaled, snap] = snapScaleToCanvas(v, 2, {1917, 299}, kCanvas, true, std::nullopt, 5);
  // The frame starts at x 1520, so the pointer alone would give 397 / 200 = 1.985; the snap raises
  // it to exactly 400 / 200.
  EXPECT_NEAR(scaled.scale, 2, 1e-9) << "right edge at 1920: twice as wide";
  ASSERT_TRUE(snap.xMatch);
  EXPECT_EQ(*snap.xMatch, (SnapMatch{SnapAnchor::end, SnapAnchor::end}));
  EXPECT_FALSE(snap.yMatch);
  EXPECT_EQ(snap.verticalGuides, std::vector<double>{1920});
  // Free scaling snaps the pointer itself.
  const auto [free, pointerSnap] = snapScaleToCanvas(v, 2, {1917, 299}, kCanvas, false, std::nullopt, 5);
  // The offset is the pointer's way from 1917 to 1920, whereas locked scaling adjusts the common
  // factor.
  EXPECT_DOUBLE_EQ(pointerSnap.offset.x, 3);
  EXPECT_NEAR(v.geometry.changed(v.transform, free, kCanvas).bounds().right, 1920, 1e-6);
}

TEST(CanvasSnapTest, AlignmentMovesTheWholeRotatedQuadrilateral) {
  const PreviewVisual v = visualOf(PreviewGeometry({960, 540}, {400, 200}, 30));
  const ClipTransform left = alignToCanvas(v, kCanvas, CanvasAlignment::left);
  const PreviewGeometry moved = v.geometry.changed(v.transform, left, kCanvas);
  // Turned by 30 degrees, the frame reaches about 223.2 px left of its centre, to 736.8, while the
  // unrotated edge would be at 760.
  EXPECT_NEAR(moved.bounds().left, 0, 1e-9) << "the leftmost corner, not the unrotated edge";
  // Aligning on one axis must not shift the other.
  EXPECT_NEAR(left.y, 0, 1e-12);
  const ClipTransform bottom = alignToCanvas(v, kCanvas, CanvasAlignment::bottom);
  EXPECT_NEAR(v.geometry.changed(v.transform, bottom, kCanvas).bounds().bottom, 1080, 1e-9);
  const ClipTransform centre =
      alignToCanvas(visualOf(frameAt(0, 0, {100, 100})), kCanvas, CanvasAlignment::horizontalCenter);
  // The centre moves from 50 to 960, which is 910 px; x holds it as a fraction of the canvas
  // width.
  EXPECT_NEAR(centre.x * 1920, 910, 1e-9);
}

}  // namespace
}  // namespace velmor::preview
