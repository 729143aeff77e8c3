/*
 * Opens dialogs through showAppDialog in a themed window and checks their size, focus, keyboard
 * handling and result. The fixture shows a 600 by 400 ThemeScope with a FrameClock installed on it
 * and a focused line edit, which is where focus has to return. confirm starts a dialog as an async
 * task and stores the built widget in dialog; a test then settles, sends input, settles again and
 * reads geometry or the task's result. dialog points at the latest widget built, so it is read
 * only after settle and not once that dialog has closed.
 */
#include <velmor_ui/dialog.hpp>

#include <set>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/view_context.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::ui {
namespace {

// Builds one QApplication on the first call and never deletes it. QApplication keeps a reference
// to argc and needs argv for its whole life, so both are static rather than plain locals.
QApplication& dialogApplication() {
  static int argc = 1;
  static char name[] = "velmor_ui_dialog_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// A body of a fixed height.
class Body final : public QWidget {
 public:
  explicit Body(int h, QWidget* parent) : QWidget(parent), h_(h) {}
  QSize sizeHint() const override { return {100, h_}; }

 private:
  int h_;
};

class DialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogApplication();
    window = std::make_unique<ThemeScope>(AppTheme::forPalette(AppPalette::graphite, Brightness::light), executor);
    window->resize(600, 400);
    field = new QLineEdit(window.get());
    field->setGeometry(10, 10, 100, 24);
    clock = std::make_unique<FrameClock>(widgetFrameSource(*window));
    FrameClock::installOn(*window, *clock);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    field->setFocus();
    settle();
  }
  void TearDown() override {
    // The window goes first so that the clock installed on it still exists while its widgets are
    // destroyed. Plain member destruction would run the other way round, as clock is declared
    // after window.
    window.reset();
    clock.reset();
  }
  // Six rounds, each with a 5 ms wait, give timers, frames and layout at least 30 ms to finish.
  static void settle() {
    for (int i = 0; i < 6; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(5);
    }
  }
  // Opens a confirmation with Keep (true) and Remove (false).
  async::Task<std::optional<bool>> confirm(int bodyHeight = 40, std::vector<AppDialogAction> extra = {},
                                           double width = 420, std::optional<std::string> tooltip = {}) {
    // The arguments are captured by value, so the builder does not depend on confirm's parameters.
    // The button callbacks hold route by reference, so route has to outlive the buttons.
    return showAppDialog<bool>(window.get(), [this, bodyHeight, extra, width, tooltip](AppDialogRoute<bool>& route) {
      AppDialog::Config c;
      c.title = "Remove clip?";
      c.content = [bodyHeight](QWidget* parent) { return new Body(bodyHeight, parent); };
      c.actions = {{"Keep", [&route] { route.close(true); }, AppDialogAction::Kind::text, false, "keep"},
                   {"Remove", [&route] { route.close(false); }, AppDialogAction::Kind::filled, true, "remove"}};
      for (const auto& a : extra) c.actions.push_back(a);
      c.width = width;
      c.closeTooltip = tooltip;
      dialog = new AppDialog(std::move(c), route.host());
      return dialog;
    });
  }

  async::ManualExecutor executor;
  std::unique_ptr<ThemeScope> window;
  std::unique_ptr<FrameClock> clock;
  QLineEdit* field = nullptr;
  AppDialog* dialog = nullptr;
};

TEST_F(DialogFixture, ADialogIsSqueezedSixteenInsideANarrowWindow) {
  window->resize(300, 400);
  settle();
  auto task = confirm();
  settle();
  // 16 is kept free on both sides: 300 - 2 * 16 = 268. At 600 the limit would be 568, so the
  // configured 420 applies again.
  EXPECT_EQ(dialog->width(), 268);
  EXPECT_EQ(dialog->objectName(), QStringLiteral("app-dialog-frame"));
  window->resize(600, 400);
  settle();
  EXPECT_EQ(dialog->width(), 420);
  EXPECT_EQ(dialog->geometry().center().x(), window->rect().center().x());
}

TEST_F(DialogFixture, WithoutActionsThereIsNoActionRowNorItsGap) {
  auto task = showAppDialog<int>(window.get(), [this](AppDialogRoute<int>& route) {
    dialog =
        new AppDialog({"Details", std::nullopt, [](QWidget* p) { return new Body(50, p); }, {}, 400, {}}, route.host());
    return dialog;
  });
  settle();
  EXPECT_EQ(dialog->actionRow(), nullptr);
  const int title = dialog->titleLabel()->height();
  // Padding 20, title, gap 12, body 50, padding 20. An action row, or the gap before it, would
  // make the sum larger.
  EXPECT_EQ(dialog->height(), 20 + title + 12 + 50 + 20);
  EXPECT_EQ(dialog->scrollArea()->geometry().bottom() + 1, dialog->height() - 20);
}

