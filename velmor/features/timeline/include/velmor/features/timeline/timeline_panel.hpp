#pragma once
// The editor page's timeline panel: the tabs of the project's timelines, a divider, and the editor
// of the open timeline (its tool bar and timeline surface), or the state that stands in for it:
// the inert form while no timeline is open, a placeholder while the session opens, "Could not open
// the timeline" with "Retry", or "This timeline has no sequence". While the project opens or
// creates a timeline the editor takes no pointer or keyboard input. UI thread only.

#include <string>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::features::timeline {

class TimelineOperationRegion;

class EditorTimelinePanel final : public QWidget {
 public:
  struct Config {
    std::string projectId;
    std::string timelineId;
    // No timeline is open: the inert form with its tabs row.
    bool timelinePending = false;
    // The project is opening a timeline.
    bool opening = false;
    friend bool operator==(const Config&, const Config&) = default;
  };

  EditorTimelinePanel(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~EditorTimelinePanel() override;

  // Rebuilds the content when the project, timeline or pending flag changes; `opening` alone only
  // blocks or unblocks the editor.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();

  providers::ProviderContainer& container_;
  Config config_;
  QWidget* scope_;
  QWidget* content_ = nullptr;
  TimelineOperationRegion* region_ = nullptr;
};

}  // namespace velmor::features::timeline
