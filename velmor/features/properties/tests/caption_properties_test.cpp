/*
 * Drives the caption panel over a caption track and checks its cue list, search, number fields,
 * text input and delete button. Input goes through the widgets, and results are read back from the
 * session as well as from the panel. A recurring rule is that an edit counts against a certain
 * reading of its cue: if that cue has changed since, the edit is refused with a notice, while
 * changes to other clips do no harm. Tests call open() first, and settle() lets the panel catch up
 * with the session.
 */
#include <velmor/features/properties/caption_properties.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "caption_fixture.hpp"
#include "caption_inputs.hpp"
#include "clip_session_fixture.hpp"
#include "elided_text.hpp"
#include "properties_test_support.hpp"
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace caption_panel_test {

using editor::testing::captionDocument;
using editor::testing::FixtureCue;
using editor::testing::FixtureTrack;
using editor::testing::ticks;
using testing::kClipSequence;
using timeline::RationalTime;

// The cues fill the first 4 s of a 10 s role, which leaves a gap at its end. "Hello" occurs in c1
// and c3 in different case for the search, and c4 carries markup characters that must stay plain
// text.
FixtureTrack fourCues(RationalTime start = RationalTime::zero()) {
  return {.start = start,
          .length = RationalTime(10, 1),
          .cues = {{"c1", RationalTime(0, 1), RationalTime(1, 1), "Hello world"},
                   {"c2", RationalTime(1, 1), RationalTime(1, 1), "Goodbye"},
                   {"c3", RationalTime(2, 1), RationalTime(1, 1), "Say hElLo again"},
                   {"c4", RationalTime(3, 1), RationalTime(1, 1), "<b>Bold</b> & more"}}};
}

// A caption panel over a real caption track inside a notification host.
class CaptionPanelTest : public ::testing::Test {
 protected:
  // Takes the track as an argument so that a derived fixture can place the role elsewhere.
  explicit CaptionPanelTest(FixtureTrack track = fourCues())
      : f(captionDocument(std::move(track))), window(testing::inspectorTheme(), {340, 900}) {
    // Panels are created inside this widget, which the host wraps, so their notices arrive where
    // notice() can read them.
    content = new QWidget;
    host = new shared::ErrorNotificationHost(content, f.executor, {}, &window.root());
    host->setGeometry(0, 0, 340, 900);
    window.show();
  }
  // The id may name a role or a single cue. The earlier panel is deleted first, so names looked up
  // by child() stay unique and nothing chosen in it carries over.
  CaptionProperties& open(const std::string& id) {
    delete panel;
    panel = new CaptionProperties({f.session.get(), kClipSequence, id, std::nullopt, 40.0}, content);
    panel->setGeometry(0, 0, 340, 880);
    panel->show();
    settle();
    return *panel;
  }
  void settle() {
    f.executor.runUntilIdle();
    QApplication::processEvents();
  }
  template <class T = QWidget>
  T* child(const std::string& key) {
    return dynamic_cast<T*>(window.root().window()->findChild<QWidget*>(QString::fromStdString(key)));
  }
  PropertyNumberInput* number(const std::string& field) { return child<PropertyNumberInput>("caption-" + field); }
  // The object name sits on the inner field and not on the input around it, so the inputs are
  // walked one by one. Gives null when no input has that key.
  detail::CaptionTextInput* textInput(const std::string& key = "caption-text") {
    for (auto* input : testing::descendants<detail::CaptionTextInput>(panel)) {
      if (input->field()->objectName() == QString::fromStdString(key)) return input;
    }
    return nullptr;
  }
  void typeNumber(const std::string& field, const QString& text) {
    testing::typeInto(number(field)->lineEdit(), text);
    QTest::keyClick(number(field)->lineEdit(), Qt::Key_Return);
    settle();
  }
  // Replaces the input's text by typing, without submitting.
  void typeText(detail::CaptionTextInput* input, const QString& text) {
    // Ctrl+A and Backspace clear the old text first, so an empty string leaves the input empty.
    // Events are processed after setFocus() so that the focus change is handled before keys
    // arrive.
    QWidget* edit = input->input();
    edit->setFocus();
    QApplication::processEvents();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
  }
  // Moves half way and then all the way, and keeps the button down, so a test can inspect or
  // disturb the scrub before release(). That call needs the same dx, or the release would happen
  // at another point.
  ui::AppScrubLabel* pressAndDrag(const std::string& field, int dx) {
    ui::AppScrubLabel* label = number(field)->scrubLabel();
    const QPoint at = label->rect().center();
    QTest::mousePress(label, Qt::LeftButton, {}, at);
    QTest::mouseMove(label, at + QPoint(dx / 2, 0));
    QTest::mouseMove(label, at + QPoint(dx, 0));
    return label;
  }
  void release(ui::AppScrubLabel* label, int dx) {
    QTest::mouseRelease(label, Qt::LeftButton, {}, label->rect().center() + QPoint(dx, 0));
    settle();
  }
  editor::EditorCaption stored(const std::string& id) {
    return editor::EditorCaptionEditing(*f.session).caption(kClipSequence, id);
  }
  // Edits the session behind the panel's back and does not settle. Until settle() runs, the panel
  // still holds its old reading of the cue.
  void setDirectly(const std::string& id, editor::SetCaptionFields fields) {
    editor::EditorCaptionEditing(*f.session).setCaption(kClipSequence, editor::SetCaption(id, std::move(fields)));
  }
  [[nodiscard]] QString notice() const { return host->current() != nullptr ? host->current()->text : QString(); }

  testing::ClipSessionFixture f;
  testing::TestWindow window;
  QWidget* content = nullptr;
  shared::ErrorNotificationHost* host = nullptr;
  CaptionProperties* panel = nullptr;
};

class LateRoleTest : public CaptionPanelTest {
 protected:
  // The role starts at 10 s and the cue 2 s into it, so offsets and sequence times differ: this
  // cue starts at 12 s of the sequence.
  LateRoleTest()
      : CaptionPanelTest({.start = RationalTime(10, 1),
                          .length = RationalTime(10, 1),
                          .cues = {{"c1", RationalTime(2, 1), RationalTime(1, 1), "Later"}}}) {}
};

TEST(CaptionSeconds, TimesGoToTheMillisecond) {
  EXPECT_EQ(CaptionProperties::seconds(1.5), editor::CommandTime(1500, 1000));
  // 1.5 ms lies between two milliseconds and goes up to 2.
  EXPECT_EQ(CaptionProperties::seconds(0.0015), editor::CommandTime(2, 1000));
  EXPECT_EQ(CaptionProperties::seconds(0), editor::CommandTime(0, 1000));
}

TEST_F(CaptionPanelTest, ARoleListsOnlyAndACueOpensOnTextKeepingTheChosenCategory) {
  open("role");
  EXPECT_EQ(panel->categories(), std::vector<CaptionProperties::Category>{CaptionProperties::Category::captions});
  EXPECT_EQ(panel->shownCategory(), CaptionProperties::Category::captions);
  EXPECT_EQ(child("caption-property-tab-text"), nullptr);
  EXPECT_EQ(panel->listedCues(), (std::vector<std::string>{"c1", "c2", "c3", "c4"})) << "the extent gap is no cue";

  open("c1");
  EXPECT_EQ(panel->shownCategory(), CaptionProperties::Category::text);
  auto* tab = child("caption-property-tab-captions");
  ASSERT_NE(tab, nullptr);
  QTest::mouseClick(tab, Qt::LeftButton, {}, tab->rect().center());
  settle();
  ASSERT_EQ(panel->shownCategory(), CaptionProperties::Category::captions);
  // Changes the cue of the same panel. Calling open() would build a new panel, which starts on the
  // text category again.
  panel->setConfig({f.session.get(), kClipSequence, "c2", std::nullopt, 40.0});
  settle();
  EXPECT_EQ(panel->shownCategory(), CaptionProperties::Category::captions) << "another cue of the sequence";
}

TEST_F(CaptionPanelTest, TheSearchListsMatchingCuesNumberedAmongAllAndARowSelectsItsCue) {
  open("role");
  // Outer spaces and case do not count: " HELLO " finds "Hello world" and "Say hElLo again".
  testing::typeInto(child<ui::AppTextField>("caption-search")->lineEdit(), " HELLO ");
  settle();
  EXPECT_EQ(panel->listedCues(), (std::vector<std::string>{"c1", "c3"}));
  ASSERT_NE(child("caption-number-c3"), nullptr);
  EXPECT_EQ(child<detail::ElidedText>("caption-number-c3")->text(), "3") << "numbered among all cues";
  EXPECT_FALSE(child("caption-no-matches")->isVisible());
  EXPECT_EQ(child("caption-content-c4"), nullptr);

  auto* row = child("caption-list-c3");
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  settle();
  timeline_ui::TimelineViewController& view = f.session->view(kClipSequence);
  ASSERT_EQ(view.selectedIdentities().size(), 1U);
  // The view keeps its selection as identities, so the chosen one is resolved to a handle and
  // then, in the view's current version, to the element's id.
  const std::optional<timeline::ElementHandle> selected = view.elementForIdentity(view.selectedIdentities().front());
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(view.version().kernel()->sharedQuery().element(*selected).id(), timeline::ElementId("c3"));

  testing::typeInto(child<ui::AppTextField>("caption-search")->lineEdit(), "zebra");
  settle();
  EXPECT_TRUE(panel->listedCues().empty());
  EXPECT_TRUE(child("caption-no-matches")->isVisible());
}

TEST_F(CaptionPanelTest, AFontSizeScrubShowsItsValueAndSendsOneEditOnRelease) {
  // From a known size of 40, the 50 px drag ends at 50, which is 0.2 per pixel.
  setDirectly("c1", {.fontSize = 40.0});
  open("c1");
  // Read after the setup edit, so that only the scrub's own step is counted.
  const std::int64_t before = f.undoPosition();
  ui::AppScrubLabel* label = pressAndDrag("fontSize", 50);
  EXPECT_DOUBLE_EQ(number("fontSize")->config().value, 50) << "shown while the pointer moves";
  EXPECT_EQ(stored("c1").fontSize(), 40) << "nothing sent yet";
  release(label, 50);
  EXPECT_EQ(stored("c1").fontSize(), 50);
  EXPECT_EQ(f.undoPosition(), before + 1) << "one SetCaption";

  // Without Escape this second drag would end at 60. The release after it must not send that
  // value.
  label = pressAndDrag("fontSize", 50);
  QTest::keyClick(label, Qt::Key_Escape);
  release(label, 50);
  EXPECT_EQ(stored("c1").fontSize(), 50);
  EXPECT_EQ(f.undoPosition(), before + 1) << "Escape sends nothing";
  EXPECT_FALSE(panel->scrubbing());
}

TEST_F(CaptionPanelTest, TheOutlineWidthStopsAtTheFontSize) {
  setDirectly("c1", {.fontSize = 40.0});
  open("c1");
  // A typed value over the limit is refused as a whole and not cut down to 40, so the stored width
  // stays 0.
  typeNumber("strokeWidth", "41");
  EXPECT_EQ(number("strokeWidth")->error(), PropertyInputError::notApplied);
  EXPECT_EQ(stored("c1").style().strokeWidth, 0);
  // The drag goes far past the limit on purpose, so the result is set by the clamp and not by the
  // distance.
  release(pressAndDrag("strokeWidth", 2000), 2000);
  EXPECT_EQ(stored("c1").style().strokeWidth, 40) << "a scrub clamps to the font size";
}

TEST_F(CaptionPanelTest, TimesAreSentToTheMillisecondAndAZeroDurationIsRefused) {
  open("c2");
  typeNumber("start", "1.5");
  editor::testing::CaptionReads reads(*f.session);
  EXPECT_EQ(reads.start("c2"), ticks(3, 2));
  // 0.0015 s is stored as 2 ms, by the same rounding as in seconds().
  typeNumber("start", "0.0015");
  EXPECT_EQ(reads.start("c2"), ticks(2, 1000));
  const std::int64_t before = f.undoPosition();
  typeNumber("duration", "0");
  EXPECT_EQ(f.undoPosition(), before) << "no command";
  EXPECT_EQ(number("duration")->error(), PropertyInputError::notApplied);
  // The two start edits before this moved the cue without changing its length, and the refused
  // zero left it alone too.
  EXPECT_EQ(reads.duration("c2"), ticks(1));
}

TEST_F(LateRoleTest, TheStartShowsAndTakesSequenceTime) {
  open("c1");
  EXPECT_DOUBLE_EQ(number("start")->config().value, 12) << "the role's start plus the cue's offset";
  EXPECT_EQ(number("start")->lineEdit()->text(), "12") << "12.000 s, trimmed as every number field";
  // The typed 12 has to become the offset 12 - 10 = 2. Taken as an offset itself, it would put the
  // cue at 22 s.
  typeNumber("start", "12");
  editor::testing::CaptionReads reads(*f.session);
  EXPECT_EQ(reads.start("c1"), ticks(12)) << "retyping the shown start moves nothing";
  EXPECT_EQ(reads.offset("c1"), ticks(2));
  typeNumber("start", "13");
  EXPECT_EQ(reads.offset("c1"), ticks(3));
  EXPECT_DOUBLE_EQ(number("start")->config().value, 13);
}

TEST_F(CaptionPanelTest, AnEmptyTextIsRefusedAndTheStoredTextReturns) {
  open("c1");
  detail::CaptionTextInput* input = textInput();
  ASSERT_NE(input, nullptr);
  typeText(input, "");
  // The refusal shows both as a notice and on the input, and the empty text gives way to the
  // stored one.
  QTest::keyClick(input->input(), Qt::Key_Return);
  settle();
  EXPECT_EQ(notice(), "Could not edit. Check the input and time range.");
  EXPECT_EQ(input->error(), std::optional<QString>("Not applied"));
  EXPECT_EQ(input->text(), "Hello world");
  EXPECT_EQ(stored("c1").text(), "Hello world");
}

TEST_F(CaptionPanelTest, TypingSurvivesEditsElsewhereAndAnEditOfTheCueResetsIt) {
  open("c1");
  detail::CaptionTextInput* input = textInput();
  ASSERT_NE(input, nullptr);
  typeText(input, "Typed <i>plain</i>");
  // Neither this edit nor the next touches c1, though c2 lies on the same caption track, so the
  // text typed for c1 must remain and still be accepted.
  editor::EditorPropertyCommands(*f.session)
      .setTransform([](const editor::ClipTransform& t) { return t.copyWith({.x = 0.25}); }, "a", kClipSequence, 0);
  setDirectly("c2", {.text = std::string("Other cue")});
  settle();
  EXPECT_EQ(input->text(), "Typed <i>plain</i>") << "edits of other clips keep what is typed";
  QTest::keyClick(input->input(), Qt::Key_Return);
  settle();
  EXPECT_EQ(stored("c1").text(), "Typed <i>plain</i>") << "the submit carries the latest reading's version";
  EXPECT_EQ(input->error(), std::nullopt);

  typeText(input, "Lost");
  // The text itself is not edited here. A new font size is enough to change c1, so the unsent
  // "Lost" is dropped and the stored text returns.
  setDirectly("c1", {.fontSize = 30.0});
  settle();
  EXPECT_EQ(input->text(), "Typed <i>plain</i>") << "an edit of this cue starts the input over";
  EXPECT_FALSE(input->dirty());
}

TEST_F(CaptionPanelTest, EditsAgainstAChangedCueAreRefused) {
  open("c1");
  // Accepted, this scrub would give 48 + 25 * 0.2 = 53.
  ui::AppScrubLabel* label = pressAndDrag("fontSize", 25);
  setDirectly("c1", {.color = std::string("#FF0000")});
  // Even though the panel may now read the new colour, the scrub still counts against the cue as
  // it was at the press, so its release is refused.
  settle();
  release(label, 25);
  EXPECT_EQ(notice(), "Captions have changed. Please edit again.");
  EXPECT_EQ(stored("c1").fontSize(), 48) << "the fixture's size";
}

TEST_F(CaptionPanelTest, ADeleteAgainstAChangedCueIsRefused) {
  open("c1");
  setDirectly("c1", {.color = std::string("#00FF00")});  // the panel has not read it yet
  auto* remove = child<QAbstractButton>("caption-delete");
  ASSERT_NE(remove, nullptr);
  // Clicked with no settle() in between, so the delete goes out with the reading from before the
  // colour change.
  remove->click();
  settle();
  EXPECT_TRUE(editor::testing::CaptionReads(*f.session).exists("c1"));
  EXPECT_EQ(notice(), "Captions have changed. Please try again.");
}

TEST_F(CaptionPanelTest, ADeletedCueReadsCaptionDeleted) {
  open("c4");
  EXPECT_EQ(textInput()->text(), "<b>Bold</b> & more") << "plain text";
  child<QAbstractButton>("caption-delete")->click();
  settle();
  EXPECT_FALSE(editor::testing::CaptionReads(*f.session).exists("c4"));
  // The panel outlives its cue and says so, instead of closing or showing old values.
  EXPECT_TRUE(panel->deleted());
  EXPECT_NE(child("caption-deleted"), nullptr);
}

}  // namespace caption_panel_test
}  // namespace velmor::features::properties
