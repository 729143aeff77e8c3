// The app shell's shared views: failure and message notices over the content, and the drop overlay.
#include "tour.hpp"

#include <velmor/errors/app_failure.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor_ui/view_context.hpp>

#include <QtGui/QPainter>

namespace velmor::screenshots {
namespace {

using namespace velmor::ui;

class ShellPage final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.setPen(QColor::fromRgba(t.scheme.onSurfaceVariantOr()));
    p.drawText(QRect(16, 12, 400, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Project: Harbour at dusk"));
    p.fillRect(QRect(16, 150, width() - 32, height() - 166), QColor::fromRgba(t.scheme.surfaceContainerOr()));
  }
};

using Fill = std::function<void(shared::ErrorNotificationHost&)>;

Shot noticeShot(const std::string& name, Brightness b, Fill fill) {
  return Shot{name,
              QSize(720, 320),
              [b, fill](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
                auto* host = new shared::ErrorNotificationHost(new ShellPage, *context.executor, {}, root.get());
                host->setGeometry(0, 0, 720, 320);
                fill(*host);
                return root;
              },
              {}};
}

}  // namespace

void addAppShellShots(std::vector<Shot>& shots) {
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const std::string suffix = b == Brightness::light ? "-light" : "-dark";
    shots.push_back(noticeShot("notice-failure" + suffix, b, [](shared::ErrorNotificationHost& host) {
      host.showFailure(errors::AppFailure(errors::AppErrorCode::resourceDownloadHttpFailed, "https://h/x", 503),
                       QStringLiteral("Download failed (HTTP 503)"));
    }));
    shots.push_back(noticeShot("notice-message-action" + suffix, b, [](shared::ErrorNotificationHost& host) {
      host.showMessage(QStringLiteral("Removed 3 clips from the timeline"), QStringLiteral("Undo"), [] {});
    }));
  }
  shots.push_back(Shot{"drop-to-add",
                       QSize(480, 300),
                       [](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = std::make_unique<ThemeScope>(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(
                                                                      AppPalette::graphite, Brightness::dark)),
                                                                  *context.executor);
                         auto* page = new ShellPage(root.get());
                         page->setGeometry(0, 0, 480, 300);
                         auto* overlay = new shared::DropToAddOverlay(QStringLiteral("Release to add"), root.get());
                         overlay->setObjectName(QStringLiteral("media-drop-highlight"));
                         overlay->setGeometry(0, 0, 480, 300);
                         return root;
                       },
                       {}});
}

}  // namespace velmor::screenshots
