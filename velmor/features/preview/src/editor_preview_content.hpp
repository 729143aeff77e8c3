#pragma once
// `_EditorPreviewContent`: decides between the timeline preview and the source preview.
//
// While the page's timeline is pending nothing is watched and the timeline side shows the black
// default frame. Otherwise it follows `editorPreviewProvider` (the registry's cached controller
// standing in while the provider loads), the timeline's session, and the preview target's
// navigation: a source state shows the source panel for its asset (another media id, another
// panel), the timeline state the timeline side, whose shown controller's playback toggle the
// target is handed. In full screen Space runs the target's toggle. Changes are applied after the
// work that made them, so a press that made a view stale never sees it deleted. UI thread only.

#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_providers/providers.hpp>

class QShortcut;

namespace velmor::features::preview {
class PreviewFullscreenScope;
}

namespace velmor::features::preview::detail {

class TimelinePreview;
class SourcePreviewPanel;

class EditorPreviewContent final : public QWidget {
 public:
  EditorPreviewContent(providers::ProviderContainer& container, std::string projectId, std::string timelineId,
                       bool timelinePending, QWidget* parent = nullptr);
  ~EditorPreviewContent() override;

  void setTimelinePending(bool pending);
  [[nodiscard]] bool timelinePending() const noexcept { return pending_; }
  // The shown side: exactly one of the two.
  [[nodiscard]] TimelinePreview* timelinePreview() const noexcept { return timeline_; }
  [[nodiscard]] SourcePreviewPanel* sourcePanel() const noexcept { return source_; }
  // Space in full screen; disabled otherwise.
  [[nodiscard]] QShortcut* spaceShortcut() const noexcept { return space_; }
  // Applies what changed now rather than after the current work.
  void applyNow();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void watch();
  void unwatch();
  void schedule();
  void apply();
  void showTimeline();
  void showSource(const workspace::PreviewTargetState& state);
  void followScope();
  void followSpace();
  void handToggle(const std::shared_ptr<velmor::preview::PreviewController>& controller);

  providers::ProviderContainer& container_;
  workspace::TimelineKey key_;
  bool pending_;
  providers::Subscription previewWatch_;
  providers::Subscription sessionWatch_;
  providers::Subscription navigationWatch_;
  std::shared_ptr<workspace::PreviewTarget> target_;
  std::shared_ptr<workspace::PreviewControllerRegistry> registry_;
  providers::ChangeNotifier::ListenerId registryListener_ = 0;
  TimelinePreview* timeline_ = nullptr;
  SourcePreviewPanel* source_ = nullptr;
  QShortcut* space_;
  QPointer<PreviewFullscreenScope> scope_;
  providers::ChangeNotifier::ListenerId scopeListener_ = 0;
  bool scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::preview::detail
