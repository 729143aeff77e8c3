/*
 * Operates the picture panel through its fields, buttons and scrub labels while no preview exists,
 * and reads the outcome from the clip's record, the undo position and the widgets. One helper
 * writes a starting transform through the property commands, past the panel, while others type or
 * scrub as a user would; they settle the executor and the Qt queue before returning. Typed values
 * are committed on Return and scrubs on release. Tests that count edits note the undo position
 * after the setup, because the setup adds an entry too.
 */
#include <velmor/features/properties/picture_properties.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace {

using editor::ClipTransform;
using testing::FixtureTimelineSession;
using timeline_ui::testing::kFrame;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The picture panel of clip "a" (0 to 2 s, playhead at 1 s) on a 1920 × 1080 canvas, without a
// preview.
class PicturePanelTest : public ::testing::Test {
 protected:
  // The playhead is moved before the panel is built, so the panel starts at a time inside the
  // clip. The root widget is the panel's parent and deletes it.
  PicturePanelTest() : window(testing::inspectorTheme(), {340, 1100}) {
    session.fixture.view->seekTo(kSecond);
    panel = new PictureProperties(
        {"project-1", "timeline-1", &session, &container, kSequence, session.record("a"), false}, &window.root());
    panel->setGeometry(0, 0, 340, 1080);
    window.show();
    settlePicture();
  }
  // Each pass drains the executor and then the Qt events, since either can give the other new
  // work.
  void settlePicture() {
    for (int i = 0; i < 3; ++i) {
      session.executor().runUntilIdle();
      QApplication::processEvents();
    }
  }
  PropertyNumberInput* field(const std::string& key) {
    return window.root().window()->findChild<PropertyNumberInput*>(QString::fromStdString(key));
  }
  QAbstractButton* button(const std::string& key) {
    return window.root().window()->findChild<QAbstractButton*>(QString::fromStdString(key));
  }
  // The fatal check on a missing field leaves just this helper, not the calling test, which goes
  // on with its next line.
  void type(const std::string& key, const QString& text) {
    PropertyNumberInput* input = field(key);
    ASSERT_NE(input, nullptr) << key;
    testing::typeInto(input->lineEdit(), text);
    QTest::keyClick(input->lineEdit(), Qt::Key_Return);
    settlePicture();
  }
  // Goes through the session's commands, so it adds an undo entry like a user's edit. The changes
  // are copied into the lambda.
  void store(editor::ClipTransformChanges changes) {
    editor::EditorPropertyCommands(session.editorSession())
        .setTransform([changes](const ClipTransform& t) { return t.copyWith(changes); }, "a", kSequence, kSecond);
    settlePicture();
  }
  // Reads the record without a time, so it gives the clip's base values and not those of a key at
  // the playhead.
  [[nodiscard]] ClipTransform stored() { return ClipTransform::fromRecord(session.record("a")); }
  // Presses the field's label, drags it by `dx` pixels and, unless told not to, releases it.
  ui::AppScrubLabel* scrubBy(const std::string& key, int dx, bool release = true) {
    ui::AppScrubLabel* label = field(key)->scrubLabel();
    const QPoint at = label->rect().center();
    QTest::mousePress(label, Qt::LeftButton, {}, at);
    QTest::mouseMove(label, at + QPoint(dx / 2, 0));
    QTest::mouseMove(label, at + QPoint(dx, 0));
    // When release is false the button stays down, and the caller has to send the release on the
    // same label itself.
    if (release) QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(dx, 0));
    settlePicture();
    return label;
  }

  FixtureTimelineSession session;
  providers::ProviderContainer container{session.executor()};
  testing::TestWindow window;
  PictureProperties* panel = nullptr;
};

