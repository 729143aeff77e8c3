#pragma once
// Import feedback: picking and dropping never report a failure to their caller; the browser's
// controller records every import that failed or left files unimported, and the listener placed
// around a pane turns each recorded entry into one failure notice of the notice host above it,
// after the frame. Entries wait in the controller while the listener is hidden or has no host above
// it, and are shown once it is visible again. At most one delivery is scheduled at a time.

#include <memory>
#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/l10n/app_localizations.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_async/task.hpp>

namespace velmor::features::media {

// The notice of one recorded entry: for an import that threw, "Operation failed. Please try
// again."; one line "<name>: <sentence>" per failed file; "No importable files received" when files
// were to be imported and no result came. The details: "<name>: code=<code>", a line break and the
// failure's detail, per failed file, joined by line breaks. Always a failure notice (8 s).
[[nodiscard]] shared::ErrorNotification importFeedbackNotification(const l10n::AppLocalizations& texts,
                                                                   const std::optional<ExternalMediaSelection>& entry);

// Start an import on the controller and complete normally whatever happens: the controller has
// recorded a failure for the feedback before it passes it on.
async::Task<void> pickMediaFiles(std::shared_ptr<MediaBrowserController> controller);
async::Task<void> importMediaFiles(std::shared_ptr<MediaBrowserController> controller,
                                   std::vector<ExternalMediaFile> files);

class MediaImportFeedbackListener final : public QWidget {
 public:
  // `child` is taken over and fills the listener; `controller` may be null.
  MediaImportFeedbackListener(std::shared_ptr<workspace::MediaImportFeedbackController> controller, QWidget* child,
                              QWidget* parent = nullptr);
  ~MediaImportFeedbackListener() override;

  // Moves the subscription to another controller, then looks for pending entries.
  void setController(std::shared_ptr<workspace::MediaImportFeedbackController> controller);
  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  [[nodiscard]] bool scheduled() const noexcept { return scheduled_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void listen();
  void unlisten();
  void schedule();
  void deliver();

  std::shared_ptr<workspace::MediaImportFeedbackController> controller_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  QWidget* child_;
  bool scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::media
