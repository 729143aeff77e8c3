// The app shell's shared views: failure and message notices over the content, and the drop overlay.
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "tour.hpp"
#include <velmor/errors/app_failure.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor/shared/resource_download_dialog.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace app_shell_shots {
namespace {

using namespace velmor::ui;

// Builds the screenshot entries for the shell's shared views and appends them to the caller's
// list. Each Shot holds a name, a size and a build function that returns a widget tree under a
// ThemeScope; some also hold a function that acts on the built view, by hovering a resize handle
// or opening a dialog. ShellPage paints the plain content that lies behind the notices, card,
// dialogs and overlay. The two handle shots share one build function and one hand-driven frame
// clock, so a hover shows after a frame is pumped.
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
    // The content block keeps 16 pixels free at the left, right and bottom: on a 720 by 320 page
    // it is 688 wide and runs from y 150 to 304.
    p.fillRect(QRect(16, 150, width() - 32, height() - 166), QColor::fromRgba(t.scheme.surfaceContainerOr()));
  }
};

using Fill = std::function<void(shared::ErrorNotificationHost&)>;

// Both lambda captures are copies, so the Shot can be built long after this call has returned. The
// notice is raised inside the build function, which means the returned tree already holds it.
Shot noticeShot(const std::string& name, Brightness b, Fill fill) {
  return Shot{name,
              QSize(720, 320),
              [b, fill](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
                auto* host = new shared::ErrorNotificationHost(new ShellPage, *context.executor, {}, root.get());
                // There is no layout on the root, so the host is sized by hand. Keep these numbers
                // equal to the shot's QSize above.
                host->setGeometry(0, 0, 720, 320);
                fill(*host);
                return root;
              },
              {}};
}

// One source for the whole process: hoverHandle must pump the same object that drives the handles'
// clock, or the hover would never reach them as a frame.
ui::ManualFrameSource& handleFrames() {
  static ui::ManualFrameSource frames;
  return frames;
}
ui::FrameClock& handleClock() {
  // Building the clock calls handleFrames() first, so the source is finished before the clock and,
  // as statics die in reverse order, outlives it.
  static ui::FrameClock clock(handleFrames());
  return clock;
}

// Sidebar | editor over timeline, with the three handles and the junction where they meet.
class WorkspaceAreas final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.setPen(QColor::fromRgba(AppTheme::sidebarDividerColor(t)));
    p.setBrush(QColor::fromRgba(t.scheme.surface));
    // The half-pixel offsets centre the one-pixel outline on whole pixels, which keeps it sharp
    // under antialiasing. The gaps match the handles: the sidebar ends at 215.5 and the editor
    // starts at 225.5, around the 10-pixel handle at x 215; the editor ends at 195.5 and the
    // timeline starts at 205.5, around the handle at y 195.
    for (const QRectF r : {QRectF(4.5, 4.5, 211, 311), QRectF(225.5, 4.5, 390, 191), QRectF(225.5, 205.5, 390, 110)}) {
      p.drawRoundedRect(r, 8, 8);
    }
  }
};

std::unique_ptr<QWidget> buildHandles(TourContext& context) {
  auto root = std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::dark)), *context.executor);
  // The painted areas and the handles are all children of this scope. The areas are added first,
  // so the handles stack above them.
  auto* scope = new shared::WorkspaceResizeHighlightScope(handleClock(), root.get());
  scope->setGeometry(0, 0, 620, 320);
  (new WorkspaceAreas(scope))->setGeometry(0, 0, 620, 320);
  using shared::WorkspaceResizeBoundary;
  auto make = [&](const char* name, shared::WorkspaceResizeHandle::Config config, QRect geometry) {
    config.reducedMotion = true;
    auto* handle = new shared::WorkspaceResizeHandle(std::move(config), *context.executor, scope);
    // hoverHandle finds a handle by this name, so the names here and in the shot list must agree.
    handle->setObjectName(QString::fromLatin1(name));
    handle->setGeometry(geometry);
  };
  make("project-sidebar-resize", {.highlightTargets = {WorkspaceResizeBoundary::sidebar}}, QRect(215, 0, 10, 320));
  make("timeline-resize",
       {.axis = Qt::Vertical, .direction = -1, .highlightTargets = {WorkspaceResizeBoundary::timeline}},
       QRect(225, 195, 395, 10));
  // Created last on purpose: its 10 by 10 square at (215, 195) lies over the full-height sidebar
  // handle, and a later sibling is stacked on top. The timeline handle starts at x 225 and only
  // touches it. It lists both boundaries as targets, where the other handles list one each.
  make("timeline-sidebar-junction",
       {.highlightTargets = {WorkspaceResizeBoundary::sidebar, WorkspaceResizeBoundary::timeline},
        .onSecondaryChanged = [](double) {}},
       QRect(215, 195, 10, 10));
  return root;
}

