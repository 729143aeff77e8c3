#pragma once
// The editor of the open timeline: its 32-high tool bar over the timeline surface of the session's
// active sequence, with the drop targets, the speed editor, the context menu of clip commands and
// the dashed zone of an empty sequence. It holds the binding to the active sequence's controller
// and calls `onActivate` when its selection becomes a new non-empty set. It does not edit the
// timeline itself: every command goes to the controller, the session or a processing dialog.
// UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QtWidgets/QWidget>

#include "panel/timeline_editor_state.hpp"
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppCommandToolbar;
class AppContextMenu;
}  // namespace velmor::ui

namespace velmor::timeline_ui {
class TimelineInteractionRegion;
class TimelineView;
class TimelineViewport;
}  // namespace velmor::timeline_ui

namespace velmor::features::timeline {

class TimelineAssetDropTarget;
class TimelineSpeedEditor;
struct SpeedBandStyle;

// The session's own listeners as a change notifier (the timeline view repaints on it).
class SessionChanges final : public providers::ChangeNotifier {
 public:
  explicit SessionChanges(editor::EditorSession& session);
  ~SessionChanges() override;

 private:
  editor::EditorSession& session_;
  editor::EditorListener listener_;
};

// The tool bar: rebuilt only when its state record changes, recomputed on the controller's first
// and third notifications and on the session's.
class TimelineToolbar final : public QWidget {
 public:
  TimelineToolbar(workspace::EditorTimelineSession& session, workspace::SequenceId sequence,
                  TimelineViewController& controller, QWidget* parent = nullptr);
  ~TimelineToolbar() override;
  [[nodiscard]] const TimelineToolbarRecord& record() const noexcept { return record_; }
  [[nodiscard]] ui::AppCommandToolbar* toolbar() const noexcept { return toolbar_; }
  [[nodiscard]] std::int64_t builds() const noexcept { return builds_; }
  [[nodiscard]] QSize sizeHint() const override { return {0, 32}; }
  // Recomputes the record; rebuilds when it changed.
  void refresh();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();

  workspace::EditorTimelineSession& session_;
  workspace::SequenceId sequence_;
  TimelineViewController& controller_;
  TimelineToolbarRecord record_;
  ui::AppCommandToolbar* toolbar_ = nullptr;
  std::int64_t builds_ = 0;
  providers::ChangeNotifier::ListenerId viewportListener_ = 0;
  providers::ChangeNotifier::ListenerId editingListener_ = 0;
  editor::EditorListener sessionListener_;
};

// The dashed zone inviting a drop while the sequence is empty; takes no pointer input.
class TimelineEmptyDropZone final : public QWidget {
 public:
  explicit TimelineEmptyDropZone(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The timeline viewport around the drop target, with the ruler style of the settings.
class EditorTimelineViewport final : public QWidget {
 public:
  EditorTimelineViewport(providers::ProviderContainer& container, TimelineViewController& controller,
                         QWidget* dropTarget, double inset = 16, QWidget* parent = nullptr);
  [[nodiscard]] timeline_ui::TimelineViewport* viewport() const noexcept { return viewport_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  providers::ProviderContainer& container_;
  TimelineViewController& controller_;
  QWidget* dropTarget_;
  double inset_;
  timeline_ui::TimelineViewport* viewport_ = nullptr;
  std::optional<int> layout_;
  providers::Subscription settingsWatch_;
};

// The tool bar and surface of one active sequence.
class TimelineEditorBody final : public QWidget {
 public:
  TimelineEditorBody(providers::ProviderContainer& container, std::string projectId,
                     std::shared_ptr<workspace::EditorTimelineSession> session, workspace::SequenceId sequence,
                     QWidget* parent = nullptr);
  ~TimelineEditorBody() override;

  [[nodiscard]] TimelineToolbar* toolbar() const noexcept { return toolbar_; }
  [[nodiscard]] timeline_ui::TimelineView* surface() const noexcept { return view_; }
  [[nodiscard]] timeline_ui::TimelineInteractionRegion* region() const noexcept { return region_; }
  [[nodiscard]] TimelineAssetDropTarget* dropTarget() const noexcept { return dropTarget_; }
  [[nodiscard]] TimelineSpeedEditor* speedEditor() const noexcept { return speed_; }
  [[nodiscard]] TimelineEmptyDropZone* dropZone() const noexcept { return zone_; }
  [[nodiscard]] ui::AppContextMenu* contextMenu() const noexcept { return menu_; }
  [[nodiscard]] EditorTimelineViewport* viewport() const noexcept { return viewport_; }
  // The context menu's items as they are made when it opens.
  [[nodiscard]] std::vector<QWidget*> contextMenuItems();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class Stack;
  // {empty, gesture, primary band height, vertical offset, stack size}.
  struct DropZoneKey {
    bool empty;
    bool gesture;
    double height;
    double offset;
    QSize size;
    friend bool operator==(const DropZoneKey&, const DropZoneKey&) = default;
  };
  QWidget* makeSurface();
  void placeDropZone();
  void restyleBands();
  void showFailure(const std::exception_ptr& error);

  providers::ProviderContainer& container_;
  std::string projectId_;
  std::shared_ptr<workspace::EditorTimelineSession> session_;
  workspace::SequenceId sequence_;
  TimelineViewController& controller_;
  std::unique_ptr<SessionChanges> sessionChanges_;
  std::shared_ptr<SpeedBandStyle> bandStyle_;
  QWidget* panel_ = nullptr;
  TimelineToolbar* toolbar_ = nullptr;
  ui::AppContextMenu* menu_ = nullptr;
  EditorTimelineViewport* viewport_ = nullptr;
  TimelineAssetDropTarget* dropTarget_ = nullptr;
  timeline_ui::TimelineInteractionRegion* region_ = nullptr;
  timeline_ui::TimelineView* view_ = nullptr;
  TimelineSpeedEditor* speed_ = nullptr;
  TimelineEmptyDropZone* zone_ = nullptr;
  Stack* stack_ = nullptr;
  providers::ChangeNotifier::ListenerId zoneListener_ = 0;
  std::optional<DropZoneKey> zoneKey_;
};

class TimelineEditor final : public QWidget {
 public:
  TimelineEditor(providers::ProviderContainer& container, std::string projectId,
                 std::shared_ptr<workspace::EditorTimelineSession> session, std::function<void()> onActivate,
                 QWidget* parent = nullptr);
  ~TimelineEditor() override;

  [[nodiscard]] const std::shared_ptr<workspace::EditorTimelineSession>& session() const noexcept { return session_; }
  // Null without an active sequence.
  [[nodiscard]] TimelineEditorBody* body() const noexcept { return body_; }
  [[nodiscard]] TimelineViewController* boundController() const noexcept { return bound_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void sessionChanged();
  void bind();
  void unbind();
  void selectionChanged();
  void rebuild();

  providers::ProviderContainer& container_;
  std::string projectId_;
  std::shared_ptr<workspace::EditorTimelineSession> session_;
  std::function<void()> onActivate_;
  editor::EditorListener sessionListener_;
  TimelineViewController* bound_ = nullptr;
  providers::ChangeNotifier::ListenerId selectionListener_ = 0;
  std::set<timeline_ui::TimelineIdentity> lastSelection_;
  std::optional<workspace::SequenceId> sequence_;
  QWidget* content_ = nullptr;
  TimelineEditorBody* body_ = nullptr;
};

}  // namespace velmor::features::timeline
