/*
 * Assembles the main window's page and keeps it in step with the projects, navigation, view
 * settings and content providers and with the shell's controller. A change in any of them leads to
 * sync(), which reads the state afresh, has EditingPageModel work out one layout and hands the
 * results down to the tabs, surfaces, shell, slots and chat. User actions go the other way:
 * callbacks write to a notifier or the controller, and the resulting change brings the next sync.
 * Content appears in stages: an empty stack, a loading view until navigation is ready, then the
 * workspace.
 */
#include <velmor/features/projects/editing_page.hpp>

#include <chrono>
#include <exception>

#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "../texts.hpp"
#include "page_parts.hpp"
#include <velmor/app/background_tasks_button.hpp>
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/app/workspace_session_scope.hpp>
#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/features/projects/project_sidebar.hpp>
#include <velmor/features/projects/project_tabs.hpp>
#include <velmor/features/projects/sidebar_navigation.hpp>
#include <velmor/features/projects/startup_view.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/shared/error_failure_listener.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/native_channel.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::projects {

using app::DesktopContent;
using app::desktopContentProvider;
using workspace::projectsProvider;
using workspace::ProjectState;
using workspace::WorkspaceMode;
using workspace::workspaceNavigationProvider;
using workspace::WorkspaceViewSettingsData;
using workspace::workspaceViewSettingsProvider;

namespace {

constexpr char32_t kSidebarGlyph = 0xEC24;  // sidebar-simple
constexpr char32_t kFloatGlyph = 0xE64C;    // picture-in-picture

// What of the projects state the page shows; a change of anything else does not rebuild it.
struct ProjectsSelection {
  bool loading = true;
  bool failed = false;
  std::optional<workspace::RecentProject> active;
  std::vector<workspace::RecentProject> recent;
  std::optional<std::string> timelineId;
  bool busy = false;
  std::optional<std::string> openingTimelineId;
  std::optional<errors::AppFailure> error;
  // Id, name and pinned mark of each timeline; a change to another property of a timeline does not
  // wake the page.
  std::vector<std::tuple<std::string, std::string, bool>> timelines;
  friend bool operator==(const ProjectsSelection&, const ProjectsSelection&) = default;
};

ProjectsSelection selectionOf(const workspace::Projects::Value& value) {
  ProjectsSelection s;
  s.loading = value.isLoading;
  s.failed = value.hasError();
  // Without a value only the loading and failed flags are set; the rest keeps its defaults.
  if (!value.value) return s;
  const ProjectState& state = *value.value;
  s.active = state.activeProject;
  s.recent = state.recent;
  if (state.timeline) s.timelineId = state.timeline->id();
  s.busy = state.projectBusy;
  s.openingTimelineId = state.openingTimelineId;
  s.error = state.error;
  for (const auto& t : state.timelines) s.timelines.emplace_back(t.id, t.name, t.pinned);
  return s;
}

using ProjectViewSelection = std::pair<bool, std::optional<double>>;

// The first part says whether the settings can be used, the second is the stored timeline height.
// A value that is being reloaded counts as not ready, so (false, none) can also mean that an older
// value is still there.
ProjectViewSelection projectViewOf(const workspace::ProjectViewSettings::Value& value) {
  if (!value.value || value.isLoading) return {false, std::nullopt};
  return {true, value.value->timelineHeight};
}

ui::AppStyledButton* headerButton(const ui::ThemeData& theme, const char* key, char32_t glyph, const QString& tooltip,
                                  bool selected, std::function<void()> onPressed) {
  ui::AppStyledButton::Config c;
  c.style = ui::AppTheme::projectTabActionStyle(theme);
  c.style.iconSize = 16;
  if (selected) c.style.background = ui::StateValue<ui::Argb>(ui::atAlpha(theme.scheme.onSurface, 0.08));
  c.glyph = glyph;
  c.selected = selected;
  c.tooltip = tooltip.toStdString();
  c.key = key;
  c.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(c));
}

