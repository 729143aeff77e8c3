#pragma once
// The application's main page at "/": the window chrome around, first, the start-up view until
// the saved workspace is restored and then (a 320 ms cross-fade) the workspace: the desktop frame
// with the project tabs in its header and the rail, and three surfaces — the workspace shell (the
// project sidebar with the docked assistant, the editor area in its switch region, the drawer and
// the floating assistant), the settings (built when first shown, kept) and the workflow page.
//
// The page owns the workspace view state (mode, sidebar collapsed and width) and writes it
// (`WorkspaceViewSettings.save` with the active project) after a mode change, a collapse change, a
// sidebar or combined resize's end, a sidebar choice, the sidebar toggle (not when compact without
// a floating assistant) and floating the assistant; never before the navigation is ready. Its
// project actions (new, open, select, relocate, close tab, rename, remove from recent) do nothing
// while a project switch runs or the projects are busy.
//
// The editor area and the two assistant places are slots: views made by factories the application
// gives (the editor workspace, the workspace agent surface), each told the page's inputs on every
// pass; without a factory a named, empty placeholder stands there.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/app/desktop_content.hpp>
#include <velmor/features/projects/editing_page_model.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

class QStackedWidget;

namespace velmor::native {
class EditorWindowChrome;
}
namespace velmor::app {
class DesktopWindowFrame;
class DesktopWorkspaceShell;
class WorkspaceSessionScope;
}  // namespace velmor::app
namespace velmor::shared {
class ErrorFailureListener;
}

namespace velmor::features::projects {

class ProjectTabsBar;
class ProjectSidebar;
struct ProjectSidebarInputs;
class ProjectSwitchRegion;
class StartupLoading;

// What the editor area shows: the editor of the open timeline, or the empty editor.
struct EditorAreaInputs {
  std::string projectId{};                  // empty without an active project
  std::optional<std::string> timelineId{};  // none: the empty editor
  std::string projectName{};
  bool openingTimeline = false;
  std::optional<std::string> emptyTitle{};  // the empty editor's title (mode `cut`)
  const workspace::ProjectState* projectState = nullptr;
};

// Where an assistant surface stands: docked in the sidebar, or in the floating window.
enum class AssistantPlacement { docked, floating };

struct AssistantSurfaceInputs {
  const workspace::ProjectState* projectState = nullptr;
  AssistantPlacement placement = AssistantPlacement::docked;
  // The floating presentation.
  bool conversationOpen = false;
  std::function<void()> onToggleConversation{};
  std::function<void()> onDock{};
};

// A slot's view: the page hands it new inputs on every pass.
template <class Inputs>
class SlotView : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void setInputs(const Inputs& inputs) = 0;
};
using EditorAreaView = SlotView<EditorAreaInputs>;
using AssistantSurfaceView = SlotView<AssistantSurfaceInputs>;

class EditingPage final : public QWidget {
 public:
  static constexpr int kHeaderHeight = 44;
  static constexpr int kCrossFadeMilliseconds = 320;

  struct Config {
    // The settings on the desktop: the content area's settings surface at a tab.
    std::function<void(std::optional<int> tab)> showSettings{};
    std::function<EditorAreaView*(const EditorAreaInputs&)> editorArea{};
    std::function<AssistantSurfaceView*(AssistantPlacement)> assistantSurface{};
  };

  EditingPage(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~EditingPage() override;

  [[nodiscard]] static bool compact(double width) noexcept { return EditingPageModel::compact(width); }

  [[nodiscard]] native::EditorWindowChrome* chrome() const noexcept { return chrome_; }
  [[nodiscard]] app::DesktopWindowFrame* frame() const noexcept;
  [[nodiscard]] app::DesktopWorkspaceShell* shell() const noexcept;
  [[nodiscard]] ProjectTabsBar* tabsBar() const noexcept;
  [[nodiscard]] ProjectSidebar* sidebar() const noexcept;
  [[nodiscard]] ProjectSidebar* drawerSidebar() const noexcept;
  [[nodiscard]] ProjectSwitchRegion* switchRegion() const noexcept;
  [[nodiscard]] app::DesktopWorkspaceController& controller() noexcept { return controller_; }
  [[nodiscard]] const EditingPageLayout& lastLayout() const noexcept { return layout_; }
  [[nodiscard]] bool showsWorkspace() const noexcept;

  // The project actions, for the bar, the sidebar and tests.
  async::Task<void> selectProject(bool create);
  async::Task<void> openProject(workspace::RecentProject project);
  async::Task<void> relocateProject(workspace::RecentProject project);
  async::Task<void> closeProjectTab(workspace::RecentProject project);
  async::Task<bool> renameProject(workspace::RecentProject project);
  async::Task<void> removeRecentProject(workspace::RecentProject project);

  void toggleSidebar();
  void toggleAgentFloating();
  void selectSidebar(app::DesktopContent content);
  void setMode(workspace::WorkspaceMode mode);
  void saveViewState();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Watches;
  QWidget* buildContent(bool integrated);
  void buildWorkspace();
  void sync();
  void syncShell(const workspace::ProjectState& state);
  void syncSlots(const workspace::ProjectState& state);
  void syncTabs(const workspace::ProjectState& state);
  void syncSurfaces();
  void syncChat(const workspace::ProjectState& state);
  void applyPlan(const SidebarPlan& plan);
  void crossFade();
  [[nodiscard]] bool guard() const;
  [[nodiscard]] workspace::ProjectState projectState() const;
  [[nodiscard]] workspace::WorkspaceViewSettingsData viewSettings() const;
  [[nodiscard]] ProjectSidebarInputs sidebarInputs(bool drawer);
  [[nodiscard]] EditingPageInputs pageInputs() const;
  void showNotice(const QString& text, const std::optional<QString>& details, bool failure,
                  std::optional<QString> action = std::nullopt, std::function<void()> onAction = {});

  providers::ProviderContainer& container_;
  Config config_;
  app::DesktopWorkspaceController controller_;
  EditingPageLayout layout_;
  std::unique_ptr<Watches> watches_;
  native::EditorWindowChrome* chrome_;
  QPointer<QWidget> content_;
  QPointer<StartupLoading> startup_;
  QPointer<app::WorkspaceSessionScope> workspace_;
  QPointer<shared::ErrorFailureListener> failures_;
  QPointer<app::DesktopWindowFrame> frame_;
  QPointer<ProjectTabsBar> tabs_;
  QPointer<QStackedWidget> surfaces_;
  QPointer<app::DesktopWorkspaceShell> shell_;
  QPointer<QWidget> settingsSurface_;
  QPointer<QWidget> settingsContent_;
  QPointer<ProjectSidebar> sidebar_;
  QPointer<ProjectSidebar> drawerSidebar_;
  QPointer<ProjectSwitchRegion> switchRegion_;
  QPointer<EditorAreaView> editor_;
  QPointer<QWidget> dockedAssistant_;
  QPointer<QWidget> floatingAssistant_;
  bool syncing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::projects
