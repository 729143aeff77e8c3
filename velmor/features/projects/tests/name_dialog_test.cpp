// The name dialog with real keys and clicks: its own checks, the cut at 80 code units, the result
// trimmed, and the asynchronous name check that keeps the field read-only while it runs.
#include <velmor/features/projects/name_dialog.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <gtest/gtest.h>

#include "support/projects_world.hpp"
#include <velmor_async/shared_future.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::features::projects {
namespace {

using testing::ProjectsWorld;
using testing::settle;
using testing::spinUntil;

// The fixture holds no widget pointers into the dialog: the helpers look the parts up by object
// name on each call, so a closed dialog shows up as null or as a thrown error instead of a
// dangling pointer. `result` is empty until open() has run, so finished() and direct reads of it
// must come after that call.
struct DialogFixture {
  ProjectsWorld world;
  QWidget* page = new QWidget;
  std::optional<async::SharedFuture<std::optional<std::string>>> result;

  DialogFixture() { world.show(page, {900, 600}); }
  // Starts askName and returns once the field is on screen, leaving the answer pending in
  // `result`. A failed ASSERT ends only this helper, not the test that called it; line() then
  // throws, which stops the test.
  void open(NameRequest request = {.hint = "Project name", .title = "New project"}) {
    result = async::SharedFuture<std::optional<std::string>>::from(askName(page, std::move(request)));
    ASSERT_TRUE(spinUntil([] { return field() != nullptr; }));
  }
  [[nodiscard]] static ui::AppTextField* field() {
    return dynamic_cast<ui::AppTextField*>(testing::shown(QStringLiteral("name-dialog-field")));
  }
  [[nodiscard]] static QLineEdit* line() {
    ui::AppTextField* shown = field();
    if (shown == nullptr) throw std::runtime_error("the dialog is gone");
    return shown->lineEdit();
  }
  [[nodiscard]] static QWidget* submitButton() { return testing::shown(QStringLiteral("name-dialog-submit")); }
  // Typed key by key; a tab cannot be typed into a field, so that text arrives as a paste does.
  void type(const QString& text) {
    // Select all plus Backspace empties the field first, so each call replaces the former text.
    // The case with "" depends on this, since keyClicks sends nothing for an empty string.
    line()->selectAll();
    QTest::keyClick(line(), Qt::Key_Backspace);
    if (text.contains(u'\t')) {
      line()->insert(text);
    } else {
      QTest::keyClicks(line(), text);
    }
  }
  [[nodiscard]] static std::optional<std::string> error() {
    ui::AppTextField* shown = field();
    if (shown == nullptr) throw std::runtime_error("the dialog is gone");
    return shown->errorText();
  }
  // A test body is no coroutine, so the finished future is read through its awaiter directly; that
  // is why completion must be waited for first. EXPECT is used because ASSERT cannot return from a
  // function that gives a value.
  std::optional<std::string> finished() {
    EXPECT_TRUE(spinUntil([this] { return result->isCompleted(); }));
    return result->operator co_await().await_resume();
  }
};

TEST(NameDialogTest, RefusesEmptyAndPathLikeNamesAndGivesTheTrimmedName) {
  DialogFixture f;
  f.open();
  const std::string empty = "Enter a name";
  const std::string invalid = "Names cannot contain path separators or control characters";
  struct Case {
    QString typed;
    std::optional<std::string> error;
  };
  // One dialog serves all the cases, because a refused name leaves it open. "   " counts as empty
  // and " .. " as invalid, so the check looks at the trimmed text and not at what was typed.
  for (const Case& c : {Case{"", empty}, Case{"   ", empty}, Case{"a/b", invalid}, Case{"a\\b", invalid},
                        Case{QStringLiteral("tab\there"), invalid}, Case{" .. ", invalid}, Case{".", invalid}}) {
    f.type(c.typed);
    QTest::keyClick(f.line(), Qt::Key_Return);
    // A result that must not arrive gives nothing to spin for, so the test waits a little before
    // it checks that the dialog is still unanswered.
    settle(2);
    EXPECT_EQ(f.error(), c.error) << c.typed.toStdString();
    EXPECT_FALSE(f.result->isCompleted());
  }
  // The dialog grows so that the message shows whole, not scrolled out of its body.
  QLabel* message = f.field()->errorLabel();
  ASSERT_TRUE(message != nullptr && message->isVisible());
  QScrollArea* body = nullptr;
  // Climbs from the label to the dialog that encloses it; if there is none, `body` stays null and
  // the assertion below stops the test.
  for (QWidget* w = message; w != nullptr && body == nullptr; w = w->parentWidget()) {
    if (auto* dialog = dynamic_cast<ui::AppDialog*>(w)) body = dialog->scrollArea();
  }
  ASSERT_NE(body, nullptr);
  // mapTo turns the label's corner into viewport coordinates, so both rectangles share one origin.
  // A label that is even partly scrolled out would reach beyond the viewport's rectangle.
  EXPECT_TRUE(body->viewport()->rect().contains(QRect(message->mapTo(body->viewport(), QPoint()), message->size())));

  // Typing alone does not clear the field's own message; the next submit decides.
  f.type(QStringLiteral("  My Film  "));
  QTest::mouseClick(f.submitButton(), Qt::LeftButton);
  EXPECT_EQ(f.finished(), "My Film");
}

TEST(NameDialogTest, TheFieldCutsALongPasteWithoutSplittingASurrogatePair) {
  EXPECT_EQ(limitNameLength(QString(100, u'x')).size(), 80);
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one pair
  // 79 units plus a pair of 2 make 81. A plain cut at 80 would keep the first half of the pair, so
  // the whole pair has to go and 79 units remain; with 78 in front, the sum is exactly 80 and
  // nothing is cut.
  const QString straddling = QString(79, u'x') + emoji;
  EXPECT_EQ(limitNameLength(straddling), QString(79, u'x'));
  EXPECT_EQ(limitNameLength(QString(78, u'x') + emoji), QString(78, u'x') + emoji);

  DialogFixture f;
  f.open();
  f.line()->selectAll();
  f.line()->insert(QString(100, u'n'));  // as a paste arrives
  EXPECT_EQ(f.line()->text().size(), 80);
  // Selecting everything makes the insert replace the 80 units already there, so the limit is
  // applied to the straddling text alone.
  f.line()->selectAll();
  f.line()->insert(straddling);
  EXPECT_EQ(f.line()->text(), QString(79, u'x'));
}

TEST(NameDialogTest, TheNameCheckHoldsTheFormReadOnlyAndCancelStillCloses) {
  DialogFixture f;
  // The check waits on this completer, so the test decides how long it runs. Shared ownership lets
  // the check's closure and the test both hold it, even after the dialog has closed.
  auto gate = std::make_shared<async::Completer<std::optional<std::string>>>();
  std::vector<std::string> checked;
  f.open({.hint = "Project name",
          .title = "New project",
          .initialValue = "Draft",
          .validateName = [&checked, gate](std::string name) -> async::Task<std::optional<std::string>> {
            checked.push_back(name);
            co_return co_await gate->future();
          }});
  EXPECT_EQ(f.line()->selectedText(), QStringLiteral("Draft")) << "the initial value is selected";
  f.type(QStringLiteral(" Taken "));
  QTest::keyClick(f.line(), Qt::Key_Return);
  settle(2);
  EXPECT_EQ(checked, std::vector<std::string>{"Taken"}) << "checked trimmed";
  EXPECT_TRUE(f.line()->isReadOnly());
  EXPECT_FALSE(f.submitButton()->isEnabled());
  // Both ways to submit are tried while the check is pending; a second check would add another
  // entry to `checked`.
  QTest::mouseClick(f.submitButton(), Qt::LeftButton);
  QTest::keyClick(f.line(), Qt::Key_Return);
  EXPECT_EQ(checked.size(), 1U) << "no second check while one runs";

  ASSERT_TRUE(testing::click(QStringLiteral("name-dialog-cancel")));
  EXPECT_EQ(f.finished(), std::nullopt);
  // The answer comes after the dialog was cancelled and has given its result. Nothing is asserted
  // afterwards: the step resumes the waiting check to show that a late answer does no harm.
  gate->complete(std::string("late"));
  settle(2);
}

TEST(NameDialogTest, TheCheckMessageShowsUntilTypingAndAFailingCheckSaysSo) {
  DialogFixture f;
  int calls = 0;
  f.open({.hint = "Project name",
          .title = "New project",
          .validateName = [&calls](std::string name) -> async::Task<std::optional<std::string>> {
            ++calls;
            // The exception leaves through the task, and the dialog shows a general message in
            // place of "disk gone".
            if (name == "boom") throw std::runtime_error("disk gone");
            co_return name == "Taken" ? std::optional<std::string>("A project with this name already exists")
                                      : std::nullopt;
          }});
  f.type(QStringLiteral("Taken"));
  QTest::keyClick(f.line(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return f.error().has_value(); }));
  EXPECT_EQ(f.error(), "A project with this name already exists");
  // Once the check has answered, the form is editable again, so the user can correct the name in
  // the same dialog.
  EXPECT_FALSE(f.line()->isReadOnly());
  QTest::keyClick(f.line(), Qt::Key_S);
  EXPECT_EQ(f.error(), std::nullopt) << "typing clears the check's message";

  f.type(QStringLiteral("boom"));
  QTest::keyClick(f.line(), Qt::Key_Return);
  // This wait is for a new message, since the one about the taken name was already cleared by
  // typing.
  ASSERT_TRUE(spinUntil([&] { return f.error().has_value(); }));
  EXPECT_EQ(f.error(), "Operation failed. Please try again.");

  f.type(QStringLiteral("Fresh"));
  QTest::mouseClick(f.submitButton(), Qt::LeftButton);
  EXPECT_EQ(f.finished(), "Fresh");
  // One call for each submit: "Taken", "boom" and "Fresh". Typing on its own starts no check.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace velmor::features::projects
