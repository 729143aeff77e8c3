#pragma once
// The caption generation dialog of one clip: the source and translation languages and "Generate
// captions" while the session has both processing models; otherwise the download of the missing
// model packages with its progress, pause, resume and cancel, after which the generation starts
// by itself. It follows the application's subtitle download and this session's direct start, and
// closes itself (once, after the notification that told it) when the task has started, with the
// notice "Subtitle task started", or when the download was cancelled.
//
// The dialog holds a views lease on its session while it is open. It starts nothing itself: the
// notifiers of subtitle_download.hpp do. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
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

class TranscriptionDialog final : public QWidget {
 public:
  static constexpr double kWidth = 440;

  // AppException(timelineSessionClosed) when the session gives no lease. `opener` is where the
  // notice host is looked for first.
  TranscriptionDialog(providers::ProviderContainer& container, std::shared_ptr<EditorTimelineSession> session,
                      std::optional<detail::TranscriptionClipTarget> target, QWidget* opener,
                      QWidget* parent = nullptr);
  ~TranscriptionDialog() override;

  [[nodiscard]] const std::string& sourceLanguage() const noexcept;
  [[nodiscard]] const std::string& translationLanguage() const noexcept;
  void setSourceLanguage(std::string code);
  void setTranslationLanguage(std::string code);
  // The download view is up (a model is missing, or this session's download runs).
  [[nodiscard]] bool showsResourceView() const noexcept;
  [[nodiscard]] ui::AppDialog* mainDialog() const noexcept;
  [[nodiscard]] shared::ProcessingResourceDownloadDialog* resourceDialog() const noexcept;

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
async::Task<void> showTranscriptionDialog(QWidget* context, providers::ProviderContainer& container,
                                          std::shared_ptr<EditorTimelineSession> session,
                                          std::optional<detail::TranscriptionClipTarget> target);

}  // namespace velmor::features::media
