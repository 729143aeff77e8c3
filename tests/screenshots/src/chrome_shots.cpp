// The window chrome over a sample page: the caption buttons in both themes, the close button
// hovered and the restore glyph of a maximized window. The window plug-in's side is scripted: it
// confirms the custom chrome and reports the window state.
#include <QtCore/QCoreApplication>
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "tour.hpp"
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/native_channel.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace chrome_shots {
namespace {

using namespace velmor::ui;

// A header strip of project tabs, kept clear of the caption buttons.
class SampleHeader final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Each tab is 150 px wide and the step is 158, which leaves 8 px between them: they start at 12,
  // 170 and 328. The first is drawn as the current one and is recognised by its x alone, so a
  // change to the starting value must be repeated in that comparison.
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    int x = 12;
    for (const char* tab : {"Harbour at dusk", "Interview cut", "Trailer"}) {
      const bool current = x == 12;
      const QRect box(x, 7, 150, 28);
      if (current) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(t.scheme.surfaceContainerHighOr()));
        p.drawRoundedRect(box, 6, 6);
      }
      p.setPen(QColor::fromRgba(current ? t.scheme.onSurface : t.scheme.onSurfaceVariantOr()));
      p.drawText(box.adjusted(12, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(tab));
      x += 158;
    }
  }
};

class SamplePage final : public QWidget {
 public:
  // Without integrated chrome the page has no header strip. header_ then stays null, which
  // resizeEvent checks for.
  explicit SamplePage(bool integrated) {
    if (!integrated) return;
    auto* padding = new native::WindowHeaderPadding(new SampleHeader, this);
    padding->setObjectName(QStringLiteral("sample-header"));
    header_ = padding;
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The height matches the 44 that chromeShot passes to EditorWindowChrome, and the first panel
    // below is painted from y = 44. Change all three together.
    if (header_ != nullptr) header_->setGeometry(0, 0, width(), 44);
  }
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(t.scheme.surface));
    // The size is reduced by the offset plus a 2 px margin, so at 900 by 360 this panel spans x 46
    // to 898 and y 44 to 358. The inner panel, inset 16 px from its left, top and right edges,
    // spans x 62 to 882.
    p.drawRoundedRect(QRectF(46, 44, width() - 48, height() - 46), 8, 8);
    p.setBrush(QColor::fromRgba(t.scheme.surfaceContainerOr()));
    p.drawRoundedRect(QRectF(62, 60, width() - 80, height() * 0.55), 6, 6);
  }

 private:
  QWidget* header_ = nullptr;
};

Shot chromeShot(const std::string& name, Brightness b, bool maximized, const char* hovered) {
  return Shot{name, QSize(900, 360),
              [b, maximized](TourContext& context) -> std::unique_ptr<QWidget> {
                // Set before the chrome is built, so that it talks to the scripted side from the
                // start. The messenger is a shared default passed by address, and each shot
                // replaces the one set by the shot before.
                native::setDefaultMessenger(&scriptedWindowChrome(maximized));
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
                auto* chrome = new native::EditorWindowChrome(
                    44, [](bool integrated) { return new SamplePage(integrated); }, root.get());
                chrome->setObjectName(QStringLiteral("window-chrome"));
                chrome->setGeometry(0, 0, 900, 360);
                return root;
              },
              [hovered](QWidget& view) {
                auto* chrome = view.findChild<native::EditorWindowChrome*>(QStringLiteral("window-chrome"));
                // The chrome may not be integrated yet when the view is handed over, so events are
                // processed until the session reports it. The limit of 20 rounds keeps a missing
                // confirmation from hanging the run. This comes before the hover check because
                // shots without a hovered button need the integrated page too.
                for (int i = 0; i < 20 && chrome != nullptr && !chrome->session()->integrated(); ++i)
                  QApplication::processEvents();
                if (hovered == nullptr || chrome == nullptr) return;
                // The button is looked up only after the wait, by object name, and is sent an
                // enter event in place of a real pointer. An unknown name leaves the shot without
                // a hover.
                if (auto* button = chrome->findChild<QWidget*>(QString::fromLatin1(hovered))) {
                  QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
                  QApplication::sendEvent(button, &enter);
                }
              }};
}

}  // namespace
}  // namespace chrome_shots

void addChromeShots(std::vector<Shot>& shots) {
  using namespace chrome_shots;
  shots.push_back(chromeShot("chrome-light", Brightness::light, false, nullptr));
  shots.push_back(chromeShot("chrome-dark", Brightness::dark, false, nullptr));
  shots.push_back(chromeShot("chrome-close-hover", Brightness::light, false, "window-close"));
  // The button keeps the object name "window-maximize" when the window is maximized, so the same
  // name finds it while it shows the restore glyph.
  shots.push_back(chromeShot("chrome-maximized", Brightness::dark, true, "window-maximize"));
}

}  // namespace velmor::screenshots
