/*
 * Builds the one QApplication the tests share and a themed window for a view under test. The
 * window's constructor creates the application first, since no QWidget may exist without it;
 * hold() then places a view and show() exposes the window. settle() flushes pending deletions,
 * also when the window closes.
 */
#include "preview_test_support.hpp"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>

namespace velmor::features::preview::testing {

QApplication& application() {
  // QApplication keeps referring to argc and argv for its whole life, so they are static.
  static int argc = 1;
  static char name[] = "velmor_features_preview_tests";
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

TestWindow::TestWindow(async::Executor& executor, QSize size) {
  application();
  root_ = std::make_unique<ui::ThemeScope>(desktopTheme(), executor);
  root_->resize(size);
  (void)new l10n::LocalizationScope(root_.get(), l10n::AppLocale("en"));
  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("test-body"));
  notices_ = new shared::ErrorNotificationHost(body_, executor, {}, root_.get());
  notices_->setGeometry(root_->rect());
}

TestWindow::~TestWindow() {
  root_.reset();
  settle();
}

void TestWindow::hold(QWidget* view) {
  view->setParent(body_);
  view->setGeometry(body_->rect());
  // setParent() hides a widget, so it has to be shown again.
  view->show();
}

void TestWindow::show() {
  root_->show();
  (void)QTest::qWaitForWindowExposed(root_.get());
  QApplication::setActiveWindow(root_.get());
  QApplication::processEvents();
}

QWidget* named(const QWidget* root, const char* name) {
  for (QWidget* w : root->findChildren<QWidget*>(QString::fromLatin1(name))) {
    if (!w->isHidden() || w->parentWidget() != nullptr) {
      if (w->parentWidget() != nullptr) return w;
    }
  }
  return nullptr;
}

void settle() {
  // Outside a running event loop processEvents() leaves deleteLater() requests waiting, so they
  // are sent explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace velmor::features::preview::testing
