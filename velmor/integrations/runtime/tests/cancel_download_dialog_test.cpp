// The confirmation before a model download is cancelled, driven with real clicks and keys.
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::integrations::runtime {
namespace {

using namespace testing;

// Opens the confirmation once for each way of answering it and checks the answer its task ends
// with. Each round starts the task, waits until the dialog is visible among the window's children,
// acts on it, then waits for the task to finish. All rounds share one window, so a round must
// leave no visible dialog behind, or the next lookup could find the wrong one. The button lookup
// uses the dialog unchecked and therefore comes after that wait.
class CancelDownloadDialogTest : public ::testing::Test {
 public:
  CancelDownloadDialogTest() {
    window.resize(800, 600);
    new l10n::LocalizationScope(&window, l10n::AppLocale("en"));
    window.show();
    QApplication::processEvents();
  }

  // The shown dialog (a closed one is hidden until it is deleted). The kit's widgets carry no
  // meta-object of their own: found by their C++ type.
  ui::AppDialog* dialog() {
    for (QWidget* widget : window.findChildren<QWidget*>()) {
      auto* found = dynamic_cast<ui::AppDialog*>(widget);
      if (found != nullptr && found->isVisible()) return found;
    }
    return nullptr;
  }
  QWidget* button(const std::string& text) {
    for (auto* candidate : dialog()->actionButtons()) {
      if (candidate->config().text == text) return candidate;
    }
    return nullptr;
  }

  // Members are built in this order and destroyed in reverse: a QWidget needs the QApplication to
  // exist first, and the window is given the executor.
  QApplication& application = testApplication();
  async_qt::QtExecutor executor;
  ui::ThemeScope window{ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light), executor};
};

TEST_F(CancelDownloadDialogTest, OnlyCancelDownloadAnswersTrue) {
  // Escape goes to whichever widget has the focus, so that row also needs the open dialog to have
  // taken the keyboard focus.
  struct Case {
    const char* name;
    std::function<void(CancelDownloadDialogTest&)> act;
    bool expected;
  } cases[] = {
      {"Cancel download",
       [](CancelDownloadDialogTest& t) { QTest::mouseClick(t.button("Cancel download"), Qt::LeftButton); }, true},
      {"Continue downloading",
       [](CancelDownloadDialogTest& t) { QTest::mouseClick(t.button("Continue downloading"), Qt::LeftButton); }, false},
      {"Escape", [](CancelDownloadDialogTest&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); },
       false},
  };
  for (const Case& c : cases) {
    auto out = watch(confirmResourceDownloadCancellation(&window));
    // Asserted, not expected: the lines below dereference the dialog and would crash without one.
    ASSERT_TRUE(spinUntil([&] { return dialog() != nullptr; })) << c.name;
    EXPECT_EQ(dialog()->width(), 400) << c.name;
    EXPECT_EQ(dialog()->titleLabel()->property("text").toString(), "Cancel download?");
    ASSERT_NE(button("Cancel download"), nullptr);
    EXPECT_EQ(button("Cancel download")->objectName(), "confirm-resource-download-cancel");
    c.act(*this);
    ASSERT_TRUE(spinUntil([&] { return out->done; })) << c.name;
    EXPECT_EQ(out->value, c.expected) << c.name;
    // The answered dialog must already be hidden when the task is done, which also clears the way
    // for the next case.
    EXPECT_EQ(dialog(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace velmor::integrations::runtime