// The settings content of the settings surface: shown as cards, its back closes the settings.
features::settings::SettingsContent::Config settingsConfig(providers::ProviderContainer& container,
                                                           const app::DesktopContentState& content) {
  return {content.settingsTab, content.settingsRequest, /*card=*/true,
          [&container] { container.notifier(desktopContentProvider).closeSettings(); }};
}

}  // namespace

// Subscriptions that sync() replaces as the project or conversation changes. Each replaceable one
// has its key beside it, and comparing the keys tells whether to subscribe anew.
struct EditingPage::Watches {
  std::vector<providers::Subscription> fixed;
  providers::Subscription projectView;
  std::optional<std::string> projectViewId;
  providers::Subscription chat;
  std::optional<assistant::ChatKey> chatKey;
  providers::Subscription selection;
  std::optional<std::string> selectionProject;
  providers::ChangeNotifier::ListenerId controllerListener = 0;
  // Set by a change that arrives while sync() is running, and answered by one more pass of its
  // loop.
  bool resync = false;
};

EditingPage::EditingPage(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent), container_(container), config_(std::move(config)), watches_(std::make_unique<Watches>()) {
  setObjectName(QStringLiteral("editing-page"));
  // The arguments are ignored because sync() reads the providers itself, so one handler fits
  // providers of different types.
  const auto changed = [this](const auto*, const auto&) { sync(); };
  watches_->fixed.push_back(container_.listen(workspaceViewSettingsProvider, changed));
  watches_->fixed.push_back(container_.listen(workspaceNavigationProvider, changed));
  watches_->fixed.push_back(container_.listen(desktopContentProvider, changed));
  watches_->fixed.push_back(container_.listen(projectTabsProvider, changed));
  watches_->fixed.push_back(
      container_.listenSelect(projectsProvider, selectionOf, [this](const ProjectsSelection&) { sync(); }));
  watches_->controllerListener = controller_.addListener([this] { sync(); });
  chrome_ =
      new native::EditorWindowChrome(kHeaderHeight, [this](bool integrated) { return buildContent(integrated); }, this);
  chrome_->setObjectName(QStringLiteral("editing-page-chrome"));
}

EditingPage::~EditingPage() {
  *alive_ = false;
  // Taken off first, so that a change the controller reports while the widgets are being destroyed
  // cannot start a sync().
  controller_.removeListener(watches_->controllerListener);
  // The shell and the sidebars listen to the controller and the providers: they go first.
  delete chrome_;
  watches_.reset();
}

// These accessors may return null: the widgets are made only once navigation is ready and the
// workspace has been built.
app::DesktopWindowFrame* EditingPage::frame() const noexcept { return frame_.data(); }
app::DesktopWorkspaceShell* EditingPage::shell() const noexcept { return shell_.data(); }
ProjectTabsBar* EditingPage::tabsBar() const noexcept { return tabs_.data(); }
ProjectSidebar* EditingPage::sidebar() const noexcept { return sidebar_.data(); }
ProjectSidebar* EditingPage::drawerSidebar() const noexcept { return drawerSidebar_.data(); }
ProjectSwitchRegion* EditingPage::switchRegion() const noexcept { return switchRegion_.data(); }
bool EditingPage::showsWorkspace() const noexcept { return workspace_ != nullptr; }

// Gives an empty state while the projects have no value, so callers need no case of their own for
// loading or failure.
ProjectState EditingPage::projectState() const {
  const auto& value = container_.read(projectsProvider);
  return value.value ? *value.value : ProjectState{};
}

WorkspaceViewSettingsData EditingPage::viewSettings() const {
  const auto& value = container_.read(workspaceViewSettingsProvider);
  return value.value ? *value.value : WorkspaceViewSettingsData{};
}