// Fakes the pointer's arrival without moving the real cursor. sendEvent delivers before it
// returns, so the event can live on the stack and the handle has reacted by the time the frame is
// pumped. An unknown name leaves the view unhovered.
void hoverHandle(QWidget& view, const char* name) {
  auto* handle = view.findChild<QWidget*>(QString::fromLatin1(name));
  if (handle == nullptr) return;
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(handle, &enter);
  handleFrames().pumpFrame();
}

// Sample values for the dialog in both states. The byte counts are filled in even when downloading
// is false; 687,194,767 of 1,624,195,072 is about 42 percent, and at 12.4 million bytes a second
// the rest would take about 76 seconds. The total also has to fit the "about 1.6 GB" in the text.
shared::ProcessingResourceDownloadDialog::Fields downloadFields(bool downloading) {
  shared::ProcessingResourceDownloadDialog::Fields f;
  f.title = "Download the transcription model";
  f.description = "Transcription runs on this computer once its speech model is installed.";
  f.resourceLabel = "Speech recognition model";
  f.sizeText = "The download is about 1.6 GB and is kept in your resource folder.";
  f.downloading = downloading;
  f.receivedBytes = 687'194'767;
  f.totalBytes = 1'624'195'072;
  f.bytesPerSecond = 12'400'000;
  // All four actions share an empty callback, so pressing a button starts no real download.
  f.onCancel = f.onDownload = f.onTogglePause = f.onBackground = [] {};
  f.downloadKey = "download-transcription-resource";
  f.pauseKey = "pause-transcription-resource";
  f.backgroundKey = "background-transcription-resource";
  return f;
}

// The page is built first and the dialog opened by the second function, because showAppDialog
// needs the finished view to attach to.
Shot downloadShot(const std::string& name, Brightness b, bool downloading) {
  return Shot{name, QSize(640, 400),
              [b](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
                (new ShellPage(root.get()))->setGeometry(0, 0, 640, 400);
                return root;
              },
              [downloading](QWidget& view) {
                // The bool result is of no use here, so the pending dialog is detached instead of
                // awaited. The flag is captured by value in both lambdas, since the inner one may
                // run after the outer has returned.
                showAppDialog<bool>(&view, [downloading](AppDialogRoute<bool>& route) -> QWidget* {
                  return new shared::ProcessingResourceDownloadDialog(downloadFields(downloading), route.host());
                }).detach();
              }};
}

}  // namespace
}  // namespace app_shell_shots

// Appends ten shots: two notices in each theme, then six that are fixed to a single theme.
// Existing entries in the list are left as they are.
void addAppShellShots(std::vector<Shot>& shots) {
  using namespace app_shell_shots;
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
  // This shot and the next differ only in which handle is hovered.
  shots.push_back(Shot{"resize-handles", QSize(620, 320), buildHandles,
                       [](QWidget& view) { hoverHandle(view, "project-sidebar-resize"); }});
  shots.push_back(Shot{"resize-junction-hover", QSize(620, 320), buildHandles,
                       [](QWidget& view) { hoverHandle(view, "timeline-sidebar-junction"); }});
  shots.push_back(Shot{"workspace-card",
                       QSize(420, 260),
                       [](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = std::make_unique<ThemeScope>(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(
                                                                      AppPalette::graphite, Brightness::light)),
                                                                  *context.executor);
                         auto* page = new ShellPage(root.get());
                         page->setGeometry(0, 0, 420, 260);
                         // Added after the page so that it stacks above it. In the 420 by 260 view
                         // the card leaves 24 pixels at the left, right and bottom.
                         auto* card = new shared::WorkspaceCard(new ShellPage, root.get());
                         card->setObjectName(QStringLiteral("editor-media-card"));
                         card->setGeometry(24, 40, 372, 196);
                         return root;
                       },
                       {}});
  shots.push_back(downloadShot("download-dialog-before", Brightness::light, false));
  shots.push_back(downloadShot("download-dialog-during", Brightness::dark, true));
  shots.push_back(Shot{"drop-to-add",
                       QSize(480, 300),
                       [](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = std::make_unique<ThemeScope>(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(
                                                                      AppPalette::graphite, Brightness::dark)),
                                                                  *context.executor);
                         auto* page = new ShellPage(root.get());
                         page->setGeometry(0, 0, 480, 300);
                         // Covers the same rectangle as the page and is created after it, so the
                         // overlay is drawn over the whole content.
                         auto* overlay = new shared::DropToAddOverlay(QStringLiteral("Release to add"), root.get());
                         overlay->setObjectName(QStringLiteral("media-drop-highlight"));
                         overlay->setGeometry(0, 0, 480, 300);
                         return root;
                       },
                       {}});
}

}  // namespace velmor::screenshots
