// The transform overlay with real mouse and key events over the real controller and transform
// session (the scripted engine): what a press starts, distortion and perspective, Shift and Alt,
// guides, Escape, taps, a resize and a failing drag step.

#include <cmath>

#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include <velmor_editor/commands/clip_transform.hpp>

namespace velmor::preview::testing {
namespace {

using editor::testing::curve;
using Operation = PreviewInteractionOverlay::Operation;

// "v" at half size in the middle: on screen (240, 135) to (720, 405) of the 960 × 540 picture;
// with `withTop`, "w" connected above it covering the whole canvas.
std::vector<Clip> overlayClips(bool withTop) {
  std::vector<Clip> clips{{"v", "asset-v", 10}};
  if (withTop) clips.push_back({"w", "asset-w", 5, "", "v", 0});
  return clips;
}

struct TransformOverlay : OverlayFixture {
  explicit TransformOverlay(bool withTop = false) : OverlayFixture(overlayClips(withTop)) {
    // This publish is an undo entry of its own, so a test starts at undo position 1, not 0.
    publish("v", {curve("canvas.scale.x", 0.5), curve("canvas.scale.y", 0.5)});
    f.view->seekTo(kSecond);
    settle();
    f.preview->selectVisual(ElementId("v"));
    settle();
  }
  // The shared pointer lets a test keep an edit and ask whether it was cancelled after the overlay
  // has let go of it.
  [[nodiscard]] std::shared_ptr<PreviewTransformEdit> active() { return f.preview->transforms().active(); }
  // Leaves the button down so that the caller can inspect the running drag; the caller must
  // release it.
  [[nodiscard]] std::optional<Operation> startAt(QPointF at, QPointF to) {
    press(at);
    move(to);
    return transformOverlay().dragOperation();
  }
};

TEST(PreviewInteractionOverlayTest, APressPicksTheHandleTheRingOrTheTopmostClip) {
  TransformOverlay o(true);
  // The corner is at (240, 135), so this is exactly on the 9 px limit, which still counts. "w"
  // covers the same point, but the handles of the selected "v" are tried before the clips.
  EXPECT_EQ(o.startAt({249, 135}, {260, 140}), Operation::scale) << "9 px from a corner";
  EXPECT_EQ(o.active()->visual().elementId, ElementId("v"));
  o.key(Qt::Key_Escape);
  EXPECT_FALSE(o.transformOverlay().dragOperation());
  o.release({260, 140});
  EXPECT_EQ(o.startAt({230, 135}, {220, 160}), Operation::rotate) << "10 px outside the frame";
  o.key(Qt::Key_Escape);
  o.release({220, 160});
  // "v" is selected again so that the next press is judged against its frame and not taken by "w"
  // merely because "w" was selected.
  o.f.preview->selectVisual(ElementId("v"));
  o.settle();
  // 15 px in on both axes is 21 px from the corner. The rotation ring lies only outside the frame,
  // so the press falls through to the clips.
  EXPECT_EQ(o.startAt({255, 150}, {265, 160}), Operation::move) << "inside, 21 px from the corner";
  EXPECT_EQ(o.active()->visual().elementId, ElementId("w")) << "the topmost clip under the pointer";
  o.release({265, 160});
  // The cancelled scale and rotation left no entry: 1 from the fixture's publish plus 1 from the
  // move.
  EXPECT_EQ(o.f.session().undoPosition(kSequence), 2) << "the scale edit and one commit of the move";
}

TEST(PreviewInteractionOverlayTest, ADragCommitsOneTransformAndATapSelectsTheUpperClip) {
  TransformOverlay o(true);
  const std::int64_t undo = o.f.session().undoPosition(kSequence);
  o.f.preview->selectVisual(ElementId("v"));
  o.settle();
  // 48 of 960 screen px is 0.05 of the width, the same as 96 of 1920 canvas px; the stored x is
  // that fraction.
  o.drag({480, 270}, {528, 270});
  EXPECT_EQ(o.f.session().undoPosition(kSequence), undo + 1);
  EXPECT_NEAR(o.stored("w").x, 96.0 / 1920, 1e-9) << "the topmost clip moved by 48 screen px";
  o.press({300, 300});
  o.release({300, 300});
  EXPECT_EQ(o.f.preview->selectedVisualIds(), std::vector<ElementId>{ElementId("w")});
}

TEST(PreviewInteractionOverlayTest, DistortionCornersMoveAloneOrMirroredInPerspective) {
  for (const bool perspective : {false, true}) {
    TransformOverlay o;
    o.f.preview->setDistortionEditing(ElementId("v"), nullptr, perspective);
    o.settle();
    EXPECT_EQ(o.startAt({240, 135}, {260, 145}), Operation::distort);
    // The offsets are fractions of the clip's own frame, which is 480 × 270 on screen: 48 / 480 =
    // 0.1 and 27 / 270 = 0.1. Measured against the whole picture they would be half that.
    o.move({288, 162});  // right by a tenth of the frame, down by a tenth
    o.release({288, 162});
    const auto c = o.stored("v").distortion.corners();
    EXPECT_NEAR(c[0].first, 0.1, 1e-9) << perspective;
    EXPECT_NEAR(c[0].second, 0.1, 1e-9);
    EXPECT_NEAR(c[1].first, perspective ? -0.1 : 0, 1e-9) << "the paired corner mirrors";
    EXPECT_NEAR(c[1].second, perspective ? 0.1 : 0, 1e-9) << "and moves down alike";
    EXPECT_DOUBLE_EQ(c[2].first, 0);
    EXPECT_DOUBLE_EQ(c[3].second, 0);
  }
}

TEST(PreviewInteractionOverlayTest, ShiftTurnsInStepsOf15Degrees) {
  TransformOverlay o;
  o.press({230, 135});
  o.move({228, 150}, Qt::ShiftModifier);
  // Seen from the centre (480, 270), the pointer has turned by about 14° since the press, so the
  // nearest step is 15° and not 0. A much shorter move would round to 0 and fail the check below.
  o.move({200, 200}, Qt::ShiftModifier);
  ASSERT_EQ(o.transformOverlay().dragOperation(), Operation::rotate);
  const double angle = o.active()->value().rotation;
  EXPECT_NE(angle, 0);
  EXPECT_DOUBLE_EQ(std::fmod(angle, 15), 0) << angle;
  // The same drag goes on without the modifier: Shift is read on each move, not fixed at the
  // press.
  o.move({200, 201});
  EXPECT_NE(std::fmod(o.active()->value().rotation, 15), 0) << "without Shift the angle is free";
  o.release({200, 201});
}

TEST(PreviewInteractionOverlayTest, AltUnsnapsAndSnapsAgainWithoutMotionAndGuidesShowTheLine) {
  TransformOverlay o;
  o.press({480, 270});
  o.move({400, 270});
  o.move({243, 270});  // the left edge 6 canvas px from 0, within the 10.8 px threshold
  ASSERT_TRUE(o.active());
  // The pointer went 237 screen px, or 474 canvas px, to the left. The left edge started at canvas
  // x 480, so snapping adds the missing 6 px: -480 / 1920 = -0.25.
  EXPECT_NEAR(o.active()->value().x, -0.25, 1e-9) << "snapped: the left edge on 0";
  ASSERT_TRUE(o.transformOverlay().dragSnap());
  const QImage guided = o.grab();
  EXPECT_EQ(guided.pixel(0, 270), kGuideColor) << "the guide on the canvas edge";
  // No mouse event follows, so the key itself must recompute the position from the last pointer
  // place.
  o.key(Qt::Key_Alt);
  EXPECT_NEAR(o.active()->value().x, -474.0 / 1920, 1e-9) << "Alt: free";
  EXPECT_NE(o.grab().pixel(0, 270), kGuideColor) << "no guides while Alt is held";
  o.key(Qt::Key_Alt, false);
  EXPECT_NEAR(o.active()->value().x, -0.25, 1e-9) << "released: snapped again";
  o.release({243, 270});
}

TEST(PreviewInteractionOverlayTest, EscapeCancelsTheDragThenLeavesDistortionThenClearsTheSelection) {
  TransformOverlay o;
  o.press({480, 270});
  o.move({500, 270});
  // Kept here because active() need not return the edit once it is cancelled.
  const std::shared_ptr<PreviewTransformEdit> edit = o.active();
  ASSERT_TRUE(edit);
  o.key(Qt::Key_Escape);
  EXPECT_TRUE(edit->cancelled());
  o.release({500, 270});
  o.f.preview->setDistortionEditing(ElementId("v"));
  o.settle();
  o.key(Qt::Key_Escape);
  EXPECT_FALSE(o.f.preview->distortionEditingElement());
  // The second Escape must stop at distortion editing; the selection has to survive it for the
  // third to clear.
  EXPECT_FALSE(o.f.preview->selectedVisualIds().empty());
  o.key(Qt::Key_Escape);
  EXPECT_TRUE(o.f.preview->selectedVisualIds().empty());
}

TEST(PreviewInteractionOverlayTest, AResizeOfThePictureCancelsTheEdit) {
  TransformOverlay o;
  o.press({480, 270});
  o.move({500, 280});
  const std::shared_ptr<PreviewTransformEdit> edit = o.active();
  ASSERT_TRUE(edit);
  // 800 × 450 is 16:9 too, so the picture shrinks as a whole. A drag begun at 960 px wide would
  // measure its screen distances on the wrong scale.
  o.canvas->resize(800, 450);
  o.settle();
  EXPECT_TRUE(edit->cancelled());
  EXPECT_FALSE(o.transformOverlay().dragOperation());
  o.release({500, 280});
  EXPECT_EQ(o.f.session().undoPosition(kSequence), 1) << "only the fixture's own edit";
}

TEST(PreviewInteractionOverlayTest, APressPausesPlayback) {
  TransformOverlay o;
  const auto played = watch(o.f.preview->togglePlayback());
  o.settle();
  ASSERT_TRUE(o.f.preview->playing());
  // Pauses from before the press are taken off, so the check sees only the one it causes.
  const std::size_t pauses = o.f.engine->count("pause");
  // This point is 140 px left of the frame, beyond handles and ring, so pausing does not depend on
  // hitting the selected clip.
  o.press({100, 100});
  EXPECT_EQ(o.f.engine->count("pause"), pauses + 1);
  o.release({100, 100});
}

TEST(PreviewInteractionOverlayTest, AFailingDragStepEndsThatDragAndTheOverlayStaysUsable) {
  TransformOverlay o;
  o.press({480, 270});
  // A valid step comes first, so the failure hits a drag that is already running.
  o.move({500, 270});
  o.move({2'000'000'000, 270});  // beyond any valid position
  ASSERT_EQ(o.failures.size(), 1U);
  try {
    // An exception_ptr does not show its message; rethrowing is the way to read it. It came
    // through the handler the fixture gave the overlay, not out of the event delivery.
    std::rethrow_exception(o.failures[0]);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid canvas transform"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(o.transformOverlay().dragOperation());
  o.release({2'000'000'000, 270});
  o.drag({480, 270}, {500, 270});
  // 20 screen px are 40 canvas px. Had the failed drag committed its first 20 px, the clip would
  // now stand at 80 / 1920.
  EXPECT_NEAR(o.stored("v").x, 40.0 / 1920, 1e-9) << "the next drag commits";
}

}  // namespace
}  // namespace velmor::preview::testing