// Takes one snapshot of what the layout depends on. The values are matched to the fields by
// position, so their order must follow the struct.
EditingPageInputs EditingPage::pageInputs() const {
  return {static_cast<double>(width()),
          viewSettings(),
          container_.read(workspaceNavigationProvider),
          container_.read(desktopContentProvider),
          container_.read(projectTabsProvider),
          projectState()};
}

// Starts again from an empty stack. Clearing the pointers makes the next sync() build the loading
// view or workspace into the new content and not touch widgets of an earlier one.
QWidget* EditingPage::buildContent(bool) {
  auto* content = new FillStack;
  content->setObjectName(QStringLiteral("editing-page-content"));
  content_ = content;
  startup_ = nullptr;
  workspace_ = nullptr;
  frame_ = nullptr;
  shell_ = nullptr;
  // The chrome places the content after this returns: the state follows on the next turn.
  native::postAfterCurrentTask([page = QPointer<EditingPage>(this)] {
    if (page != nullptr) page->sync();
  });
  return content;
}

// The steps below can themselves change a provider or the controller and so call back into this
// method. Such a call only leaves a mark, and the outer call then repeats the whole pass with
// fresh state, so widgets are not updated from within their own update.
void EditingPage::sync() {
  if (syncing_) {
    watches_->resync = true;
    return;
  }
  syncing_ = true;
  do {
    watches_->resync = false;
    // The chrome has not asked for content yet; the turn posted by buildContent comes back here
    // later.
    if (content_ == nullptr) break;
    const auto& navigation = container_.read(workspaceNavigationProvider);
    if (!navigation.ready) {
      // The loading view is made only before the first workspace. Should navigation stop being
      // ready later, the existing workspace stays as it is until it is ready again.
      if (startup_ == nullptr && workspace_ == nullptr) {
        startup_ = new StartupLoading(container_.executor(), content_);
        startup_->show();
      }
      break;
    }
    if (workspace_ == nullptr) buildWorkspace();
    const ProjectState state = projectState();
    // Computed before the steps that follow, because they read layout_ and would otherwise apply
    // the previous pass's result.
    layout_ = EditingPageModel::layout(pageInputs());
    workspace_->setProjectState(state);
    syncTabs(state);
    syncSurfaces();
    syncShell(state);
    syncSlots(state);
    syncChat(state);
    const auto& projects = container_.read(projectsProvider);
    // A failure to load the projects takes precedence over an error kept in the state. With
    // neither, an empty value is handed on.
    std::optional<errors::AppFailure> failure = state.error;
    if (projects.hasError()) {
      failure = errors::AppFailure(errors::AppErrorCode::loadProjectsFailed, errorText(projects.error));
    }
    failures_->setFailure(std::move(failure));
  } while (watches_->resync);
  syncing_ = false;
}

