/*
 * Runs the picture panel beside a started preview and checks both sides of an edit: the live
 * transform that the preview shows and the record that the session stores. An adapter lets the
 * panel edit through the preview fixture's session, and a provider override hands it the fixture's
 * own controller. Tests send Qt mouse and key events or act on the preview directly, then settle,
 * which drains the executor and the Qt event queue in turn. Until a scrub is released its value
 * lives in the preview alone; the release turns it into one undo entry. The last test stands apart
 * and covers a timeline that fails to open.
 */
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include "properties_test_support.hpp"
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/picture_properties.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace {

// The program preview's timeline, open for the inspector.
class PreviewTimelineSession final : public PropertyEditSession {
 public:
  // Keeps a reference to the fixture, which therefore has to outlive this session.
  explicit PreviewTimelineSession(preview::testing::PreviewFixture& f) : f_(f) {}
  editor::EditorSession& editorSession() override { return f_.session(); }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return f_.active; }
  // The sequence id is ignored: the fixture's one view answers whatever is asked for.
  timeline_ui::TimelineViewController& view(const timeline::SequenceId&) override { return *f_.view; }

 private:
  preview::testing::PreviewFixture& f_;
};

// The picture panel of clip "v" (10 s) at 1 s beside a started preview on the scripted engine.
class PicturePreviewTest : public ::testing::Test {
 protected:
  // The preview is started and the playhead placed before the panel is built, so the panel finds
  // both ready in its constructor. The lookup of "v" is dereferenced unchecked and relies on the
  // fixture's document having that clip.
  PicturePreviewTest() : window(testing::inspectorTheme(), {340, 1100}) {
    f.start();
    f.view->seekTo(preview::testing::kSecond);
    f.runUntilIdle();
    const timeline::TimelineQuery& query = f.view->version().kernel()->sharedQuery();
    const timeline::ElementRecord record = query.element(*query.elementById(timeline::ElementId("v")));
    panel = new PictureProperties(
        {"project-1", "timeline-1", &session, &container, preview::testing::kSequence, record, false}, &window.root());
    panel->setGeometry(0, 0, 340, 1080);
    window.show();
    settleWithPreview();
  }
  // Work on one queue can post to the other, so a single pass is not enough. The passes are
  // bounded at four: a longer chain would still be unfinished on return.
  void settleWithPreview() {
    for (int i = 0; i < 4; ++i) {
      f.runUntilIdle();
      QApplication::processEvents();
    }
  }
  PropertyNumberInput* input(const std::string& key) {
    return window.root().window()->findChild<PropertyNumberInput*>(QString::fromStdString(key));
  }
  // Reads the session's current layout and not the preview, so a live edit stays invisible here
  // until it is committed.
  [[nodiscard]] editor::ClipTransform storedV() {
    const timeline::TimelineQuery& query =
        f.session().layout(preview::testing::kSequence).kernel().current()->sharedQuery();
    return editor::ClipTransform::fromRecord(query.element(*query.elementById(timeline::ElementId("v"))));
  }

  // The session and the container refer to this fixture. It is declared first and so destroyed
  // last.
  preview::testing::PreviewFixture f;
  PreviewTimelineSession session{f};
  // The preview is the fixture's; the provider hands it out without owning it.
  providers::ProviderContainer container{
      f.executor(),
      {editorPreviewProvider(EditorPreviewKey{"project-1", "timeline-1"})
           .overrideWithValue(EditorPreview(f.preview.get(), [](preview::PreviewController*) {}))}};
  testing::TestWindow window;
  PictureProperties* panel = nullptr;
};

