/*
 * Drives the distortion section of one clip through its own fields and buttons, then checks what
 * reaches the session. Text typed into a corner field becomes an edit, which the tests read back
 * both as eight stored fractions of the frame and as the pixel value the field shows. The session
 * queues its work, so every step has to settle before its result is read.
 */
#include <velmor/features/properties/distortion_properties.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"
#include <velmor/features/properties/property_edit_controller.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties {
namespace {

using testing::FixtureTimelineSession;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The distortion section of clip "a" (0 to 2 s) on a 1920 × 1080 canvas, without a preview.
class DistortionSectionTest : public ::testing::Test {
 protected:
  DistortionSectionTest() : window(testing::inspectorTheme(), {320, 720}) {
    session.fixture.view->seekTo(kSecond);
    panel = new DistortionProperties(
        {"project-1", "timeline-1", &session, nullptr, kSequence, timeline::ElementId("a")}, &window.root());
    panel->setGeometry(0, 0, 320, 640);
    window.show();
    settleDistortion();
  }
  void settleDistortion() {
    // Executor work can queue Qt events and those can queue executor work, so a single pass may
    // leave an update half delivered.
    for (int i = 0; i < 3; ++i) {
      session.executor().runUntilIdle();
      QApplication::processEvents();
    }
  }
  template <class T = QWidget>
  T* part(const std::string& key) {
    return window.root().window()->findChild<T*>(QString::fromStdString(key));
  }
  void typeCorner(const std::string& key, const QString& text) {
    auto* input = part<PropertyNumberInput>(key);
    ASSERT_NE(input, nullptr) << key;
    testing::typeInto(input->lineEdit(), text);
    QTest::keyClick(input->lineEdit(), Qt::Key_Return);
    settleDistortion();
  }
  // Two values per corner, x before y. The bottom right corner is the third pair, so its y is at
  // index 5.
  [[nodiscard]] std::array<double, 8> stored() {
    return editor::ClipTransform::fromRecord(session.record("a")).distortion.values();
  }

  // Members are destroyed in reverse order, so the window and the panel it owns go while the
  // session they point to still exists.
  FixtureTimelineSession session;
  testing::TestWindow window;
  DistortionProperties* panel = nullptr;
};

TEST_F(DistortionSectionTest, ATypedCornerIsAFractionOfTheFrameAndResetZeroesAll) {
  ASSERT_EQ(panel->frameSize(), (std::pair<double, double>{1920, 1080}));
  // Across the frame's width, 96 / 1920 = 0.05. The next corner is measured against the height:
  // -54 / 1080 = -0.05.
  typeCorner("distortion-topLeft-x", "96");
  EXPECT_EQ(stored(), (std::array<double, 8>{0.05, 0, 0, 0, 0, 0, 0, 0}));
  typeCorner("distortion-bottomRight-y", "-54");
  EXPECT_EQ(stored()[5], -0.05);
  EXPECT_EQ(part<PropertyNumberInput>("distortion-bottomRight-y")->config().value, -54);
  // Taken after both typed edits, so the difference counts the reset alone, although it clears two
  // corners.
  const int before = session.fixture.undoPosition();
  QTest::mouseClick(part<QAbstractButton>("distortion-reset"), Qt::LeftButton);
  settleDistortion();
  EXPECT_EQ(stored(), (std::array<double, 8>{}));
  EXPECT_EQ(session.fixture.undoPosition(), before + 1) << "one edit";
  for (const char* key : {"distortion-topLeft-x", "distortion-bottomRight-y"}) {
    EXPECT_EQ(part<PropertyNumberInput>(key)->config().value, 0) << key;
  }
}

TEST_F(DistortionSectionTest, ANonConvexCornerFailsWithTheSentenceUntilTheNextRun) {
  // Top left moved past the top right corner.
  typeCorner("distortion-topLeft-x", "2880");
  EXPECT_EQ(stored(), (std::array<double, 8>{}));
  EXPECT_TRUE(panel->controller().failed());
  EXPECT_EQ(panel->errorText(), "Could not update. Finish active tasks and try again.");
  EXPECT_EQ(part<PropertyNumberInput>("distortion-topLeft-x")->error(), PropertyInputError::notApplied);
  // 10.8 / 1080 = 0.01 leaves the shape convex, and this accepted edit is what clears the failure
  // and its sentence.
  typeCorner("distortion-topLeft-y", "10.8");
  EXPECT_FALSE(panel->controller().failed());
  EXPECT_EQ(panel->errorText(), "");
  EXPECT_EQ(stored()[1], 0.01);
}

TEST_F(DistortionSectionTest, OutsideTheClipOrWithoutAPreviewControlsAreOff) {
  EXPECT_FALSE(part<QAbstractButton>("distortion-edit")->isEnabled()) << "no preview";
  EXPECT_TRUE(part<QAbstractButton>("distortion-reset")->isEnabled());
  EXPECT_TRUE(part<PropertyNumberInput>("distortion-topLeft-x")->config().enabled);
  // The clip ends at 2 s, so at 3 s the playhead has nothing of it to edit or key.
  session.fixture.view->seekTo(3 * kSecond);
  settleDistortion();
  for (const char* key : {"distortion-reset", "distortion-key", "distortion-topLeft-key"}) {
    EXPECT_FALSE(part<QAbstractButton>(key)->isEnabled()) << key;
  }
  for (const char* key : {"distortion-topLeft-x", "distortion-bottomLeft-y"}) {
    EXPECT_FALSE(part<PropertyNumberInput>(key)->config().enabled) << key;
  }
}

TEST_F(DistortionSectionTest, TheCornerKeyButtonKeysBothAxes) {
  QTest::mouseClick(part<QAbstractButton>("distortion-topRight-key"), Qt::LeftButton);
  settleDistortion();
  // Read at the playhead's time, where the button sets its keys. The top left corner is checked
  // too, to show that one corner's button leaves the others alone.
  const editor::ClipParameterAnimation keys(session.record("a"), kSecond);
  EXPECT_TRUE(keys.keyed(std::vector<std::string>{"canvas.distort.topRight.x", "canvas.distort.topRight.y"}));
  EXPECT_FALSE(keys.animated(std::vector<std::string>{"canvas.distort.topLeft.x"}));
}

}  // namespace
}  // namespace velmor::features::properties
