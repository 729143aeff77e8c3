/*
 * Tests a number field's life between typing, submitting and the owner's answer. The fixture plays
 * the owner: configure turns its members into a configuration, rebuild hands that to the field,
 * and ScriptedSubmit records each submitted value and holds the answer until the test gives it.
 * This lets a test act while a submission is pending, for example by typing on or changing the
 * operation key. A changed member reaches the field only through rebuild. The last test drags the
 * label of a field of its own.
 */
#include <velmor/features/properties/property_number_input.hpp>

#include <stdexcept>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace {

using testing::ScriptedSubmit;
using testing::TestWindow;

// A number field owned the way an inspector editor owns one: it rebuilds the configuration with
// the stored value after each applied submission.
class NumberInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<TestWindow>();
    input = new PropertyNumberInput(configure(), &window->root());
    input->setGeometry(10, 10, 200, input->heightForWidth(200));
    window->show();
  }
  // Members are destroyed in reverse order, so the window, declared first, would go last.
  // Resetting it here removes the field while submit, whose function it holds, still exists.
  void TearDown() override { window.reset(); }

  PropertyNumberInput::Config configure() {
    PropertyNumberInput::Config c;
    c.key = "picture-x";
    c.label = "X";
    c.unit = "px";
    c.value = value;
    c.decimalPlaces = places;
    // The generation stands for the operation that the field edits. Raising it and rebuilding
    // tells the field that typed text and pending answers belong to an earlier one.
    c.operationKey = {{std::int64_t{generation}}};
    c.enabled = enabled;
    c.busy = busy;
    c.onSubmit = submit.function();
    return c;
  }
  void rebuild() { input->setConfig(configure()); }
  // The owner applies the oldest submission: stores it, rebuilds, then answers.
  void apply() {
    // Submissions are answered in order, so the oldest open one sits at size less pending: with
    // three made and one open, index 2. With none open the index equals the size and at() throws.
    value = submit.values().at(submit.values().size() - submit.pending());
    // The field has to hold the new stored value before the answer arrives. In the other order it
    // would leave its typed text while still configured with the old value.
    rebuild();
    submit.answer(true);
  }
  void enter() { QTest::keyClick(input->lineEdit(), Qt::Key_Return); }
  [[nodiscard]] std::string shown() const { return input->lineEdit()->text().toStdString(); }
  [[nodiscard]] std::string errorShown() const {
    QLabel* label = input->field()->errorLabel();
    // A missing label and an empty one both read as no message.
    return label != nullptr ? label->text().toStdString() : "";
  }

  std::unique_ptr<TestWindow> window;
  PropertyNumberInput* input = nullptr;
  ScriptedSubmit<double> submit;
  double value = 12;
  int places = 2;
  std::int64_t generation = 1;
  bool enabled = true;
  bool busy = false;
};

