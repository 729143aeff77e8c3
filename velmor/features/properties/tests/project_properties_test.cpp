/*
 * Builds a project document in memory, loads it into a session fixture, and checks what the
 * project panel and its settings dialog show and write back. The panel is read as text rows; the
 * dialog is driven by presets and typed text, saved, and the result looked up in those rows. Both
 * widgets work on the one session held by the fixture class, so pending work has to be settled
 * after a save before the rows are read. Derived fixtures differ only in the document they start
 * from. Three tests without a session cover the ratio labels, number text and frame rate list.
 */
#include <velmor/features/properties/project_properties.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "clip_session_fixture.hpp"
#include "properties_test_support.hpp"
#include <velmor/features/properties/canvas_presets.hpp>
#include <velmor/features/properties/project_settings_dialog.hpp>

namespace velmor::features::properties {
namespace project_panel_test {

using namespace velmor::timeline;
using native_bridge::RenderColorSpace;
using testing::kClipSequence;

// "sequence-1" (named "Cut A" unless told otherwise) at `frame` per frame with one 3 s clip;
// none at all with `sequence` false.
project::TimelineDocument projectDocument(RationalTime frame, project::Json settings = project::Json::object(),
                                          bool sequence = true) {
  // Without a sequence the document has an empty list and no current id, so it carries neither a
  // frame rate nor a duration.
  if (!sequence) return project::TimelineDocument("timeline-1", "Main", {}, std::nullopt, {.settings = settings});
  // The clip takes 3 s out of a 20 s media range, so a total read from the media could not pass
  // for the expected 3.00 seconds.
  ElementDto clip(ElementId("av"), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(3, 1)),
                  RationalTime(3, 1),
                  {.payloadRef = PayloadRef("p-av"), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(20, 1))});
  // Ids tie the parts together: the storyline lists "av", the clip's id, and the clip's "p-av"
  // names the payload document added below.
  TimelineDto dto(kClipSequence, TimelineFormat(frame), StorylineId("primary"),
                  {StorylineDto(StorylineId("primary"), {ElementId("av")}, TimeDomain::serial)}, {std::move(clip)});
  return project::TimelineDocument(
      "timeline-1", "Main", {std::move(dto)}, kClipSequence,
      {.payloads = {project::PayloadDocument("p-av", "video", {{"videoTrackIndex", 0}}, {"clip"})},
       .settings = std::move(settings)});
}

// The deleter does nothing because the fixture keeps ownership; the returned pointer and its
// copies must not be used after the fixture is gone.
std::shared_ptr<workspace::EditorTimelineSession> shared(testing::ClipSessionFixture& f) {
  return {f.session.get(), [](workspace::EditorTimelineSession*) {}};
}

// Used as row indexes for the panel's value(), counting from 0 for timelineName to 6 for
// totalDuration, so a row moved in the panel has to move here too.
enum Row { timelineName, canvasSize, canvasRatio, colorSpace, currentSequence, frameRate, totalDuration };

class ProjectPanelTest : public ::testing::Test {
 protected:
  explicit ProjectPanelTest(project::TimelineDocument document = projectDocument(RationalTime(1, 25)))
      : f(document), window(testing::inspectorTheme(), {340, 600}) {
    window.show();
  }
  // Both widgets reach the session through a pointer that does not own it, so they go before the
  // members do. Deleting a child also takes it off its parent, so the window does not delete it
  // again, and a null pointer is fine for tests that opened neither.
  ~ProjectPanelTest() override {
    delete dialog;
    delete panel;
  }
  ProjectProperties& openPanel() {
    panel = new ProjectProperties({shared(f)}, &window.root());
    panel->setGeometry(0, 0, 340, 600);
    panel->show();
    settle();
    return *panel;
  }
  // Replaces an earlier dialog and restarts the close count, so `closes` speaks for the newest
  // dialog alone.
  ProjectSettingsDialog& openDialog() {
    delete dialog;
    closes = 0;
    // The callback only counts and leaves the dialog alive, which lets a test read its fields and
    // errors after a save.
    dialog = new ProjectSettingsDialog(shared(f), [this] { ++closes; }, &window.root());
    dialog->setGeometry(0, 0, 372, dialog->heightForWidth(372));
    dialog->show();
    settle();
    return *dialog;
  }
  void settle() {
    // The executor goes first, so that widget events posted by the session's work are handled in
    // the same call.
    f.executor.runUntilIdle();
    QApplication::processEvents();
  }
  void type(QLineEdit* edit, const QString& text) {
    testing::typeInto(edit, text);
    settle();
  }

