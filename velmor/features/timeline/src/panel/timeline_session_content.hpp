#pragma once
// The part of the timeline panel below the tabs: it watches the session provider of one timeline
// and shows the editor, "Could not open the timeline" with "Retry", or the pending placeholder.
// While the provider loads, a session the workspace already holds is shown at once. A press
// anywhere over the editor (and a new non-empty selection in it) activates the timeline: the media
// browser's selection is cleared and the preview switches to the timeline. UI thread only.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QtCore/QPointF>
#include <QtWidgets/QWidget>

#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::timeline {

class TimelineEditor;

class TimelineSessionContent final : public QWidget {
 public:
  enum class State : std::uint8_t { pending, failed, editing };

  TimelineSessionContent(providers::ProviderContainer& container, std::string projectId, std::string timelineId,
                         QWidget* parent = nullptr);
  ~TimelineSessionContent() override;

  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] TimelineEditor* editor() const noexcept { return editor_; }
  [[nodiscard]] QWidget* shown() const noexcept { return shown_; }
  void activate();
  // Invalidates the session provider of this timeline.
  void retry();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using SessionValue = providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>;
  void present(const SessionValue& value);
  void replace(QWidget* next, State state);
  [[nodiscard]] QWidget* failedPanel();

  providers::ProviderContainer& container_;
  std::string projectId_;
  std::string timelineId_;
  providers::Subscription watch_;
  State state_ = State::pending;
  QWidget* shown_ = nullptr;
  TimelineEditor* editor_ = nullptr;
  std::shared_ptr<workspace::EditorTimelineSession> session_;
  using PressMark = std::pair<quint64, QPointF>;
  PressMark lastMark_{0, QPointF(-1e9, -1e9)};
};

}  // namespace velmor::features::timeline
