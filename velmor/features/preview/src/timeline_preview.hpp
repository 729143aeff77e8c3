#pragma once
// The timeline side of the preview panel: a panel on the surface colour whose body is the
// full-screen layout of the canvas region and the tool bar.
//
// The canvas region shows no canvas for an empty timeline ("empty-preview-area"); otherwise the
// canvas at the project's aspect ratio with, in the dark pen theme, the black default frame while
// the preview starts, the start-up failure with Retry, or the controller's view: the native
// preview, the offline notice (an occlusion) and the failure cover. It is made again only when what
// it shows changed. The interaction overlay over the canvas follows the controller's position
// notifier and is mirrored into the native preview while a visual is selected or a mask is edited.

#include <exception>
#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "preview_surfaces.hpp"
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::preview {
class PreviewCanvas;
}

namespace velmor::features::preview {
class PreviewFullscreenLayout;
class PreviewFullscreenScope;
}  // namespace velmor::features::preview

namespace velmor::features::preview::detail {

class PreviewToolbar;

// What the timeline side shows: the preview provider's state as the content reads it.
struct TimelinePreviewState {
  bool pending = false;
  bool loading = false;
  std::exception_ptr error;
  std::shared_ptr<velmor::preview::PreviewController> controller;
  std::shared_ptr<workspace::EditorTimelineSession> session;
};

class TimelinePreview final : public QWidget {
 public:
  TimelinePreview(providers::ProviderContainer& container, workspace::TimelineKey key, QWidget* parent = nullptr);
  ~TimelinePreview() override;

  void setState(TimelinePreviewState state);
  [[nodiscard]] const TimelinePreviewState& state() const noexcept { return state_; }
  [[nodiscard]] PreviewToolbar* toolbar() const noexcept { return toolbar_; }
  [[nodiscard]] PreviewFullscreenLayout* layout() const noexcept { return layout_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Shown;
  void watchController();
  void unwatchController();
  void followScope();
  void refresh();
  void rebuildRegion();
  velmor::preview::PreviewCanvas* buildCanvas(const Shown& shown);
  QWidget* buildStartupFailure(QWidget* parent);
  void retryStartup();
  void controllerChanged();

  providers::ProviderContainer& container_;
  workspace::TimelineKey key_;
  TimelinePreviewState state_;
  QWidget* panel_;
  QWidget* region_;
  QWidget* regionContent_ = nullptr;
  PreviewToolbar* toolbar_;
  PreviewFullscreenLayout* layout_;
  std::unique_ptr<Shown> shown_;
  ContextStamp stamp_;
  bool fullscreen_ = false;
  std::shared_ptr<velmor::preview::PreviewController> watched_;
  providers::ChangeNotifier::ListenerId controllerListener_ = 0;
  std::optional<velmor::preview::DroppedCanvasEdit> lastDropped_;
  QPointer<PreviewFullscreenScope> scope_;
  providers::ChangeNotifier::ListenerId scopeListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::preview::detail
