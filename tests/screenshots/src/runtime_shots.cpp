// The runtime integration's views: the confirmation before a model download is cancelled.
#include <QtGui/QPainter>

#include "tour.hpp"
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace runtime_shots {
namespace {

using namespace velmor::ui;

// A page under the dialog: the download's card as the task list shows it.
class DownloadPage final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The card spans the page less 16 pixels on either side, and its text starts 16 further in, at x
  // = 32, so `width() - 64` keeps the same gap on the right.
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.fillRect(QRect(16, 16, width() - 32, 64), QColor::fromRgba(t.scheme.surfaceContainerOr()));
    p.setPen(QColor::fromRgba(t.scheme.onSurfaceVariantOr()));
    p.drawText(QRect(32, 16, width() - 64, 64), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Whisper Large V3 Turbo — 42%"));
  }
};

// The first callback builds the page, the second opens the dialog over it. The confirmation's task
// is detached as nobody answers it: the step returns with the question still open, which is the
// state to be pictured.
Shot cancelDownloadShot(const std::string& name, Brightness brightness) {
  return Shot{name, QSize(600, 360),
              [brightness](TourContext& context) -> std::unique_ptr<QWidget> {
                // The theme scope has to be the root, since the page looks up its colours through
                // `AppTheme::of` when it paints. As the page's parent it also owns it.
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)),
                    *context.executor);
                (new DownloadPage(root.get()))->setGeometry(0, 0, 600, 360);
                return root;
              },
              [](QWidget& view) { integrations::runtime::confirmResourceDownloadCancellation(&view).detach(); }};
}

}  // namespace
}  // namespace runtime_shots

void addRuntimeShots(std::vector<Shot>& shots) {
  using namespace runtime_shots;
  shots.push_back(cancelDownloadShot("cancel-download-light", Brightness::light));
  shots.push_back(cancelDownloadShot("cancel-download-dark", Brightness::dark));
}

}  // namespace velmor::screenshots
