// The selection decoration: corner hit tests and cursors, the pixel-snapped and the feathered
// outline, the mesh of the feathered outline, and the label's text and placement.

#include <velmor_preview/selection_decoration.hpp>

#include <cmath>
#include <numbers>

#include <QtGui/QPainter>
#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include <velmor_preview/preview_canvas.hpp>

namespace velmor::preview::testing {
namespace {

// A w × h frame centred at (cx, cy), turned by `degrees`.
SelectionCorners frame(double cx, double cy, double w, double h, double degrees = 0) {
  const double t = degrees * std::numbers::pi / 180;
  const auto at = [&](double x, double y) {
    return QPointF(cx + x * std::cos(t) - y * std::sin(t), cy + x * std::sin(t) + y * std::cos(t));
  };
  // The order is top-left, top-right, bottom-right, bottom-left before turning, and the tests
  // index corners by it. As y grows downwards, positive degrees turn clockwise on screen.
  return {at(-w / 2, -h / 2), at(w / 2, -h / 2), at(w / 2, h / 2), at(-w / 2, h / 2)};
}

TEST(SelectionDecorationTest, CornersAreHitWithinTheirReach) {
  const SelectionCorners box = frame(200, 200, 200, 100);  // (100, 150) to (300, 250)
  // The corner is at x 100, so 109 is on the limit and counts, while 109.5 is past it and gives
  // -1, the value for no corner.
  EXPECT_EQ(selectionResizeCorner(box, {109, 150}), 0) << "exactly 9 px";
  EXPECT_EQ(selectionResizeCorner(box, {109.5, 150}), -1);
  EXPECT_EQ(selectionRotationCorner(box, {80, 150}), 0) << "20 px outside the top-left corner";
  EXPECT_EQ(selectionRotationCorner(box, {120, 150}), -1) << "the same inside is not";
  const SelectionCorners tiny = frame(200, 200, 8, 8);
  // Corner 1 at (204, 196) is only 4.5 px away and corner 0 at (196, 196) is 7.2 px, yet 0 is
  // returned: index order decides, not distance.
  EXPECT_EQ(selectionResizeCorner(tiny, {202, 200}), 0) << "of two corners in reach the first wins";
}

TEST(SelectionDecorationTest, ResizeCursorsFollowTheHandlesDiagonal) {
  const SelectionCorners box = frame(200, 200, 200, 100);
  // The cursor follows the line from the centre to the corner: (100, 50) here, about 27° below the
  // horizontal, which already counts as diagonal.
  EXPECT_EQ(selectionCursor(box, box[2]), SelectionCursor::resizeUpLeftDownRight);
  EXPECT_EQ(selectionCursor(box, box[1]), SelectionCursor::resizeUpRightDownLeft);
  // A wide frame turned by 20°: the diagonal of corner 1 runs nearly left to right.
  const SelectionCorners wide = frame(300, 300, 400, 20, 20);
  // Corner 1 lies at (200, -10) from the centre, about -3°, and the turn makes it 17°: close
  // enough to the horizontal for the left-right cursor.
  EXPECT_EQ(selectionCursor(wide, wide[1]), SelectionCursor::resizeLeftRight);
  const SelectionCorners tall = frame(300, 300, 20, 400);
  EXPECT_EQ(selectionCursor(tall, tall[2]), SelectionCursor::resizeUpDown);
  EXPECT_EQ(selectionCursor(box, {80, 150}), SelectionCursor::grab);
  EXPECT_EQ(selectionCursor(box, {200, 200}), SelectionCursor::basic);
  EXPECT_EQ(cursorShape(SelectionCursor::resizeUpLeftDownRight), Qt::SizeFDiagCursor);
  EXPECT_EQ(cursorShape(SelectionCursor::grabbing), Qt::ClosedHandCursor);
}

TEST(SelectionDecorationTest, TheFeatheredMeshHasFourRingsAndTwentyFourTriangles) {
  const std::optional<SmoothOutlineMesh> mesh = smoothOutlineMesh(frame(100, 100, 80, 40, 10), 1.5, 1);
  ASSERT_TRUE(mesh);
  EXPECT_DOUBLE_EQ(mesh->outer, 1.5);
  EXPECT_DOUBLE_EQ(mesh->inner, 0);
  // Vertices are stored ring by ring, four to a ring, so index 4r + c is corner c of ring r. The
  // alpha runs 0, 1, 1, 0 from the outer ring to the last: a fade, a full band and a fade.
  EXPECT_EQ(mesh->alpha[0], 0);
  EXPECT_EQ(mesh->alpha[4], 1);
  EXPECT_EQ(mesh->alpha[8], 1);
  EXPECT_EQ(mesh->alpha[12], 0);
  // The outer ring lies outside the frame, the last ring inside, each at its offset from the edges.
  const SelectionCorners quad = frame(100, 100, 80, 40, 10);
  const QPointF out = mesh->vertices[0] - quad[0];
  const QPointF in = mesh->vertices[12] - quad[0];
  // The distance is measured along the edge's normal, not to the corner: where two edges meet at a
  // right angle, the vertex itself is 1.5 × √2, about 2.1 px, away.
  EXPECT_NEAR(QPointF::dotProduct(out, mesh->normals[0]), 1.5, 1e-9);
  // Corner 0 joins edges 0 and 3, so this checks the other edge; the sign is negative because the
  // ring lies inside.
  EXPECT_NEAR(QPointF::dotProduct(in, mesh->normals[3]), -1.5, 1e-9);
  EXPECT_EQ(mesh->triangles[0], (std::array<int, 3>{0, 1, 4}));
  // Three bands between rings, four edges each and two triangles per edge make 24. The last one
  // wraps from corner 3 (15) back to corner 0 (8 and 12).
  EXPECT_EQ(mesh->triangles[23], (std::array<int, 3>{8, 12, 15}));
  // Insets of 1.5 px from both sides use up the whole 3 px width, so no inner ring is left and the
  // result is empty.
  EXPECT_FALSE(smoothOutlineMesh(frame(100, 100, 3, 40, 10), 1.5, 1)) << "an edge within stroke plus feather";
}

// Alpha along the column x of an image.
std::vector<int> alphaColumn(const QImage& image, int x, int from, int to) {
  std::vector<int> out;
  // Both ends are included, so 146 to 153 gives eight values.
  for (int y = from; y <= to; ++y) out.push_back(qAlpha(image.pixel(x, y)));
  return out;
}

QImage decorated(const SelectionCorners& corners, double ratio) {
  // The image has 400 × ratio device pixels a side, and the pixel ratio set on it keeps the
  // painter in logical units. Corners stay the same at any ratio, but pixel reads must use device
  // coordinates.
  QImage image(int(400 * ratio), int(400 * ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  SelectionLabel label;
  paintSelectionDecoration(painter, corners, QSizeF(1920, 1080), label, ratio);
  // The painter must let go of the image before it is returned.
  painter.end();
  return image;
}

TEST(SelectionDecorationTest, ARightAngleIsPixelSnappedAndAnyOtherAngleFeathered) {
  (void)viewsApplication();
  // Turned by 90°: crisp, the two-pixel stroke full on two rows, nothing beside it.
  const QImage snapped = decorated(frame(200, 200, 100, 200, 90), 1);
  // The quarter turn makes the 100 × 200 frame 200 wide and 100 high, so its top edge is at 150.
  // The stroke covers rows 149 and 150, the fourth and fifth values.
  const std::vector<int> crisp = alphaColumn(snapped, 200, 146, 153);
  EXPECT_EQ(crisp, (std::vector<int>{0, 0, 0, 255, 255, 0, 0, 0})) << "the top edge at y = 150";
  // Turned by 0.001°: the stroke ramps from nothing to full and back within the feather.
  const QImage smooth = decorated(frame(200, 200, 200, 100, 0.001), 2);
  const std::vector<int> ramp = alphaColumn(smooth, 400, 294, 306);  // the top edge at 300 device px
  EXPECT_EQ(ramp.front(), 0);
  EXPECT_EQ(ramp.back(), 0);
  const auto peak = std::max_element(ramp.begin(), ramp.end());
  EXPECT_GE(*peak, 250);
  EXPECT_GE(std::count_if(ramp.begin(), ramp.end(), [](int a) { return a >= 250; }), 2) << "full across the inner band";
  // The end of a range is exclusive, so peak + 1 includes the peak. max_element gives the first
  // maximum, and equal values after it still count as falling.
  EXPECT_TRUE(std::is_sorted(ramp.begin(), peak + 1)) << "rising";
  EXPECT_TRUE(std::is_sorted(peak, ramp.end(), std::greater<>())) << "falling";
  EXPECT_LE(std::count_if(ramp.begin(), ramp.end(), [](int a) { return a > 0; }), 5) << "within ±outer";
}

TEST(SelectionDecorationTest, TheLabelSitsBelowTheFrameTurningAtMost45Degrees) {
  EXPECT_EQ(selectionLabelText(QSizeF(1920, 1080), std::nullopt), QString::fromUtf8("1920 × 1080"));
  // A given angle replaces the size in the text, so the empty size does not matter here.
  EXPECT_EQ(selectionLabelText(QSizeF(), 12.5), QString::fromUtf8("12.5°"));
  const SelectionLabelPlacement upright = selectionLabelPlacement(frame(200, 200, 200, 100), 14);
  EXPECT_NEAR(upright.center.x(), 200, 1e-9);
  // The bottom edge is at 250, so the centre comes to 271.
  EXPECT_NEAR(upright.center.y(), 250 + 7 + 14, 1e-9);
  // Turned by 100°: the right edge faces down; the label sits beside it, turned by 10°.
  const SelectionCorners turned = frame(200, 200, 200, 100, 100);
  const SelectionLabelPlacement side = selectionLabelPlacement(turned, 14);
  const QPointF right = (turned[1] + turned[2]) / 2;
  // The label is turned against the edge that now faces down, 100 - 90 = 10°, which keeps its text
  // from standing on end.
  EXPECT_NEAR(side.angle * 180 / std::numbers::pi, 10, 1e-9);
  EXPECT_GT(side.center.y(), right.y());
  EXPECT_NEAR(QLineF(side.center, right).length(), 7 + 14, 1e-9);
}

TEST(PreviewCanvasTest, ThePictureIsContainedAndCentred) {
  const QRectF box = containedPictureRect(QSizeF(1000, 1000), 16.0 / 9);
  // The full width gives a height of 1000 × 9 / 16 = 562.5, and the remaining 437.5 is split into
  // 218.75 above and below.
  EXPECT_EQ(box, QRectF(0, 218.75, 1000, 562.5));
  EXPECT_EQ(containedPictureRect(QSizeF(0, 500), 16.0 / 9), QRectF());
  (void)viewsApplication();
  int built = 0;
  auto* child = new QWidget();
  PreviewCanvas canvas(16.0 / 9, Qt::black, child, [&](QWidget* parent) -> PreviewOverlay* {
    ++built;
    struct Plain final : PreviewOverlay {
      using PreviewOverlay::PreviewOverlay;
      // Storing the rectangle is enough for this overlay: pictureRect() is read back below to see
      // what the canvas passed.
      void setPictureRect(const QRectF& rect) override { rect_ = rect; }
    };
    return new Plain(parent);
  });
  // The width is zero, so there is no picture to lay an overlay over, and the builder must not run
  // even when the canvas is shown.
  canvas.resize(0, 300);
  canvas.show();
  EXPECT_EQ(built, 0) << "no overlay without a picture area";
  canvas.resize(1000, 1000);
  ASSERT_EQ(built, 1);
  // Whole pixels are taken outwards: 218.75 goes down to 218 and the lower edge 781.25 up to 782,
  // which gives a height of 564. The overlay keeps the exact fractions.
  EXPECT_EQ(canvas.pictureBox()->geometry(), QRect(0, 218, 1000, 564)) << "the pixels the picture touches";
  EXPECT_EQ(canvas.pictureBox()->objectName(), QStringLiteral("preview-canvas"));
  EXPECT_EQ(child->size(), QSize(1000, 564));
  EXPECT_EQ(canvas.overlay()->geometry(), QRect(0, 0, 1000, 1000)) << "the overlay covers the whole area";
  EXPECT_EQ(canvas.overlay()->pictureRect(), QRectF(0, 218.75, 1000, 562.5));
  // Losing the picture area hides the existing overlay instead of leaving it over nothing.
  canvas.resize(1000, 0);
  EXPECT_FALSE(canvas.overlay()->isVisibleTo(&canvas));
}

}  // namespace
}  // namespace velmor::preview::testing