TEST_F(PicturePanelTest, TheLockedScaleKeepsTheOtherAxisInsideItsRange) {
  // The locked ratio is 2 to 1, so what is typed for one axis sets the other as well, and both
  // have to stay between 1% and 10000%.
  store({.scale = 2, .scaleY = 1});
  ASSERT_TRUE(panel->aspectLocked());
  const struct {
    const char* key;
    QString typed;
    bool applied;
  } cases[] = {
      {"picture-scale-x", "20000", false}, {"picture-scale-x", "1", false},  {"picture-scale-y", "5001", false},
      {"picture-scale-x", "10000", true},  {"picture-scale-x", "200", true}, {"picture-scale-y", "5000", true},
  };
  // With the ratio of 2, 1% on x would need 0.5% on y, and 5001% on y would need 10002% on x, so
  // both are refused. At the limits, 10000% on x gives 5000% on y, and the reverse. The order
  // matters: 200% on x is a real edit because the case before it left x at 10000%.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.typed.toStdString());
    const int before = session.fixture.undoPosition();
    type(c.key, c.typed);
    EXPECT_EQ(session.fixture.undoPosition(), before + (c.applied ? 1 : 0));
    EXPECT_EQ(field(c.key)->error(), c.applied ? PropertyInputError::none : PropertyInputError::notApplied);
    if (c.applied) {
      EXPECT_DOUBLE_EQ(stored().scale / stored().scaleY, 2) << "the aspect holds";
    }
  }
  // Unlocked, each axis on its own from 1% up.
  QTest::mouseClick(button("picture-lock"), Qt::LeftButton);
  settlePicture();
  ASSERT_FALSE(panel->aspectLocked());
  type("picture-scale-x", "0.5");
  EXPECT_EQ(field("picture-scale-x")->error(), PropertyInputError::notApplied);
  type("picture-scale-x", "50");
  EXPECT_DOUBLE_EQ(stored().scale, 0.5);
  // The last locked case left scaleY at 50. It is still 50 here, so the unlocked x edit did not
  // touch it.
  EXPECT_DOUBLE_EQ(stored().scaleY, 50);
}

TEST_F(PicturePanelTest, PositionAndRotationAreCommittedAsTyped) {
  // The fields take canvas pixels and the record stores fractions: 108 / 1080 is 0.1 and -96 /
  // 1920 is -0.05.
  type("picture-y", "108");
  EXPECT_DOUBLE_EQ(stored().y, 0.1) << "y grows downwards; the stored parameter is its negation";
  type("picture-x", "-96");
  EXPECT_DOUBLE_EQ(stored().x, -0.05);
  type("picture-rotation", "400");
  EXPECT_EQ(stored().rotation, 400) << "a typed rotation is not wrapped";
  EXPECT_EQ(field("picture-rotation")->config().value, 400);
}

TEST_F(PicturePanelTest, MixedCornersShowADashAndTheFourFields) {
  // One corner at 20 and three at 10 have no common value to show, so the shared field falls back
  // to a dash.
  store(
      {.cornerRadius = 10, .topLeftRadius = 10, .topRightRadius = 10, .bottomRightRadius = 20, .bottomLeftRadius = 10});
  EXPECT_EQ(field("picture-corner-radius")->displayText(), "\u2014");
  EXPECT_TRUE(field("picture-corner-top-left")->isVisibleTo(panel));
  type("picture-corner-radius", "5");
  // A value typed into the shared field overwrites all four corners, including the one that
  // differed.
  EXPECT_EQ(stored().cornerRadii(), (std::array<double, 4>{5, 5, 5, 5}));
  EXPECT_FALSE(field("picture-corner-top-left")->isVisibleTo(panel)) << "equal corners hide them again";
  QTest::mouseClick(button("picture-independent-corners"), Qt::LeftButton);
  settlePicture();
  EXPECT_TRUE(field("picture-corner-bottom-right")->isVisibleTo(panel));
  type("picture-corner-bottom-right", "7");
  // The third entry is the bottom-right corner; the other three keep the 5 from the shared field.
  EXPECT_EQ(stored().cornerRadii(), (std::array<double, 4>{5, 5, 7, 5}));
}

TEST_F(PicturePanelTest, ARotationScrubWrapsAndCommitsOnceWithoutAPreview) {
  store({.rotation = 170});
  const int before = session.fixture.undoPosition();
  // Dragging 20 pixels from 170 gives 190, which a scrub wraps by a full turn to -170. A typed
  // rotation is kept as it is.
  scrubBy("picture-rotation", 20, false);
  EXPECT_TRUE(panel->scrubbing());
  EXPECT_EQ(field("picture-rotation")->config().value, -170);
  EXPECT_EQ(stored().rotation, 170) << "nothing written while the pointer moves";
  QTest::mouseRelease(field("picture-rotation")->scrubLabel(), Qt::LeftButton, {},
                      field("picture-rotation")->scrubLabel()->rect().center() + QPoint(20, 0));
  settlePicture();
  EXPECT_FALSE(panel->scrubbing());
  EXPECT_EQ(stored().rotation, -170);
  EXPECT_EQ(session.fixture.undoPosition(), before + 1);
}

