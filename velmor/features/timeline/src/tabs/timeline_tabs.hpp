#pragma once
// The bar of the open project's timelines above the timeline panel: one tab per timeline, an add
// button that creates the next "Timeline n", a list popover of every timeline, and each tab's menu
// to pin, rename and delete. It holds no timeline data of its own: it shows the projects state and
// asks `Projects` for every change; commands that come while the project is busy are dropped.
// Only the desktop layout is built. UI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/shared/workspace_controls.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

class QScrollArea;

namespace velmor::ui {
class AppPopover;
class AppStyledButton;
class ScrollController;
}  // namespace velmor::ui

namespace velmor::features::timeline {

struct TimelineTabEntry {
  std::string id;
  std::string name;
  bool pinned = false;
  friend bool operator==(const TimelineTabEntry&, const TimelineTabEntry&) = default;
};

// What the bar shows of the projects state; all empty when the active project is another.
struct TimelineTabsSelection {
  shared::PresentationList<TimelineTabEntry> timelines;
  std::optional<std::string> selectedTimelineId;
  bool creating = false;
  std::optional<std::string> openingTimelineId;
  friend bool operator==(const TimelineTabsSelection&, const TimelineTabsSelection&) = default;
};
[[nodiscard]] TimelineTabsSelection selectTimelineTabs(const providers::AsyncValue<workspace::ProjectState>& state,
                                                       const std::string& projectId);

// The first "Timeline n" (n = 1, 2, …) that no timeline is named, by exact comparison.
[[nodiscard]] std::string nextDefaultTimelineName(const QWidget* context,
                                                  const std::vector<workspace::TimelineSummary>& timelines);

class TimelineTabsBar final : public QWidget {
 public:
  static constexpr int kHeight = 32;
  static constexpr int kTabHeight = 24;
  static constexpr int kTabMaximumWidth = 180;
  static constexpr int kTabGap = 4;

  struct Config {
    std::string projectId;
    std::string selectedTimelineId;
    std::vector<workspace::TimelineSummary> timelines;
    bool creating = false;
    std::optional<std::string> openingTimelineId;
  };
  TimelineTabsBar(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~TimelineTabsBar() override;
  // Keeps the strip's scroll position; a new selected timeline is scrolled into view after the
  // next frame.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  [[nodiscard]] bool busy() const;
  async::Task<void> openTimeline(std::string timelineId);
  async::Task<void> createTimeline();
  async::Task<void> togglePinned(std::string timelineId);
  async::Task<void> renameTimeline(std::string timelineId);
  async::Task<void> deleteTimeline(std::string timelineId);

  [[nodiscard]] QScrollArea* strip() const noexcept { return strip_; }
  [[nodiscard]] ui::AppStyledButton* tab(const std::string& timelineId) const;
  [[nodiscard]] ui::AppStyledButton* addButton() const noexcept { return add_; }
  [[nodiscard]] ui::AppPopover* listPopover() const noexcept { return list_; }
  // The list popover's scroll view while it is open.
  [[nodiscard]] QScrollArea* listScroll() const noexcept { return listScroll_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Tab;
  void rebuildTabs();
  void relayout();
  void scrollToSelected();
  QWidget* makeTab(const workspace::TimelineSummary& summary);
  std::vector<QWidget*> tabMenu(const workspace::TimelineSummary& summary);
  QWidget* listContent();
  void revealListSelection();
  [[nodiscard]] const workspace::TimelineSummary* summary(const std::string& timelineId) const;
  [[nodiscard]] workspace::Projects& projects() const;

  providers::ProviderContainer& container_;
  Config config_;
  std::unique_ptr<ui::ScrollController> scroll_;
  QScrollArea* strip_;
  QWidget* row_;
  QWidget* fade_;
  ui::AppStyledButton* add_;
  ui::AppPopover* list_;
  QScrollArea* listScroll_ = nullptr;
  std::vector<std::pair<std::string, ui::AppStyledButton*>> tabs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Feeds the bar from the projects state: rebuilt when the selection of four values changes.
class TimelineTabsContent final : public QWidget {
 public:
  TimelineTabsContent(providers::ProviderContainer& container, std::string projectId, std::string timelineId,
                      QWidget* parent = nullptr);
  [[nodiscard]] TimelineTabsBar* bar() const noexcept { return bar_; }
  [[nodiscard]] QSize sizeHint() const override { return {0, TimelineTabsBar::kHeight}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void present(const TimelineTabsSelection& selection);

  providers::ProviderContainer& container_;
  std::string projectId_;
  std::string timelineId_;
  TimelineTabsBar* bar_ = nullptr;
  providers::Subscription watch_;
};

}  // namespace velmor::features::timeline