TEST_F(NumberInputTest, TypedNumbersSubmitOnceAndShowTheStoredValueFormatted) {
  struct Case {
    const char* typed;
    int places;
    double submitted;
    const char* shown;
  };
  // Only the display is rounded. "-0.004" is submitted as it is and shown as "0", and "+.75" with
  // one decimal is submitted as 0.75 and shown as "0.8".
  const Case cases[] = {
      {"3.10", 2, 3.1, "3.1"},     {"5", 2, 5, "5"},         {"-0.004", 2, -0.004, "0"}, {"250", 0, 250, "250"},
      {"0.125", 2, 0.125, "0.13"}, {"1e3", 2, 1000, "1000"}, {" 2.5 ", 2, 2.5, "2.5"},   {"+.75", 1, 0.75, "0.8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    places = c.places;
    rebuild();
    // The record grows over all the rounds, so each one checks that it added exactly one value.
    const std::size_t before = submit.values().size();
    testing::typeInto(input->lineEdit(), c.typed);
    EXPECT_TRUE(input->dirty());
    enter();
    testing::focusElsewhere(input);  // the submission is already made: leaving adds none
    ASSERT_EQ(submit.values().size(), before + 1);
    EXPECT_EQ(submit.values().back(), c.submitted);
    apply();
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(input->error(), PropertyInputError::none);
  }
}

TEST_F(NumberInputTest, TextThatIsNoFiniteNumberIsInvalidAndStays) {
  for (const char* typed : {"inf", "nan", "Infinity", "0x10", "1,5", "abc"}) {
    SCOPED_TRACE(typed);
    testing::typeInto(input->lineEdit(), typed);
    // Leaving the field would submit a valid number. Here it reports the error and keeps the text,
    // so that the user can correct it.
    testing::focusElsewhere(input);
    EXPECT_EQ(errorShown(), "Invalid value");
    EXPECT_EQ(shown(), typed);
    EXPECT_TRUE(input->dirty());
    // Typing again clears the message.
    testing::typeInto(input->lineEdit(), "7");
    EXPECT_EQ(errorShown(), "");
    // The 7 is a valid number. Escape drops it, since the check after the loop allows no
    // submission at all.
    QTest::keyClick(input->lineEdit(), Qt::Key_Escape);
  }
  EXPECT_TRUE(submit.values().empty());
}

TEST_F(NumberInputTest, ARefusalShowsNotAppliedAndTheStoredValue) {
  testing::typeInto(input->lineEdit(), "40");
  enter();
  submit.answer(false);
  EXPECT_EQ(errorShown(), "Not applied");
  // The owner did not rebuild, so the stored value is still 12, and the refused 40 gives way to
  // it.
  EXPECT_EQ(shown(), "12");
  EXPECT_TRUE(input->lineEdit()->hasFocus());  // Enter keeps the focus
  EXPECT_FALSE(input->dirty());
}

TEST_F(NumberInputTest, AThrowingSubmitIsARefusalAndReachesTheUncaughtErrorHook) {
  // Has to exist before the failure, because it counts what reaches the hook while it is in place.
  testing::UncaughtErrors errors;
  testing::typeInto(input->lineEdit(), "41");
  enter();
  submit.fail(std::make_exception_ptr(std::runtime_error("owner failed")));
  EXPECT_EQ(errorShown(), "Not applied");
  EXPECT_EQ(shown(), "12");
  // The user sees the same message as for a plain refusal, but the exception is passed on once and
  // not swallowed.
  EXPECT_EQ(errors.count(), 1U);
}

// After typing again, Escape, or a new operation key, the pending answer changes nothing.
TEST_F(NumberInputTest, AnswersToSupersededSubmissionsAreIgnored) {
  enum class Then { typing, escape, keyChange };
  for (const Then then : {Then::typing, Then::escape, Then::keyChange}) {
    SCOPED_TRACE(static_cast<int>(then));
    testing::typeInto(input->lineEdit(), "40");
    enter();
    std::string expected;
    switch (then) {
      case Then::typing:
        // The field still shows "40" after Enter with the cursor behind it, so the new key makes
        // "405".
        QTest::keyClicks(input->lineEdit(), "5");
        expected = "405";
        break;
      case Then::escape:
        QTest::keyClick(input->lineEdit(), Qt::Key_Escape);
        EXPECT_FALSE(input->lineEdit()->hasFocus());
        expected = "12";
        break;
      case Then::keyChange:
        ++generation;
        rebuild();
        expected = "12";
        break;
    }
    // A refusal that counted would show "Not applied" and put back 12. The empty message, and
    // "405" in the typing round, show that it was ignored.
    submit.answer(false);
    EXPECT_EQ(errorShown(), "");
    EXPECT_EQ(shown(), expected);
    // Clears what the round left in the field, so that "405" is not submitted later.
    QTest::keyClick(input->lineEdit(), Qt::Key_Escape);
  }
  // One submission per round, each from its Enter.
  EXPECT_EQ(submit.values().size(), 3U);
}

TEST_F(NumberInputTest, LeavingWithoutTypingSubmitsNothing) {
  input->lineEdit()->setFocus(Qt::MouseFocusReason);
  // Lets the focus change take effect before Enter is pressed.
  QApplication::processEvents();
  enter();
  testing::focusElsewhere(input);
  EXPECT_TRUE(submit.values().empty());
  // Leaving after typing submits.
  testing::typeInto(input->lineEdit(), "8");
  testing::focusElsewhere(input);
  EXPECT_EQ(submit.values(), std::vector<double>{8});
}

TEST_F(NumberInputTest, BecomingBusyOrDisabledDropsTheTypedText) {
  testing::typeInto(input->lineEdit(), "99");
  // Becoming read-only or disabled can take the focus away, and leaving a field normally submits.
  // The typed text has to be dropped without that, as the empty record at the end confirms.
  busy = true;
  rebuild();
  EXPECT_EQ(shown(), "12");
  EXPECT_TRUE(input->lineEdit()->isReadOnly());
  EXPECT_EQ(input->lineEdit()->focusPolicy(), Qt::NoFocus);
  busy = false;
  rebuild();
  testing::typeInto(input->lineEdit(), "98");
  enabled = false;
  rebuild();
  EXPECT_EQ(shown(), "12");
  EXPECT_FALSE(input->lineEdit()->isEnabled());
  EXPECT_TRUE(submit.values().empty());
}

// The owner's rebuild with the same key keeps what is being typed.
TEST_F(NumberInputTest, ARebuildWithTheSameKeyKeepsTypedText) {
  testing::typeInto(input->lineEdit(), "77");
  value = 13;
  rebuild();
  EXPECT_EQ(shown(), "77");
  EXPECT_TRUE(input->lineEdit()->hasFocus());
  QTest::keyClick(input->lineEdit(), Qt::Key_Escape);
  // Escape goes back to the value stored now, not to the 12 that was there when typing began.
  EXPECT_EQ(shown(), "13");
}

// A scrub resets the field as Escape does, then asks the owner.
TEST(NumberInputScrub, ALabelDragResetsTheFieldThenAsksTheOwner) {
  TestWindow window;
  ScriptedSubmit<double> submit;
  std::vector<std::string> calls;
  // Declared ahead of the configuration because onScrubStart reads the field. It is assigned
  // before a drag can call that.
  PropertyNumberInput* input = nullptr;
  PropertyNumberInput::Config c;
  c.key = "picture-rotation";
  c.label = "Rotation";
  c.value = 30;
  c.onSubmit = submit.function();
  c.onScrubStart = [&] {
    // Records what the field shows at the moment the owner is asked. "start with 30" without
    // "dirty" proves that the typed 45 was dropped before the call, not after it.
    calls.push_back("start with " + input->lineEdit()->text().toStdString() + (input->dirty() ? " dirty" : ""));
    return true;
  };
  c.onScrubUpdate = [&](double d) { calls.push_back("update " + std::to_string(static_cast<int>(d))); };
  c.onScrubEnd = [&] { calls.push_back("end"); };
  // The configuration is copied, not moved, because the loop at the end changes and reuses it.
  input = new PropertyNumberInput(c, &window.root());
  input->setGeometry(10, 10, 220, input->heightForWidth(220));
  window.show();
  testing::typeInto(input->lineEdit(), "45");
  ui::AppScrubLabel* label = input->scrubLabel();
  ASSERT_NE(label, nullptr);
  const QPoint at = label->rect().center();
  QTest::mousePress(label, Qt::LeftButton, {}, at);
  EXPECT_TRUE(input->lineEdit()->hasFocus());  // the press alone leaves the field its focus
  QTest::mouseMove(label, at + QPoint(30, 0));
  EXPECT_TRUE(label->hasFocus());  // the scrub takes it
  QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(30, 0));
  ASSERT_FALSE(calls.empty());
  // Only the first and last calls are fixed; how many updates come between them is left open.
  EXPECT_EQ(calls.front(), "start with 30");
  EXPECT_EQ(calls.back(), "end");
  EXPECT_TRUE(submit.values().empty());  // the typed 45 is gone, not submitted on the focus change

  // While busy only the field being scrubbed keeps its label enabled.
  for (const bool scrubbing : {false, true}) {
    c.busy = true;
    c.scrubbing = scrubbing;
    input->setConfig(c);
    calls.clear();
    QTest::mousePress(label, Qt::LeftButton, {}, at);
    QTest::mouseMove(label, at + QPoint(20, 0));
    QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(20, 0));
    EXPECT_EQ(!calls.empty(), scrubbing) << scrubbing;
  }
}

}  // namespace
}  // namespace velmor::features::properties