// Creates the workspace once and leaves most of its inputs empty, because the sync() that called
// it fills them in right after. The shell makes the sidebar and the floating assistant through the
// two builders, which record them in the page's members; later steps therefore test those members
// for null.
void EditingPage::buildWorkspace() {
  auto* layer = new WorkspaceLayer;
  layer->setObjectName(QStringLiteral("workspace-content"));
  auto* surfaces = new QStackedWidget;
  surfaces->setObjectName(QStringLiteral("desktop-surfaces"));
  surfaces_ = surfaces;
  auto* shell = new app::DesktopWorkspaceShell(
      controller_, {},
      [this](const app::DesktopWorkspaceGeometry&, std::function<void()>) -> QWidget* {
        auto* sidebar = new ProjectSidebar(container_, sidebarInputs(false), nullptr);
        sidebar_ = sidebar;
        return sidebar;
      },
      [this](const app::DesktopWorkspaceGeometry&, std::function<void()>) -> QWidget* {
        QWidget* floating = config_.assistantSurface ? config_.assistantSurface(AssistantPlacement::floating)
                                                     : new AssistantPlaceholder(AssistantPlacement::floating);
        floatingAssistant_ = floating;
        return floating;
      },
      container_.executor(), ui::FrameClock::of(this));
  shell_ = shell;
  // The drawer has a sidebar of its own beside the shell's; syncSlots moves the one docked
  // assistant between the two.
  auto* drawer = new ProjectSidebar(container_, sidebarInputs(true), nullptr);
  drawerSidebar_ = drawer;
  shell->setDrawer(drawer);
  const ProjectState state = projectState();
  // The region starts without a child; syncSlots makes the editor and puts it in.
  auto* region = new ProjectSwitchRegion(nullptr);
  switchRegion_ = region;
  shell->setEditor(region);
  surfaces->addWidget(shell);
  auto* workflow = new WorkflowPage;
  // Positions matter: the shell is 0, settings 1 and the workflow page 2, and layout_.surface is
  // used directly as the index.
  surfaces->addWidget(new QWidget);  // the settings surface's place until it is first shown
  surfaces->addWidget(workflow);
  tabs_ = new ProjectTabsBar({}, container_.executor());
  auto* frame = new app::DesktopWindowFrame({}, tabs_, surfaces, layer);
  frame_ = frame;
  failures_ = new shared::ErrorFailureListener(std::nullopt, layer);
  layer->setParts(frame, failures_);
  auto* scope = new app::WorkspaceSessionScope(container_, state, layer, content_);
  scope->setObjectName(QStringLiteral("workspace-session-scope"));
  workspace_ = scope;
  scope->show();
  crossFade();
}

void EditingPage::crossFade() {
  // There is nothing to fade when navigation was ready at the first sync and no loading view was
  // made.
  if (startup_ == nullptr) return;
  startup_->raise();
  // Only a picture now: the pointer reaches the workspace below from the moment it shows.
  startup_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* effect = new QGraphicsOpacityEffect(startup_);
  startup_->setGraphicsEffect(effect);
  async::Executor& executor = container_.executor();
  const auto start = executor.now();
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, alive = std::weak_ptr<bool>(alive_), start, &executor, step] {
    // The timer can fire after the page is destroyed or the loading view is gone; the weak flag is
    // tested before any member is read.
    if (alive.expired() || startup_ == nullptr) return;
    // Progress comes from elapsed time, not from a count of steps, so late timers do not lengthen
    // the fade. A quarter of the way through, t is 0.25 and the opacity 0.75; from 1 on the view
    // is deleted.
    const double t = std::chrono::duration<double, std::milli>(executor.now() - start).count() / kCrossFadeMilliseconds;
    if (t >= 1) {
      delete startup_.data();
      return;
    }
    static_cast<QGraphicsOpacityEffect*>(startup_->graphicsEffect())->setOpacity(1 - t);
    executor.scheduleAfter(std::chrono::milliseconds(16), [step] { (*step)(); });
  };
  (*step)();
}