TEST_F(PicturePanelTest, AStaleOrUnmovedScrubCommitsNothing) {
  const int before = session.fixture.undoPosition();
  // Back to where it started.
  ui::AppScrubLabel* label = field("picture-x")->scrubLabel();
  const QPoint at = label->rect().center();
  QTest::mousePress(label, Qt::LeftButton, {}, at);
  QTest::mouseMove(label, at + QPoint(30, 0));
  // Returning to the press position brings the value back to where it began, so the release has
  // nothing to commit.
  QTest::mouseMove(label, at);
  QTest::mouseRelease(label, Qt::LeftButton, {}, at);
  settlePicture();
  EXPECT_EQ(session.fixture.undoPosition(), before);
  // The playhead moves under a scrub.
  scrubBy("picture-x", 40, false);
  ASSERT_TRUE(panel->scrubbing());
  session.fixture.view->seekTo(kSecond + kFrame);
  // The playhead has moved on by one frame, so this further move finds the scrub stale; it ends
  // the scrub instead of changing the value.
  QTest::mouseMove(label, at + QPoint(60, 0));
  settlePicture();
  EXPECT_FALSE(panel->scrubbing());
  QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(60, 0));
  settlePicture();
  EXPECT_EQ(session.fixture.undoPosition(), before);
  EXPECT_EQ(stored().x, 0);
}

TEST_F(PicturePanelTest, APlayheadOverAClipWithoutKeysUpdatesNothingUnlessFocused) {
  const int before = panel->updates();
  for (int i = 0; i < 1000; ++i) {
    // Walks frames 0 to 39 twenty-five times over. Without keys the shown values do not depend on
    // the time, so the update count has to stand still.
    session.fixture.view->seekTo(kFrame * (i % 40));
    session.executor().runUntilIdle();
  }
  EXPECT_EQ(panel->updates(), before);
  field("picture-x")->lineEdit()->setFocus();
  QApplication::processEvents();
  // Taken after the focus change, so an update caused by focusing alone cannot satisfy the check
  // below.
  const int focused = panel->updates();
  session.fixture.view->seekTo(kSecond / 2);
  settlePicture();
  EXPECT_GT(panel->updates(), focused);
}

TEST_F(PicturePanelTest, AKeyedChannelShowsItsToolsAndTheKeyButtonToggles) {
  EXPECT_EQ(window.root().window()->findChild<QWidget*>("picture-key-tools-position"), nullptr);
  QTest::mouseClick(button("picture-key-position"), Qt::LeftButton);
  settlePicture();
  const editor::ClipParameterAnimation keys(session.record("a"), kSecond);
  // One position channel covers two stored parameters, and a single click has to key both of them.
  EXPECT_TRUE(keys.keyed(std::vector<std::string>{"canvas.position.x", "canvas.position.y"}));
  ASSERT_NE(button("picture-key-previous-position"), nullptr);
  EXPECT_FALSE(button("picture-key-previous-position")->isEnabled()) << "a key at the playhead is neither";
  EXPECT_FALSE(button("picture-key-next-position")->isEnabled());
  // The key there is linear: the menu marks that entry.
  QTest::mouseClick(button("picture-key-menu-position"), Qt::LeftButton);
  settlePicture();
  std::vector<std::string> marked;
  for (ui::AppMenuItem* item : testing::descendants<ui::AppMenuItem>(window.root().window())) {
    // The selected flag is optional; an entry that has none counts as unmarked.
    if (item->isVisible() && item->config().selected.value_or(false)) marked.push_back(item->config().label);
  }
  EXPECT_EQ(marked, std::vector<std::string>{"Linear"});
  // Escape closes the menu through whichever widget holds the focus, and is skipped when none
  // does.
  if (QWidget* focus = QApplication::focusWidget()) QTest::keyClick(focus, Qt::Key_Escape);
  settlePicture();
  // Half a second lies before the key at one second, so there is now a next key to jump to, and
  // the button takes the playhead exactly there.
  session.fixture.view->seekTo(kSecond / 2);
  settlePicture();
  EXPECT_TRUE(button("picture-key-next-position")->isEnabled());
  QTest::mouseClick(button("picture-key-next-position"), Qt::LeftButton);
  settlePicture();
  EXPECT_EQ(session.fixture.view->playheadTick(), kSecond);
  // Keyed, a change outside the clip fails with the panel's sentence until the next good edit.
  session.fixture.view->seekTo(3 * kSecond);
  settlePicture();
  type("picture-x", "10");
  EXPECT_EQ(panel->failureText(), "Could not update picture properties");
  session.fixture.view->seekTo(kSecond);
  settlePicture();
  // The same text that failed at three seconds is accepted inside the clip, and its success clears
  // the failure sentence.
  type("picture-x", "10");
  EXPECT_EQ(panel->failureText(), "");
}

}  // namespace
}  // namespace velmor::features::properties