  // Declared before the window, so it is built first and destroyed last, and widgets still under
  // the window go while the session exists.
  testing::ClipSessionFixture f;
  testing::TestWindow window;
  ProjectProperties* panel = nullptr;
  ProjectSettingsDialog* dialog = nullptr;
  int closes = 0;
};

TEST(ProjectCanvasLabels, ACanvasIsNamedByItsRatio) {
  testing::TestWindow window;
  // The label follows the ratio and not the size: 1280x720 and 3840x2160 both give 16:9. 1080x1350
  // is 4:5, which has no label of its own here and reads "Custom".
  const struct {
    double width, height;
    const char* label;
  } cases[] = {{1080, 1350, "Custom"}, {2160, 2160, "1:1"},  {1280, 720, "16:9"},
               {3840, 2160, "16:9"},   {1080, 1920, "9:16"}, {1440, 1080, "4:3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProjectCanvasLabel::label({c.width, c.height}, &window.root()), c.label) << c.width << "x" << c.height;
  }
}

TEST(ProjectNumbers, WholeValuesHaveNoDecimalsAndOthersTrimTheirZeros) {
  // 30000/1001 is 29.97003, which to three decimals is 29.970 and loses its last zero; 24000/1001
  // is 23.97602 and keeps all three.
  EXPECT_EQ(ProjectProperties::number(30000.0 / 1001), "29.97");
  EXPECT_EQ(ProjectProperties::number(24000.0 / 1001), "23.976");
  EXPECT_EQ(ProjectProperties::number(25), "25");
  EXPECT_EQ(ProjectProperties::number(1920), "1920");
  EXPECT_EQ(ProjectProperties::number(12.5), "12.5");
}

TEST(FrameRatePresets, DurationsAreExactReducedFractions) {
  // The indexes pin the order of the list as well as its values. Each duration is the inverse of
  // its rate, so 30000/1001 frames a second is 1001/30000 s; a duration taken from the rounded
  // label would not compare equal.
  const auto& rates = projectFrameRates();
  EXPECT_EQ(rates[3].label, "29.97");
  EXPECT_EQ(rates[3].frameDuration, RationalTime(1001, 30000));
  EXPECT_EQ(rates[0].frameDuration, RationalTime(1001, 24000));
  EXPECT_EQ(rates[8].frameDuration, RationalTime(1, 120));
}

class NtscProjectTest : public ProjectPanelTest {
 protected:
  NtscProjectTest() : ProjectPanelTest(projectDocument(RationalTime(1001, 30000))) {}
};
class NoSequenceTest : public ProjectPanelTest {
 protected:
  // The 1/25 frame goes unused, since the builder returns before it creates a sequence.
  NoSequenceTest() : ProjectPanelTest(projectDocument(RationalTime(1, 25), project::Json::object(), false)) {}
};
class FortyEightTest : public ProjectPanelTest {
 protected:
  FortyEightTest() : ProjectPanelTest(projectDocument(RationalTime(1, 48), {{"outputColorSpace", "sRGB"}})) {}
};

TEST_F(ProjectPanelTest, TheRowsSummariseTheProject) {
  openPanel();
  EXPECT_EQ(panel->value(timelineName), "Main");
  // The document's settings are empty, so the canvas size and colour space seen here are the ones
  // used when nothing is stored.
  EXPECT_EQ(panel->value(canvasSize), QStringLiteral("1920 \u00D7 1080 px"));
  EXPECT_EQ(panel->value(canvasRatio), "16:9");
  EXPECT_EQ(panel->value(colorSpace), QStringLiteral("SDR \u00B7 Rec.709"));
  EXPECT_EQ(panel->value(frameRate), "25 fps");
  EXPECT_EQ(panel->value(totalDuration), "3.00 seconds");
  EXPECT_NE(window.root().findChild<QWidget*>("project-settings-edit"), nullptr);
}

TEST_F(NtscProjectTest, AnNtscRateReadsWithTwoDecimals) {
  openPanel();
  EXPECT_EQ(panel->value(frameRate), "29.97 fps");
  openDialog();
  // The row rounds the rate for reading, while the dialog has to hold the exact fraction.
  EXPECT_EQ(dialog->frameDuration(), RationalTime(1001, 30000));
  EXPECT_EQ(dialog->frameRateLabels().size(), 9U) << "a listed rate adds no option";
}

TEST_F(NoSequenceTest, WithoutASequenceTheRowsSayNone) {
  openPanel();
  EXPECT_EQ(panel->value(currentSequence), "None");
  EXPECT_EQ(panel->value(frameRate), QStringLiteral("\u2014"));
  EXPECT_EQ(panel->value(totalDuration), "0.00 seconds");
  openDialog();
  // 1/24 is the dialog's own starting value; the document holds no rate it could have come from.
  EXPECT_EQ(dialog->frameDuration(), RationalTime(1, 24));
}

TEST_F(ProjectPanelTest, TheDialogFollowsPresetsAndTypedSizes) {
  openDialog();
  EXPECT_EQ(dialog->resolution(), std::optional<std::string>("1920 \u00D7 1080"));
  for (QLineEdit* edit : {dialog->widthEdit(), dialog->heightEdit()}) {
    EXPECT_TRUE(edit->isVisible());
    QWidget* field = edit->parentWidget();
    // The line edit sits at some depth inside its named field, so the parents are climbed until
    // one matches; running out of parents leaves null, which the assertion below catches.
    while (field != nullptr && field->objectName() != "project-width" && field->objectName() != "project-height") {
      field = field->parentWidget();
    }
    ASSERT_NE(field, nullptr);
    EXPECT_GE(field->height(), field->heightForWidth(field->width())) << "laid out at its height";
    // The edit's bottom right corner, in the field's coordinates, must lie inside the field, or
    // the edit would be cut off.
    EXPECT_TRUE(field->rect().contains(edit->mapTo(field, edit->rect().bottomRight())));
  }
  type(dialog->widthEdit(), "1921");
  EXPECT_EQ(dialog->resolution(), std::nullopt) << "a typed size is custom";
  // A preset rewrites both fields, replacing the 1921 typed before.
  dialog->chooseResolution("3840 \u00D7 2160");
  EXPECT_EQ(dialog->widthEdit()->text(), "3840");
  EXPECT_EQ(dialog->heightEdit()->text(), "2160");
  EXPECT_EQ(dialog->resolution(), std::optional<std::string>("3840 \u00D7 2160"));
  type(dialog->widthEdit(), "12a4");
  EXPECT_EQ(dialog->widthEdit()->text(), "124") << "digits only";
}

TEST_F(ProjectPanelTest, AnInvalidSizeKeepsTheDialogOpenWithItsMessage) {
  openDialog();
  const std::int64_t before = f.session->revision();
  // One below the smallest size, one above the largest, and no number at all. The empty text comes
  // last because the final check expects to find it still in the field.
  for (const char* typed : {"0", "16385", ""}) {
    SCOPED_TRACE(typed);
    type(dialog->widthEdit(), typed);
    EXPECT_FALSE(dialog->save());
    EXPECT_EQ(dialog->widthError(), "Enter a whole number from 1 to 16384");
    EXPECT_EQ(dialog->heightError(), "");
  }
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(f.session->revision(), before) << "nothing written";
  EXPECT_EQ(dialog->widthEdit()->text(), "") << "the typed value stays";
}

TEST_F(ProjectPanelTest, ASaveUpdatesTheRowsAndASecondUnchangedSaveAddsNoEdit) {
  openPanel();
  openDialog();
  dialog->chooseResolution("1080 \u00D7 1920");
  dialog->chooseFrameDuration(RationalTime(1, 30));
  dialog->chooseColorSpace(RenderColorSpace::rec2020PQ);
  // Read after the choices are made, so a higher revision afterwards comes from the save.
  const std::int64_t before = f.session->revision();
  ASSERT_TRUE(dialog->save());
  settle();
  EXPECT_EQ(closes, 1);
  EXPECT_GT(f.session->revision(), before);
  EXPECT_EQ(panel->value(canvasSize), QStringLiteral("1080 \u00D7 1920 px"));
  EXPECT_EQ(panel->value(canvasRatio), "9:16");
  EXPECT_EQ(panel->value(colorSpace), QStringLiteral("HDR \u00B7 Rec.2020 PQ"));
  EXPECT_EQ(panel->value(frameRate), "30 fps");

  const std::int64_t saved = f.session->revision();
  // The new dialog starts from the stored values and resets the close count, which is why one
  // close is expected again below.
  openDialog();
  EXPECT_EQ(dialog->resolution(), std::optional<std::string>("1080 \u00D7 1920"));
  ASSERT_TRUE(dialog->save());
  settle();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(f.session->revision(), saved) << "no second edit";
}

TEST_F(FortyEightTest, AnUnlistedRateIsAddedAndAnUnofferedSpaceStartsAsRec709) {
  openDialog();
  const std::vector<std::string> labels = dialog->frameRateLabels();
  // 48 fps is not among the nine listed rates, so it becomes a tenth option, placed at the end and
  // not sorted in by value.
  ASSERT_EQ(labels.size(), 10U);
  EXPECT_EQ(labels.front(), "23.976 fps");
  EXPECT_EQ(labels.back(), "48.000 fps");
  EXPECT_EQ(dialog->frameDuration(), RationalTime(1, 48)) << "selected";
  EXPECT_EQ(dialog->colorSpace(), RenderColorSpace::rec709) << "sRGB is not offered";
}

TEST_F(ProjectPanelTest, ARefusedSaveShowsItsMessageAndStaysOpen) {
  openDialog();
  // Disposing ends the session's work but does not destroy the object, so the dialog can still
  // call it and be refused.
  f.session->dispose();
  EXPECT_FALSE(dialog->save());
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(dialog->formError().isEmpty());
}

TEST_F(ProjectPanelTest, ModifyOpensTheDialogWhoseSaveClosesIt) {
  openPanel();
  auto* modify = window.root().findChild<QAbstractButton*>("project-settings-edit");
  ASSERT_NE(modify, nullptr);
  modify->click();
  settle();
  // The panel creates this dialog itself, so it is searched for from the top-level window; the
  // fixture's own `dialog` stays null.
  auto* opened = testing::descendant<ProjectSettingsDialog>(window.root().window());
  ASSERT_NE(opened, nullptr);
  opened->chooseResolution("1280 \u00D7 720");
  auto* save = window.root().window()->findChild<QAbstractButton*>("project-settings-save");
  ASSERT_NE(save, nullptr);
  save->click();
  settle();
  // Processing events outside an event loop does not carry out deleteLater(), so the pending
  // deletions are sent by hand before looking for the closed dialog.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(panel->value(canvasSize), QStringLiteral("1280 \u00D7 720 px"));
  EXPECT_EQ(testing::descendant<ProjectSettingsDialog>(window.root().window()), nullptr) << "closed";

  modify->click();
  settle();
  // Looked up again because the first dialog is gone and the old pointer must not be used.
  opened = testing::descendant<ProjectSettingsDialog>(window.root().window());
  ASSERT_NE(opened, nullptr);
  type(opened->widthEdit(), "0");
  window.root().window()->findChild<QAbstractButton*>("project-settings-save")->click();
  settle();
  EXPECT_EQ(opened->widthError(), "Enter a whole number from 1 to 16384") << "left open at the end";
}

}  // namespace project_panel_test
}  // namespace velmor::features::properties