void EditingPage::syncTabs(const ProjectState& state) {
  if (tabs_ == nullptr) return;
  const auto& texts = textsOf(this);
  ProjectTabsInputs inputs;
  inputs.projects = layout_.tabs;
  inputs.recent = state.recent;
  inputs.selectedProjectId = layout_.selectedProjectId;
  inputs.onSelect = [this](const workspace::RecentProject& project) {
    // The workspace surface is chosen first, so a click on a tab also leaves settings or the
    // workflow page, even when the project then has to be located.
    container_.notifier(desktopContentProvider).select(DesktopContent::workspace);
    if (project.availability == workspace::ProjectAvailability::available) {
      openProject(project).detach();
    } else {
      relocateProject(project).detach();
    }
  };
  inputs.onClose = [this](const workspace::RecentProject& project) { closeProjectTab(project).detach(); };
  inputs.onCreate = [this] { selectProject(true).detach(); };
  inputs.onOpen = [this] { selectProject(false).detach(); };
  inputs.onRename = [this](const workspace::RecentProject& project) { (void)renameProject(project); };
  inputs.onRemove = [this](const workspace::RecentProject& project) { removeRecentProject(project).detach(); };
  inputs.menuEntries.push_back({texts.settings().toStdString(), "project-settings-button", [this] {
                                  if (config_.showSettings) config_.showSettings(std::nullopt);
                                }});
  const bool floating = controller_.agentFloating();
  // While the assistant floats, the tip offers to expand just as it does for a collapsed sidebar.
  const QString sidebarTip = layout_.collapsed || floating ? texts.expandSidebar() : texts.collapseSidebar();
  // The bar calls these builders itself with a parent, so the tip and the floating flag are
  // captured by value and not read from this method's locals.
  inputs.leading.push_back([this, sidebarTip](QWidget* parent) -> QWidget* {
    return headerButton(ui::AppTheme::of(parent), "project-sidebar-toggle", kSidebarGlyph, sidebarTip, false,
                        [this] { toggleSidebar(); });
  });
  const QString floatTip = floating ? texts.agentDock() : texts.agentMinimize();
  inputs.trailing.push_back([this, floatTip, floating](QWidget* parent) -> QWidget* {
    return headerButton(ui::AppTheme::of(parent), "agent-minimize-button", kFloatGlyph, floatTip, floating,
                        [this] { toggleAgentFloating(); });
  });
  inputs.trailing.push_back([this](QWidget* parent) -> QWidget* {
    return new app::BackgroundTasksButton({.registry = container_.read(workspace::backgroundTaskRegistryProvider)},
                                          parent);
  });
  tabs_->setInputs(std::move(inputs));
}

void EditingPage::syncSurfaces() {
  const app::DesktopContentState& content = container_.read(desktopContentProvider);
  // The settings are costly enough to wait for: they are built on the first visit and kept
  // afterwards, so leaving the surface only hides them.
  if (content.settingsVisited && settingsSurface_ == nullptr) {
    auto* surface = new QWidget;
    surface->setObjectName(QStringLiteral("desktop-settings-surface"));
    auto* column = new QVBoxLayout(surface);
    column->setContentsMargins(0, 0, 0, 0);
    QWidget* placeholder = surfaces_->widget(1);
    // Inserting at 1 pushes the placeholder to 2 and the workflow page to 3; deleting the
    // placeholder brings the workflow page back to 2, where the layout's index expects it.
    surfaces_->insertWidget(1, surface);
    delete placeholder;
    auto* settings = new features::settings::SettingsContent(container_, settingsConfig(container_, content), surface);
    settings->setObjectName(QStringLiteral("desktop-settings-workspace"));
    column->addWidget(settings);
    settingsSurface_ = surface;
    settingsContent_ = settings;
  }
  if (auto* settings = static_cast<features::settings::SettingsContent*>(settingsContent_.data())) {
    settings->setConfig(settingsConfig(container_, content));
  }
  // Set after the possible swap above, so that the index already refers to the real settings
  // surface.
  surfaces_->setCurrentIndex(layout_.surface);
  app::DesktopWindowFrame::Config rail;
  rail.settingsSelected = content.surface == DesktopContent::settings;
  rail.workflowSelected = content.surface == DesktopContent::workflow;
  // Home does two things: it returns to the workspace surface and switches the mode to agent. The
  // mode change has no effect until the view settings are loaded.
  rail.onHome = [this] {
    selectSidebar(DesktopContent::workspace);
    setMode(WorkspaceMode::agent);
  };
  rail.onWorkflow = [this] {
    container_.notifier(desktopContentProvider).select(DesktopContent::workflow);
    if (shell_ != nullptr && shell_->drawerOpen()) shell_->closeDrawer();
  };
  rail.onSettings = [this] {
    if (config_.showSettings) config_.showSettings(std::nullopt);
  };
  frame_->setConfig(std::move(rail));
}