TEST_F(DialogFixture, TallContentScrollsWhileTitleAndActionsStay) {
  auto task = confirm(2000);
  settle();
  // The body asks for 2000, but the dialog stops 16 short of the window at top and bottom, so the
  // scroll area has to take up the difference.
  EXPECT_EQ(dialog->height(), 400 - 32);
  QScrollBar* bar = dialog->scrollArea()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  // The row's geometry is relative to its parent. Adding that parent's position gives dialog
  // coordinates, as long as the parent is a direct child of the dialog.
  const QRect actions = dialog->actionRow()->geometry().translated(dialog->actionRow()->parentWidget()->pos());
  EXPECT_LE(actions.bottom(), dialog->height() - 20);
  EXPECT_GE(dialog->titleLabel()->y(), 20);
}

TEST_F(DialogFixture, EscapeBarrierAndCloseButtonCompleteWithoutAValue) {
  for (int way = 0; way < 3; ++way) {
    auto task = confirm();
    settle();
    ASSERT_FALSE(task.done());
    // Focus moved into the dialog.
    EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget())) << way;
    if (way == 0) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // The dialog's parent covers the area around it. The dialog is 420 wide and centred in 600, so
    // it starts at x 90 and the point (5, 5) lies outside it.
    if (way == 1) QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
    if (way == 2) QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(task.done()) << way;
    // An empty result means dismissed. It must stay distinct from false, which is what Remove
    // returns.
    EXPECT_EQ(task.result(), std::nullopt) << way;
    EXPECT_EQ(QApplication::focusWidget(), field) << way;
  }
}

TEST_F(DialogFixture, TabStaysInsideTheOpenDialog) {
  auto task = confirm();
  settle();
  std::set<QWidget*> visited;
  // Eight steps are more than the three known stops, so the focus has to wrap around rather than
  // just reach the last one.
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(dialog->isAncestorOf(focus)) << i;
    visited.insert(focus);
  }
  // Both actions and the close button take their turn.
  EXPECT_GE(visited.size(), 3u);
  // QWidget treats Tab with Shift as a step backwards, so this covers the other direction of the
  // wrap.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()));
}

TEST_F(DialogFixture, AnActionClosesWithItsValue) {
  auto task = confirm();
  settle();
  ASSERT_EQ(dialog->actionButtons().size(), 2u);
  // Buttons keep the order of Config::actions, so index 1 is Remove, which closes with false.
  QTest::mouseClick(dialog->actionButtons()[1], Qt::LeftButton);
  settle();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.result(), std::optional<bool>(false));
}

TEST_F(DialogFixture, WrappedActionsSitEightLowerAlignedToTheEnd) {
  const AppDialogAction wide{"A much longer secondary action", [] {}, AppDialogAction::Kind::text, false, ""};
  auto task = confirm(40, {wide, wide}, 320);
  settle();
  const auto& b = dialog->actionButtons();
  ASSERT_EQ(b.size(), 4u);
  QWidget* row = dialog->actionRow();
  int lines = 0;
  int lastTop = -1;
  // A change of y marks a new line, which relies on the buttons being listed from the top line
  // down. lastTop is -1 until the first button is seen, so only later lines are checked for the
  // gap of 8.
  for (auto* button : b) {
    if (button->y() != lastTop) {
      if (lastTop >= 0) {
        EXPECT_EQ(button->y(), lastTop + b[0]->height() + 8);
      }
      lastTop = button->y();
      ++lines;
    }
  }
  EXPECT_GE(lines, 2);
  EXPECT_EQ(b.back()->geometry().right(), row->width() - 1);
}

TEST_F(DialogFixture, CloseTooltipDefaultsToTheToolkitText) {
  // The texts are shared by the whole process, so they are set before the dialog is built and put
  // back below for the tests that follow.
  setKitTexts({"Weitere Optionen", "Schließen"});
  {
    auto task = confirm();
    settle();
    EXPECT_EQ(dialog->closeButton()->toolTip(), QStringLiteral("Schließen"));
    EXPECT_EQ(dialog->closeButton()->objectName(), QStringLiteral("app-dialog-close-button"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle();
  }
  setKitTexts({});
  auto task = confirm(40, {}, 420, "Dismiss");
  settle();
  EXPECT_EQ(dialog->closeButton()->toolTip(), QStringLiteral("Dismiss"));
  // The 24 by 24 button sits 16 from the top and the right edge: 420 - 16 - 24 = 380.
  EXPECT_EQ(dialog->closeButton()->geometry(), QRect(420 - 16 - 24, 16, 24, 24));
}

TEST_F(DialogFixture, TheTitleIsTheDialogsHeading) {
  auto task = confirm();
  settle();
  QAccessibleInterface* title = QAccessible::queryAccessibleInterface(dialog->titleLabel());
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->role(), QAccessible::Heading);
  EXPECT_EQ(title->text(QAccessible::Name), QStringLiteral("Remove clip?"));
  // The dialog itself carries the title as its accessible name too, so a screen reader can
  // announce it when focus enters.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog)->text(QAccessible::Name), QStringLiteral("Remove clip?"));
}

}  // namespace
}  // namespace velmor::ui
