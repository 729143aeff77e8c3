#pragma once
// The open projects as tabs in the window header.
//
// `ProjectTabsController` (behind `projectTabsProvider`, kept for the run, in memory only) keeps
// the ordered tabs: a project becomes a tab when it becomes active, tabs follow the renames and
// availability changes of the recent list, and go only through `remove`. A project id is a tab at
// most once.
//
// `ProjectTabsBar` lays out, from start to end with 4 of padding: the leading actions (28 × 28,
// each followed by 4), the projects menu, 4, the scrolling tab row ending in the add button, 4,
// the tab list menu, and the trailing actions (each after 4). Every tab may be as wide as
// clamp(width − 104 − 32 × actions, 112, 180). After new inputs (another selection or tab count, a
// changed or gone tab), a new width, creation or reactivation the bar scrolls the selection into
// view at the row's end over 150 ms: the add button when the last tab is selected. A tab's close
// button shows while the tab is selected, hovered or holds focus; otherwise it keeps its place but
// takes no click, no focus and no accessibility name.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/colors.hpp>

class QScrollArea;

namespace velmor::features::projects {

using workspace::RecentProject;

class ProjectTabsController final : public providers::Notifier<std::vector<RecentProject>> {
 public:
  std::vector<RecentProject> build(providers::Ref& ref) override;
  void remove(const std::string& projectId);
  // Replaces every tab of the project's id; publishes only a change.
  void updateProject(const RecentProject& project);

 private:
  void follow(const std::optional<RecentProject>& active, const std::vector<RecentProject>& recent);
  providers::Subscription projectsWatch_;
};

extern const providers::NotifierProvider<ProjectTabsController> projectTabsProvider;

// The tabs after the projects state changed: each tab takes the entry of its id (the active
// project over the recent one), and an active project without a tab is appended.
[[nodiscard]] std::vector<RecentProject> followedTabs(const std::vector<RecentProject>& tabs,
                                                      const std::optional<RecentProject>& active,
                                                      const std::vector<RecentProject>& recent);

struct ProjectTabsMenuEntry {
  std::string label{};
  std::string key{};
  std::function<void()> onPressed{};
};

// Makes one header control of the bar (28 × 28) under `parent`, so that it is styled by the theme
// it is shown in; rebuilt with every new input and every change of theme.
using HeaderActionBuilder = std::function<QWidget*(QWidget* parent)>;

struct ProjectTabsInputs {
  std::vector<RecentProject> projects{};
  std::vector<RecentProject> recent{};
  std::optional<std::string> selectedProjectId{};
  std::function<void(const RecentProject&)> onSelect{};
  std::function<void(const RecentProject&)> onClose{};
  std::function<void()> onCreate{};
  std::function<void()> onOpen{};
  std::function<void(const RecentProject&)> onRename{};
  std::function<void(const RecentProject&)> onRemove{};
  std::vector<ProjectTabsMenuEntry> menuEntries{};
  std::vector<HeaderActionBuilder> leading{};
  std::vector<HeaderActionBuilder> trailing{};
};

class ProjectTab;

class ProjectTabsBar final : public QWidget {
 public:
  static constexpr double kMinimumTabWidth = 112;
  static constexpr double kMaximumTabWidth = 180;
  static constexpr int kRevealMilliseconds = 150;

  ProjectTabsBar(ProjectTabsInputs inputs, async::Executor& executor, QWidget* parent = nullptr);
  ~ProjectTabsBar() override;

  // clamp(available − 104 − 32 × (leading + trailing), 112, 180).
  [[nodiscard]] static double tabMaxWidth(double available, std::size_t leading, std::size_t trailing) noexcept;

  void setInputs(ProjectTabsInputs inputs);
  [[nodiscard]] const ProjectTabsInputs& inputs() const noexcept { return inputs_; }
  // A deactivated bar reveals nothing; activating it reveals at once.
  void setActive(bool active);
  [[nodiscard]] double tabWidthLimit() const noexcept { return tabLimit_; }
  [[nodiscard]] QScrollArea* tabScroll() const noexcept { return scroll_; }
  [[nodiscard]] QWidget* tabSurface(const std::string& projectId) const;
  [[nodiscard]] QWidget* addButton() const noexcept { return add_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildAdd();
  void restyle();
  void rebuildControls();
  void syncTabs();
  void place();
  void placeRow();
  void revealAfterFrame();
  void reveal();
  void stepReveal();
  [[nodiscard]] bool revealWanted(const ProjectTabsInputs& before) const;
  [[nodiscard]] QWidget* projectsMenu();
  [[nodiscard]] QWidget* listMenu();

  ProjectTabsInputs inputs_;
  async::Executor& executor_;
  std::vector<QWidget*> leading_;
  std::vector<QWidget*> trailing_;
  QWidget* projects_ = nullptr;
  QWidget* list_ = nullptr;
  QScrollArea* scroll_;
  QWidget* row_;
  QWidget* add_ = nullptr;
  std::pair<ui::Argb, ui::Argb> builtOn_{};  // the colours the buttons were styled for
  std::map<std::string, QPointer<ProjectTab>> tabs_;
  double tabLimit_ = kMaximumTabWidth;
  int lastWidth_ = -1;
  bool active_ = true;
  // The reveal in flight: its start, target and step timer.
  int revealFrom_ = 0;
  int revealTo_ = 0;
  async::Executor::TimePoint revealStart_{};
  async::TimerId revealTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::projects