void EditingPage::syncShell(const ProjectState&) {
  const WorkspaceViewSettingsData view = viewSettings();
  const auto& navigation = container_.read(workspaceNavigationProvider);
  // The view project's settings, watched only while there is one.
  if (layout_.viewProjectId != watches_->projectViewId) {
    watches_->projectViewId = layout_.viewProjectId;
    // The old project's subscription is closed even when there is no new project, so its later
    // changes no longer cause a sync.
    watches_->projectView.close();
    if (layout_.viewProjectId) {
      watches_->projectView = container_.listenSelect(workspace::projectViewSettingsProvider(*layout_.viewProjectId),
                                                      projectViewOf, [this](const ProjectViewSelection&) { sync(); });
    }
  }
  ProjectViewSelection projectView{false, std::nullopt};
  workspace::ProjectViewSettings* projectSettings = nullptr;
  if (layout_.viewProjectId) {
    const auto& provider = workspace::projectViewSettingsProvider(*layout_.viewProjectId);
    projectView = projectViewOf(container_.read(provider));
    projectSettings = &container_.notifier(provider);
  }
  auto* settings = &container_.notifier(workspaceViewSettingsProvider);
  // Until the stored view settings are loaded the sidebar callbacks stay empty, so a user's change
  // cannot be mixed with values still being read.
  const bool loaded = settings->loaded().isCompleted();
  app::DesktopWorkspaceShell::Config config;
  config.sidebarCollapsed = layout_.collapsed;
  config.sidebarWidth = view.sidebarWidth;
  config.resizable = !layout_.compact;
  config.timelineHeight = projectView.second;
  if (loaded) {
    config.onSidebarCollapsedChanged = [this, settings](bool collapsed) {
      settings->setSidebarCollapsed(collapsed);
      saveViewState();
    };
    // A width change only updates the setting; the save waits for the end of the resize, so a drag
    // does not save at each step.
    config.onSidebarWidthChanged = [settings](double width) { settings->setSidebarWidth(width); };
    config.onSidebarResizeEnd = [this] { saveViewState(); };
  }
  // The height belongs to the view project. It is accepted only when that project's settings are
  // ready and no project switch is under way.
  if (projectView.first && !navigation.switchingProject && projectSettings != nullptr) {
    config.onTimelineHeightChanged = [projectSettings](double height) { projectSettings->setTimelineHeight(height); };
  }
  // This drag can alter the sidebar's width and the timeline's height together, so both the
  // workspace's and the project's settings are saved. Readiness is captured as it was in this
  // pass; a later sync replaces the callback.
  config.onJunctionResizeEnd = [this, projectSettings, ready = projectView.first] {
    saveViewState();
    if (ready && projectSettings != nullptr) (void)projectSettings->save();
  };
  shell_->setConfig(std::move(config));
}

// Both sidebars get the same inputs, apart from the dismiss action, which only the drawer's has.
ProjectSidebarInputs EditingPage::sidebarInputs(bool drawer) {
  const app::DesktopContentState& content = container_.read(desktopContentProvider);
  ProjectSidebarInputs inputs;
  inputs.projectState = projectState();
  inputs.mode = viewSettings().mode;
  inputs.onModeChanged = [this](WorkspaceMode mode) { setMode(mode); };
  inputs.librarySelected = content.librarySelected;
  inputs.resourcesSelected = content.resourcesSelected;
  inputs.onLibrary = [this](bool selected) {
    selectSidebar(selected ? DesktopContent::library : DesktopContent::workspace);
  };
  if (drawer) {
    inputs.onDismiss = [this] {
      if (shell_ != nullptr) shell_->closeDrawer();
    };
  }
  // The result tells the caller whether there was an open drawer to close.
  inputs.closeOpenDrawer = [this] {
    if (shell_ == nullptr || !shell_->drawerOpen()) return false;
    shell_->closeDrawer();
    return true;
  };
  return inputs;
}

