// The mask overlay with real mouse and key events over the real controller (the scripted engine):
// the mask box in the clip's frame, handles before the ellipse, presses it leaves to the widget
// below, resizing about the centre, the obscure variant and the ellipse's outline.

#include <QtCore/QEvent>
#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include "preview_access.hpp"
#include <velmor_editor/commands/clip_mask.hpp>

namespace velmor::preview::testing {
namespace {

// Counts the presses that reach a widget.
struct PressCounter final : QObject {
  int presses = 0;
  // Returning false lets the event go on to its receiver, so counting does not change the delivery
  // under test.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) ++presses;
    return false;
  }
};

// "v" fills the 960 × 540 picture; in mask editing with one mask (or, obscure, with its region).
struct MaskOverlay : OverlayFixture {
  // The two kinds are set up in opposite order: an obscure region is published first and then
  // opened for editing, while mask editing is opened first and the ellipse is then added through
  // it.
  explicit MaskOverlay(bool obscure = false)
      : OverlayFixture({{"v", "asset-v", 10}}, obscure ? OverlayKind::obscure : OverlayKind::mask) {
    f.view->seekTo(kSecond);
    settle();
    if (obscure) {
      publish("v", {editor::maskConstant("obscure.enabled", 1)});
      PreviewControllerAccess::setCanvasEditing(*f.preview, PreviewCanvasEditMode::obscure, ElementId("v"));
    } else {
      f.preview->setMaskEditing(ElementId("v"), this);
      f.preview->addMask(editor::ClipMaskShape::ellipse);
    }
    settle();
  }
  // Both lookups are dereferenced unchecked, so "v" must have a mask or region; the constructor
  // gives it one.
  [[nodiscard]] editor::ClipMask shown() {
    return obscureMode() ? *f.preview->obscureFor(ElementId("v")) : *f.preview->maskFor(ElementId("v"));
  }
  [[nodiscard]] bool obscureMode() const { return f.preview->obscureEditingElement().has_value(); }
  void setMask(const editor::ClipMask& mask) {
    f.preview->applyMask(mask);
    settle();
  }
  // Computed afresh from the current visual and picture rectangle, so take it again after a change
  // to either. at(0) throws when "v" has no visual.
  [[nodiscard]] MaskGeometry geometry() {
    return MaskGeometry::of(f.preview->visualsForSelection({ElementId("v")}).at(0), canvas->pictureRect(), 1920);
  }
};

TEST(MaskInteractionOverlayTest, AMaskBoxTurnsWithoutChangingItsShape) {
  MaskOverlay o;
  editor::ClipMask mask = o.shown();
  const MaskGeometry g = o.geometry();
  SelectionCorners h = g.handles(mask);
  // The new ellipse is half as wide and high as the picture: 960 × 0.5 = 480 and 540 × 0.5 = 270.
  // Centred, its left edge is at (960 - 480) / 2 = 240.
  EXPECT_NEAR(QLineF(h[0], h[1]).length(), 480, 1e-9) << "half of the 16:9 frame";
  EXPECT_NEAR(QLineF(h[0], h[3]).length(), 270, 1e-9);
  EXPECT_NEAR(h[0].x(), 240, 1e-9);
  // The corners keep their index while turning, so h[0] to h[1] is still the 480 px edge, now
  // upright. Turning in fractions of the frame instead of pixels would stretch the box by 16:9.
  mask.rotation = 90;
  h = g.handles(mask);
  const QRectF turned = QPolygonF({h[0], h[1], h[2], h[3]}).boundingRect();
  EXPECT_NEAR(turned.width(), 270, 1e-9) << "its on-screen width is its former height";
  EXPECT_NEAR(turned.height(), 480, 1e-9);
  EXPECT_NEAR(QLineF(h[0], h[1]).length(), 480, 1e-9) << "the box turned without changing shape";
  EXPECT_EQ(g.path(mask).size(), 96);
  // project and local must undo each other; otherwise a pointer position would map to another
  // point than the one drawn there.
  EXPECT_NEAR(g.local(g.project({0.25, 0.75})).y(), 0.75, 1e-12);
}

TEST(MaskInteractionOverlayTest, AHandleWinsOverTheEllipseAndTheBoxOutsideTheEllipseStartsNothing) {
  MaskOverlay o;
  PressCounter below;
  o.canvas->installEventFilter(&below);
  // With half axes 240 and 135 about (480, 270), (230/240)² + (125/135)² is about 1.78, over 1 and
  // so outside the ellipse.
  o.press({250, 145});  // inside the box, 14 px from its corner, outside the ellipse
  o.move({300, 200});
  EXPECT_FALSE(o.maskOverlay().dragHandle());
  EXPECT_EQ(below.presses, 1) << "the press went on to the widget below";
  EXPECT_FALSE(o.f.preview->maskDraft());
  o.release({300, 200});

  // One hundredth of the picture is 9.6 × 5.4 px, which puts each corner about 5.5 px from the
  // centre. All four handles then compete with the ellipse for one press, and index 0 wins.
  editor::ClipMask small = o.shown();
  small.width = 0.01;
  small.height = 0.01;
  o.setMask(small);
  o.press({480, 270});  // the centre: inside the ellipse and within 9 px of every handle
  o.move({500, 280});
  EXPECT_EQ(o.maskOverlay().dragHandle(), 0) << "resized, not moved";
  EXPECT_GT(o.f.preview->maskDraft()->width, 0.01);
  EXPECT_DOUBLE_EQ(o.f.preview->maskDraft()->x, 0.5) << "about its centre";
  o.key(Qt::Key_Escape);
  EXPECT_FALSE(o.f.preview->maskDraft()) << "Escape cancels the edit";
  // Escape ended the edit while the button was still down; the release completes the mouse
  // sequence.
  o.release({500, 280});
}

TEST(MaskInteractionOverlayTest, AHandleDraggedPastTheCentreFlipsNothing) {
  MaskOverlay o;
  // The baseline is read after the fixture has added its mask, so only the drag is counted below.
  const std::int64_t undo = o.f.session().undoPosition(kSequence);
  o.press({720, 405});
  o.move({600, 330});
  // On the centre itself the size would be zero; it stops at 0.001 on both axes, so the mask never
  // collapses.
  o.move({480, 270});
  EXPECT_DOUBLE_EQ(o.f.preview->maskDraft()->width, 0.001);
  EXPECT_DOUBLE_EQ(o.f.preview->maskDraft()->height, 0.001);
  // The pointer is now on the far side of the centre, and only its distance counts: 2 × 60 / 960 =
  // 0.125 wide and 2 × 30 / 540 = 0.111 high, both positive.
  o.move({420, 240});
  EXPECT_NEAR(o.f.preview->maskDraft()->width, 0.125, 1e-9) << "60 px of a 480 px half: absolute";
  EXPECT_NEAR(o.f.preview->maskDraft()->height, 30.0 / 270 * 0.5 * 2, 1e-9);
  o.release({420, 240});
  EXPECT_EQ(o.f.session().undoPosition(kSequence), undo + 1) << "one mask edit";
  EXPECT_NEAR(o.shown().width, 0.125, 1e-9);
}

TEST(MaskInteractionOverlayTest, AnObscureRegionDoesNotRotateAndStaysWithinThree) {
  MaskOverlay o(true);
  ASSERT_TRUE(o.obscureMode());
  const SelectionCorners h = o.geometry().handles(o.shown());
  // Diagonally 15 px out on both axes is 21 px from the corner: past the 9 px resize reach but
  // still in the rotation ring.
  const QPointF outside = h[0] - QPointF(15, 15);
  o.move(outside);
  o.release(outside);
  EXPECT_EQ(o.maskOverlay().hoverCursor(), SelectionCursor::grab) << "the ring still shows its hand";
  o.press(outside);
  o.move(outside + QPointF(-20, 30));
  EXPECT_FALSE(o.maskOverlay().dragHandle()) << "but no rotation starts";
  o.release(outside + QPointF(-20, 30));
  o.press(h[2]);
  o.move(h[2] + QPointF(10, 10));
  // From a centre within the picture this is over 4000 px on both axes, while a width of 3 needs 3
  // × 960 / 2 = 1440 px, so the limit decides the result.
  o.move({5000, 5000});
  EXPECT_DOUBLE_EQ(o.f.preview->obscureDraft()->width, 3);
  EXPECT_DOUBLE_EQ(o.f.preview->obscureDraft()->height, 3);
  o.release({5000, 5000});
  EXPECT_DOUBLE_EQ(o.shown().width, 3);
}

TEST(MaskInteractionOverlayTest, AnEllipseShowsItsOutlineInsideTheBox) {
  MaskOverlay o;
  const QImage image = o.grab();
  // On the ellipse at 45° (649.7, 365.5): blue, where the box has no line.
  QColor seen(Qt::transparent);
  // The outline is antialiased and falls between pixels, so the strongest of 16 pixels around the
  // point is taken instead of a single one.
  for (int y = 364; y <= 367; ++y) {
    for (int x = 648; x <= 651; ++x) {
      if (image.pixelColor(x, y).alpha() > seen.alpha()) seen = image.pixelColor(x, y);
    }
  }
  EXPECT_GT(seen.alpha(), 100);
  EXPECT_GT(seen.blue(), seen.red()) << "0xFF0099FF";
  EXPECT_EQ(image.pixelColor(480, 270).alpha(), 0) << "nothing inside";
  // Forcing the alpha bits to opaque leaves only the colour to compare, which must be white at the
  // box's top-left corner.
  EXPECT_EQ(image.pixel(240, 135) | 0xFF000000, 0xFFFFFFFF) << "a handle";
}

}  // namespace
}  // namespace velmor::preview::testing