TEST_F(PicturePreviewTest, AScrubShowsOnThePreviewAndItsReleaseIsOneEdit) {
  const int before = f.session().undoPosition(preview::testing::kSequence);
  ui::AppScrubLabel* label = input("picture-rotation")->scrubLabel();
  ASSERT_NE(label, nullptr);
  const QPoint at = label->rect().center();
  // The drag goes 20 pixels in two steps and the rotation ends at 20, one degree per pixel. The
  // stored value stays 0 until the button is released.
  QTest::mousePress(label, Qt::LeftButton, {}, at);
  QTest::mouseMove(label, at + QPoint(10, 0));
  QTest::mouseMove(label, at + QPoint(20, 0));
  settleWithPreview();
  ASSERT_NE(f.preview->transforms().active(), nullptr) << "the scrub is the preview's live edit";
  EXPECT_EQ(f.preview->transforms().active()->value().rotation, 20);
  EXPECT_FALSE(panel->blocked()) << "its own scrub does not block the panel";
  EXPECT_EQ(storedV().rotation, 0);
  QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(20, 0));
  settleWithPreview();
  EXPECT_EQ(f.preview->transforms().active(), nullptr);
  EXPECT_EQ(storedV().rotation, 20);
  // Two moves and a release add a single undo entry, so one undo takes back the whole scrub.
  EXPECT_EQ(f.session().undoPosition(preview::testing::kSequence), before + 1);
}

TEST_F(PicturePreviewTest, ACanvasEditBlocksThePanelWithoutGreyingIt) {
  const std::optional<preview::PreviewVisual> visual = f.preview->visualForProperties(timeline::ElementId("v"));
  ASSERT_TRUE(visual);
  // Begins a transform edit on the preview itself, which the panel did not start; that is the
  // difference from the panel's own scrub, which leaves it unblocked.
  const std::shared_ptr<preview::PreviewTransformEdit> edit = f.preview->transforms().begin(*visual);
  ASSERT_NE(edit, nullptr);
  settleWithPreview();
  EXPECT_TRUE(panel->blocked());
  EXPECT_TRUE(panel->isEnabled());
  QLineEdit* x = input("picture-x")->lineEdit();
  EXPECT_TRUE(x->isEnabled()) << "not greyed";
  // The field stays enabled so that it keeps its normal look, and loses its focus policy so that
  // the keyboard cannot enter it.
  EXPECT_EQ(x->focusPolicy(), Qt::NoFocus);
  // A press there lands on the panel's cover, not on the field.
  QWidget* under = panel->childAt(x->mapTo(panel, x->rect().center()));
  // childAt gives the deepest child at that point, or null. The checks accept either as long as it
  // is neither the line edit nor something inside it.
  EXPECT_NE(under, x);
  EXPECT_FALSE(under != nullptr && x->isAncestorOf(under));
  edit->cancel();
  settleWithPreview();
  EXPECT_FALSE(panel->blocked());
  EXPECT_NE(x->focusPolicy(), Qt::NoFocus);
}

TEST_F(PicturePreviewTest, TheDistortionButtonStartsAndFinishesTheCanvasHandles) {
  auto* edit = window.root().window()->findChild<QAbstractButton*>("distortion-edit");
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(edit->isEnabled());
  QTest::mouseClick(edit, Qt::LeftButton);
  settleWithPreview();
  ASSERT_EQ(f.preview->distortionEditingElement(), std::optional(timeline::ElementId("v")));
  EXPECT_FALSE(f.preview->canvasEditing()->perspective);
  // The mode switches the handles at once while they are shown.
  auto* mode = dynamic_cast<ui::AppSelect<int>*>(window.root().window()->findChild<QWidget*>("distortion-mode"));
  ASSERT_NE(mode, nullptr);
  // Calls the select's handler directly instead of opening its list. The value 1 turns the
  // perspective handles on.
  mode->config().onChanged(1);
  settleWithPreview();
  EXPECT_TRUE(f.preview->canvasEditing()->perspective);
  QTest::mouseClick(window.root().window()->findChild<QAbstractButton*>("distortion-edit"), Qt::LeftButton);
  settleWithPreview();
  EXPECT_EQ(f.preview->distortionEditingElement(), std::nullopt);
  // Started again, the section that goes takes its handles with it.
  QTest::mouseClick(window.root().window()->findChild<QAbstractButton*>("distortion-edit"), Qt::LeftButton);
  settleWithPreview();
  ASSERT_TRUE(f.preview->distortionEditingElement());
  // A deleted child leaves its parent's list, so the window will not delete it again; the pointer
  // is cleared because it now dangles.
  delete panel;
  panel = nullptr;
  settleWithPreview();
  EXPECT_EQ(f.preview->distortionEditingElement(), std::nullopt);
}