void EditingPage::syncSlots(const ProjectState& state) {
  EditorAreaInputs editor;
  // A timeline is passed on only together with its project; without an active project the editor
  // gets neither.
  if (state.activeProject) {
    editor.projectId = state.activeProject->id;
    editor.projectName = state.activeProject->name;
    if (state.timeline) editor.timelineId = state.timeline->id();
  }
  editor.openingTimeline = state.openingTimelineId.has_value();
  // In cut mode a project without a timeline shows its own name as the title of the empty editor.
  if (!editor.timelineId && viewSettings().mode == WorkspaceMode::cut && state.activeProject) {
    editor.emptyTitle = state.activeProject->name;
  }
  // Points at the copy held by sync() for this pass, as the assistants' inputs below do, so it is
  // valid only until that pass ends.
  editor.projectState = &state;
  // The editor is created once and then only given new inputs, so it survives project changes.
  if (editor_ == nullptr) {
    editor_ = config_.editorArea ? config_.editorArea(editor) : new EditorPlaceholder;
    switchRegion_->setChild(editor_);
  }
  editor_->setInputs(editor);
  // Comes after the child is in place, so the region can take the focus away from it when a switch
  // is pending.
  switchRegion_->setPendingProjectId(layout_.switchTarget);

  // The docked assistant stands in whichever sidebar shows: the drawer's when compact.
  ProjectSidebar* host = layout_.compact ? drawerSidebar_.data() : sidebar_.data();
  ProjectSidebar* other = layout_.compact ? sidebar_.data() : drawerSidebar_.data();
  if (dockedAssistant_ == nullptr) {
    dockedAssistant_ = config_.assistantSurface ? config_.assistantSurface(AssistantPlacement::docked)
                                                : new AssistantPlaceholder(AssistantPlacement::docked);
  }
  // There is a single docked assistant: it is taken out of the sidebar that no longer hosts it
  // before the other receives it, so crossing the compact width keeps the same widget.
  if (other != nullptr && other->assistant() == dockedAssistant_) other->takeAssistant();
  if (host != nullptr && host->assistant() != dockedAssistant_) host->setAssistant(dockedAssistant_);
  AssistantSurfaceInputs docked{&state, AssistantPlacement::docked};
  static_cast<AssistantSurfaceView*>(dockedAssistant_.data())->setInputs(docked);
  if (auto* floating = static_cast<AssistantSurfaceView*>(floatingAssistant_.data())) {
    AssistantSurfaceInputs inputs{&state, AssistantPlacement::floating, controller_.floatingConversation(),
                                  [this] { controller_.toggleFloatingConversation(); },
                                  [this] { controller_.setAgentFloating(false); }};
    floating->setInputs(inputs);
  }
  if (sidebar_ != nullptr) sidebar_->setInputs(sidebarInputs(false));
  if (drawerSidebar_ != nullptr) drawerSidebar_->setInputs(sidebarInputs(true));
}

// Keeps the chat of the active project's current conversation or draft alive.
void EditingPage::syncChat(const ProjectState& state) {
  const std::optional<std::string> active = state.activeProject ? std::optional(state.activeProject->id) : std::nullopt;
  // The selection is watched per project, and also with no project at all. Its changes call
  // sync(), which then works out the chat key again.
  if (watches_->selectionProject != active || !watches_->selection.active()) {
    watches_->selectionProject = active;
    watches_->selection =
        container_.listen(conversationSelectionProvider({active}), [this](const auto*, const auto&) { sync(); });
  }
  std::optional<assistant::ChatKey> key;
  if (active) {
    const ConversationSelectionState& selection = container_.notifier(conversationSelectionProvider({active})).state();
    // A chosen conversation is keyed by its id, an unsaved one by its draft key; exactly one of
    // the two branches fills the key.
    key = selection.selectedId ? assistant::ChatKey{*active, selection.selectedId, std::nullopt}
                               : assistant::ChatKey{*active, std::nullopt, selection.draftKey};
  }
  // An unchanged key keeps the subscription, so the frequent passes of sync() do not close and
  // reopen the chat.
  if (key == watches_->chatKey) return;
  watches_->chatKey = key;
  watches_->chat.close();
  // The listener does nothing on purpose: holding the subscription is what counts here, and the
  // page itself shows nothing of the chat.
  if (key) watches_->chat = container_.listen(assistant::chatControllerProvider(*key), [](const auto*, const auto&) {});
}

