/*
 * Shows a plain settings page that has a back button and an otherwise empty surface. The outer
 * page fills itself with a window chrome, which calls back to create the content and says whether
 * the header is integrated into the window. The router is held by reference throughout, so it has
 * to outlive the page.
 */
#include <velmor/app/stand_in_pages.hpp>

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include <velmor/app/app_router.hpp>
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::app {

namespace {

class SettingsPlaceholder final : public QWidget {
 public:
  SettingsPlaceholder(bool integrated, AppRouter& router) : integrated_(integrated), router_(router) {
    setObjectName(QStringLiteral("settings-page-content"));
    rebuild();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // Rebuilt after the change has gone through the children it is delivered to.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
      // The queued call is tied to this widget, so Qt drops it if the page is destroyed before it
      // runs.
      QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    }
  }
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
  }

 private:
  void rebuild() {
    delete header_;
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    ui::AppStyledButton::Config back;
    back.style = ui::AppTheme::iconButtonStyle(theme);
    back.glyph = theme.navigationGlyphs.back;
    back.key = "settings-back";
    back.onPressed = [router = &router_] {
      if (router->canPop()) {
        router->pop();
      } else {
        router->go(AppRouter::kEditingPath);
      }
    };
    auto* button = new ui::AppStyledButton(std::move(back), nullptr);
    // In an integrated header the button is wrapped in WindowHeaderPadding; otherwise it is the
    // header itself.
    header_ = integrated_ ? static_cast<QWidget*>(new native::WindowHeaderPadding(button, this)) : button;
    header_->setParent(this);
    header_->show();
    place();
  }
  void place() {
    // Starts 8 pixels in and runs to the right edge: a width of 300 gives 292. Below 8 the width
    // stays at 0 instead of going negative.
    if (header_ != nullptr) header_->setGeometry(8, 6, std::max(0, width() - 8), 32);
  }

  bool integrated_;
  AppRouter& router_;
  QWidget* header_ = nullptr;
};

}  // namespace

StandInSettingsPage::StandInSettingsPage(int tab, AppRouter& router, QWidget* parent) : QWidget(parent), tab_(tab) {
  setObjectName(QStringLiteral("settings-page"));
  // The factory captures the router by reference and may run after this constructor has returned.
  chrome_ = new native::EditorWindowChrome(
      DesktopWindowFrame::kHeaderHeight,
      [&router](bool integrated) { return new SettingsPlaceholder(integrated, router); }, this);
}

void StandInSettingsPage::resizeEvent(QResizeEvent*) { chrome_->setGeometry(rect()); }

}  // namespace velmor::app
