#pragma once
// The two arrangements of the editor on the desktop.
//
// `ExpandedEditorLayout` docks the media panel left of the preview card and the properties panel
// right of it, above the timeline, with three resize handles (media width, timeline height, and
// their junction) inside a resize-highlight scope. Its areas are holders the editor page fills;
// the media region is made the first time media is shown and only hidden from then on, so the
// media panel keeps its state. `BoundedEditorLayout` shows its main content and, for a tool, a
// surface over the right edge holding the tool's panel with a close button. Both keep their
// widgets across configuration changes: a drag that resizes the layout never replaces a handle.
// UI thread only.

#include <functional>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/editor/editor_layout.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_ui/frame_clock.hpp>

class QVariantAnimation;

namespace velmor::shared {
class WorkspaceCard;
class WorkspaceResizeHandle;
class WorkspaceResizeHighlightScope;
}  // namespace velmor::shared

namespace velmor::features::editor {

class ExpandedEditorLayout final : public QWidget {
 public:
  struct Config {
    bool mediaShown = false;
    bool propertiesShown = false;
    std::optional<double> mediaWidth;
    std::optional<double> timelineHeight;
    std::function<void(double)> onMediaWidthChanged;
    std::function<void(double)> onTimelineHeightChanged;
    std::function<void()> onMediaResizeEnd;
    std::function<void()> onTimelineResizeEnd;
    std::function<void()> onJunctionResizeEnd;
  };

  // Takes the header, the preview and the timeline over.
  ExpandedEditorLayout(QWidget* header, QWidget* preview, QWidget* timeline, ui::FrameClock& clock,
                       async::Executor& executor, QWidget* parent = nullptr);
  ~ExpandedEditorLayout() override;

  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const ExpandedEditorGeometry& geometry() const noexcept { return geometry_; }

  // Where the media panel goes; null until media is first shown.
  [[nodiscard]] QWidget* mediaHolder() const noexcept { return mediaHolder_; }
  [[nodiscard]] QWidget* mediaRegion() const noexcept { return mediaRegion_; }
  [[nodiscard]] QWidget* propertiesHolder() const noexcept { return propertiesHolder_; }
  [[nodiscard]] QWidget* propertiesRegion() const noexcept { return propertiesRegion_; }
  [[nodiscard]] QWidget* previewCard() const noexcept;
  [[nodiscard]] QWidget* timelineCard() const noexcept;
  [[nodiscard]] shared::WorkspaceResizeHandle* mediaHandle() const noexcept { return mediaHandle_; }
  [[nodiscard]] shared::WorkspaceResizeHandle* timelineHandle() const noexcept { return timelineHandle_; }
  [[nodiscard]] shared::WorkspaceResizeHandle* junction() const noexcept { return junction_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildMediaRegion();
  void buildHandles();
  void relayout();
  void mediaChanged(double width) const;
  void timelineChanged(double height) const;

  Config config_;
  ui::FrameClock& clock_;
  async::Executor& executor_;
  ExpandedEditorGeometry geometry_;
  shared::WorkspaceResizeHighlightScope* scope_;
  QWidget* previewColumn_;
  QWidget* header_;
  QWidget* preview_;
  shared::WorkspaceCard* previewCard_;
  shared::WorkspaceCard* timelineCard_;
  QWidget* mediaRegion_ = nullptr;
  QWidget* mediaHolder_ = nullptr;
  QWidget* propertiesDivider_;
  QWidget* propertiesRegion_;
  QWidget* propertiesHolder_;
  QWidget* mediaDivider_ = nullptr;
  QWidget* timelineDivider_ = nullptr;
  shared::WorkspaceResizeHandle* mediaHandle_ = nullptr;
  shared::WorkspaceResizeHandle* timelineHandle_ = nullptr;
  shared::WorkspaceResizeHandle* junction_ = nullptr;
};

class BoundedEditorLayout final : public QWidget {
 public:
  static constexpr int kToolTop = 37;
  static constexpr int kBarHeight = 36;

  // Takes the main content over.
  explicit BoundedEditorLayout(QWidget* main, QWidget* parent = nullptr);
  ~BoundedEditorLayout() override;

  // None hides the surface; `onClose` runs on the close button.
  void setTool(std::optional<EditorTool> tool, std::function<void()> onClose);
  [[nodiscard]] const std::optional<EditorTool>& tool() const noexcept { return tool_; }
  [[nodiscard]] QWidget* main() const noexcept { return main_; }
  [[nodiscard]] QWidget* toolSurface() const noexcept;
  // Where the tool's panel goes.
  [[nodiscard]] QWidget* toolHolder() const noexcept { return holder_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Surface;
  void relayout();
  void rebuildBar();

  QWidget* main_;
  Surface* surface_;
  QWidget* shadow_;
  QWidget* bar_;
  QWidget* divider_;
  QWidget* close_ = nullptr;
  QWidget* title_ = nullptr;
  QWidget* holder_;
  std::optional<EditorTool> tool_;
  std::function<void()> onClose_;
};

}  // namespace velmor::features::editor