TEST_F(PicturePreviewTest, AnAlignmentButtonMovesTheClipsBoundsToTheCanvasEdge) {
  testing::typeInto(input("picture-scale-x")->lineEdit(), "50");
  QTest::keyClick(input("picture-scale-x")->lineEdit(), Qt::Key_Return);
  settleWithPreview();
  ASSERT_DOUBLE_EQ(storedV().scale, 0.5);
  // Counted after the scale edit, so the check below sees just the alignment's entry.
  const int before = f.session().undoPosition(preview::testing::kSequence);
  QTest::mouseClick(window.root().window()->findChild<QAbstractButton*>("picture-align-left"), Qt::LeftButton);
  settleWithPreview();
  // Positions are fractions of the canvas measured from its centre, so the left edge is at -0.5.
  // At scale 0.5 the clip reaches 0.25 to each side, which puts its centre at -0.5 + 0.25 = -0.25.
  EXPECT_NEAR(storedV().x, -0.25, 1e-9) << "half the canvas less half the clip";
  EXPECT_EQ(f.session().undoPosition(preview::testing::kSequence), before + 1);
  EXPECT_EQ(panel->failureText(), "");
}

TEST_F(PicturePreviewTest, APlayheadMoveUnderAScrubCancelsItAndRestoresThePreview) {
  ui::AppScrubLabel* label = input("picture-rotation")->scrubLabel();
  const QPoint at = label->rect().center();
  QTest::mousePress(label, Qt::LeftButton, {}, at);
  QTest::mouseMove(label, at + QPoint(10, 0));
  QTest::mouseMove(label, at + QPoint(30, 0));
  settleWithPreview();
  ASSERT_NE(f.preview->transforms().active(), nullptr);
  // The button is still down when the playhead moves. The scrub belongs to the old time, so it has
  // to end without writing to the new one.
  f.view->seekTo(2 * preview::testing::kSecond);
  QTest::mouseMove(label, at + QPoint(40, 0));
  settleWithPreview();
  EXPECT_FALSE(panel->scrubbing());
  EXPECT_EQ(f.preview->transforms().active(), nullptr) << "the live edit is cancelled";
  const std::optional<editor::ClipTransform> shown = f.preview->transforms().valueFor(timeline::ElementId("v"));
  // Two outcomes are accepted: the preview holds no override for the clip at all, or it holds one
  // with the stored rotation of 0.
  EXPECT_TRUE(!shown || shown->rotation == 0) << "the preview shows the stored rotation again";
  // The late release belongs to a scrub that is already cancelled, and must not commit the 40
  // pixels.
  QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(40, 0));
  settleWithPreview();
  EXPECT_EQ(storedV().rotation, 0);
  EXPECT_EQ(f.session().undoPosition(preview::testing::kSequence), 0);
}

// The inspector's panels read the preview when they are made: a timeline whose session failed to
// open gives them none, rather than a failure out of their constructor.
TEST(InspectorPreviewTest, ASessionThatFailedToOpenGivesNoPreview) {
  async::ManualExecutor executor;
  providers::ProviderContainer container(
      executor,
      std::vector<providers::Override>{
          workspace::editorTimelineProvider({"project-1", "timeline-1"})
              .overrideWith([](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
                throw std::runtime_error("disk");
                // Never reached, but the co_return makes the lambda a coroutine. The exception is
                // therefore kept in the returned task, as with a real failed open, instead of
                // leaving the call itself.
                co_return nullptr;
              })});
  const EditorPreviewKey key{"project-1", "timeline-1"};
  // The subscription keeps the provider in use while the executor runs the failing open to its
  // end.
  providers::Subscription watching = container.listen(editorPreviewProvider(key), [](auto, const auto&) {});
  executor.runUntilIdle();
  EditorPreview shown;
  EXPECT_NO_THROW(shown = container.read(editorPreviewProvider(key)));
  EXPECT_EQ(shown, nullptr);
}

}  // namespace
}  // namespace velmor::features::properties
