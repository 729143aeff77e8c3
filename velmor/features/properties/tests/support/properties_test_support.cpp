/*
 * Sets up the Qt side of the inspector tests: one application for the process, themes, a window
 * with a spare focus target, key input and a hook on uncaught errors. A TestWindow makes sure the
 * application exists before it builds widgets, and its `show` belongs before the focus and typing
 * helpers, which rely on an active window.
 */
#include "properties_test_support.hpp"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include <velmor_async/uncaught_error.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>

namespace velmor::features::properties::testing {

QApplication& application() {
  // QApplication refers to `argc` and `argv` for its whole life, so they are static; the
  // application itself is never deleted.
  static int argc = 1;
  static char name[] = "velmor_features_properties_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    ui::registerKitFonts();
    ui::registerIconFonts();
    return made;
  }();
  return *app;
}

ui::ThemeData desktopTheme(ui::Brightness brightness) {
  return ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness));
}

ui::ThemeData inspectorTheme(ui::Brightness brightness) {
  return ui::AppTheme::propertiesPanelTheme(desktopTheme(brightness));
}

ui::ThemeData touchInspectorTheme(ui::Brightness brightness) {
  return ui::AppTheme::propertiesPanelTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness));
}

TestWindow::TestWindow(ui::ThemeData theme, QSize size) {
  application();
  root_ = std::make_unique<ui::ThemeScope>(std::move(theme), executor);
  root_->resize(size);
  auto* scope = new l10n::LocalizationScope(root_.get(), l10n::AppLocale("en"));
  (void)scope;
  // Somewhere for the focus to go.
  auto* elsewhere = new QWidget(root_.get());
  elsewhere->setObjectName("elsewhere");
  elsewhere->setFocusPolicy(Qt::StrongFocus);
  elsewhere->setGeometry(size.width() - 2, size.height() - 2, 1, 1);
}

TestWindow::~TestWindow() {
  root_.reset();
  // Work the widgets left on the executor runs here, after they are gone and before the executor
  // is.
  executor.runUntilIdle();
}

void TestWindow::show() {
  root_->show();
  (void)QTest::qWaitForWindowExposed(root_.get());
  QApplication::setActiveWindow(root_.get());
  QApplication::processEvents();
}

void typeInto(QLineEdit* edit, const QString& text) {
  edit->setFocus(Qt::MouseFocusReason);
  QApplication::processEvents();
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  // Typing nothing would leave the selected old text in place, so an empty `text` deletes it.
  if (text.isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Backspace);
    return;
  }
  QTest::keyClicks(edit, text);
}

void focusElsewhere(QWidget* window) {
  if (auto* sink = window->window()->findChild<QWidget*>("elsewhere")) sink->setFocus(Qt::MouseFocusReason);
  QApplication::processEvents();
}

UncaughtErrors::UncaughtErrors() {
  // The handler shares ownership of the list, so the list can outlive this object. Nested
  // collectors must end in reverse order, or `previous_` puts back the wrong handler.
  previous_ =
      async::setUncaughtErrorHandler([errors = errors_](std::exception_ptr error) { errors->push_back(error); });
}

UncaughtErrors::~UncaughtErrors() { async::setUncaughtErrorHandler(previous_); }

}  // namespace velmor::features::properties::testing