void EditingPage::resizeEvent(QResizeEvent*) {
  chrome_->setGeometry(rect());
  // The width decides whether the layout is compact, so a resize needs a new layout even though no
  // provider changed.
  sync();
}

// ---- the view state ----

void EditingPage::saveViewState() {
  // Two conditions guard the save: the model must allow it for the current navigation, and the
  // stored settings must have been loaded, or defaults could overwrite them. The active project's
  // id is saved along, or none.
  if (!EditingPageModel::saves(container_.read(workspaceNavigationProvider))) return;
  auto& settings = container_.notifier(workspaceViewSettingsProvider);
  if (!settings.loaded().isCompleted()) return;
  const ProjectState state = projectState();
  (void)settings.save(state.activeProject ? std::optional(state.activeProject->id) : std::nullopt);
}

void EditingPage::setMode(WorkspaceMode mode) {
  auto& settings = container_.notifier(workspaceViewSettingsProvider);
  // A mode chosen before the settings are loaded is ignored, not kept for later.
  if (!settings.loaded().isCompleted()) return;
  settings.setMode(mode);
  saveViewState();
}

// Carries out a plan in a fixed order: a drawer is closed before anything changes and opened only
// after the other changes and the save. An unset floating or collapse value leaves that setting
// alone, which differs from false.
void EditingPage::applyPlan(const SidebarPlan& plan) {
  if (plan.drawer == SidebarPlan::Drawer::close && shell_ != nullptr) shell_->closeDrawer();
  if (plan.floating) controller_.setAgentFloating(*plan.floating);
  auto& settings = container_.notifier(workspaceViewSettingsProvider);
  // Before the settings are loaded the collapse is skipped, while the drawer and floating parts of
  // the plan still apply.
  if (plan.collapse && settings.loaded().isCompleted()) settings.setSidebarCollapsed(*plan.collapse);
  if (plan.save) saveViewState();
  if (plan.drawer == SidebarPlan::Drawer::open && shell_ != nullptr) shell_->openDrawer();
}

void EditingPage::toggleSidebar() {
  applyPlan(EditingPageModel::toggleSidebar(controller_.agentFloating(), compact(width()),
                                            viewSettings().sidebarCollapsed,
                                            shell_ != nullptr && shell_->drawerOpen()));
}

void EditingPage::toggleAgentFloating() {
  applyPlan(EditingPageModel::toggleAgentFloating(controller_.agentFloating(), compact(width()),
                                                  shell_ != nullptr && shell_->drawerOpen()));
}

void EditingPage::selectSidebar(DesktopContent content) {
  container_.notifier(desktopContentProvider).select(content);
  SidebarPlan plan = EditingPageModel::selectSidebar(compact(width()));
  // The request to open is remembered and replaced by keep, so that applyPlan does the rest now
  // without opening the drawer at once.
  const bool openDrawer = plan.drawer == SidebarPlan::Drawer::open;
  plan.drawer = SidebarPlan::Drawer::keep;
  applyPlan(plan);
  // The drawer opens after the frame, when the page still exists.
  if (openDrawer) {
    ui::FrameClock::of(this).addPostFrameCallback([this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired() && shell_ != nullptr) shell_->openDrawer();
    });
  }
}

// Shows the text in the nearest notification host; where the page has none, the notice is dropped
// and its action cannot run.
void EditingPage::showNotice(const QString& text, const std::optional<QString>& details, bool failure,
                             std::optional<QString> action, std::function<void()> onAction) {
  auto* host = shared::ErrorNotificationHost::maybeOf(this);
  if (host == nullptr) return;
  host->show({.text = text,
              .details = details,
              .isFailure = failure,
              .actionLabel = std::move(action),
              .onAction = std::move(onAction)});
}

}  // namespace velmor::features::projects
