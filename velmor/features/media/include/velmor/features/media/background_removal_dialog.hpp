#pragma once
// The background removal dialog of one clip. While the resource location loads it shows (after
// 200 ms) a spinner; when it cannot be loaded, "Could not load the resource storage location.";
// when the matting model is on the machine (installed, or its file in place without an install
// record), the confirmation page; otherwise the model's download page with its progress, pause,
// resume and cancel. It follows its clip's `BackgroundRemovalController` and closes itself once,
// after the notification that told it, when the task is queued, with the notice "Background
// removal started". The dialog holds a views lease on its session while it is open. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include <QtWidgets/QWidget>

#include <velmor/features/media/processing_targets.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppDialog;
}
namespace velmor::shared {
class ProcessingResourceDownloadDialog;
}

namespace velmor::features::media {

class BackgroundRemovalDialog final : public QWidget {
 public:
  static constexpr double kWidth = 520;
  enum class Page : std::uint8_t { loading, loadFailed, confirmation, download };

  // AppException(timelineSessionClosed) when the session gives no lease. `opener` is where the
  // notice host is looked for first.
  BackgroundRemovalDialog(providers::ProviderContainer& container, std::shared_ptr<EditorTimelineSession> session,
                          detail::BackgroundRemovalClipTarget target, QWidget* opener, QWidget* parent = nullptr);
  ~BackgroundRemovalDialog() override;

  [[nodiscard]] Page page() const noexcept;
  // The loading, failure or confirmation page's dialog; null on the download page.
  [[nodiscard]] ui::AppDialog* dialog() const noexcept;
  [[nodiscard]] shared::ProcessingResourceDownloadDialog* downloadDialog() const noexcept;

  // Closes the dialog's route, whether or not it is on top.
  std::function<void()> onDismiss;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  std::unique_ptr<State> state_;
};

// Shows the dialog over the window of `context`; completes when it is closed.
async::Task<void> showBackgroundRemovalDialog(QWidget* context, providers::ProviderContainer& container,
                                              std::shared_ptr<EditorTimelineSession> session,
                                              detail::BackgroundRemovalClipTarget target);

}  // namespace velmor::features::media
