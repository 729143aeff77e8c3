/*
 * Switches the workspace between projects and restores the saved one at startup. A request goes
 * through accept, which records it as pending and restarts a debounce timer. The first caller of
 * openProject then runs switchLoop until nothing is pending, while later callers just leave their
 * request for that loop. The Shared block carries the generation, signals and pending project
 * between these coroutines, and after a suspension they check alive() before touching the notifier
 * again.
 */
#include <velmor/workspace/workspace_navigation.hpp>

#include <algorithm>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>

namespace velmor::workspace {

using diagnostics::AppDiagnostics;

// Held by shared_ptr in the coroutines, the timer callback and the dispose hook, so it stays valid
// for whichever of them finishes last, even after the notifier is gone.
struct WorkspaceNavigation::Shared {
  explicit Shared(async::Executor& e) : executor(e) {}
  async::Executor& executor;
  providers::AliveToken token;
  // Goes up by one per accepted request. A switch that noted 3 knows it is outdated once this
  // reads 4.
  std::uint64_t generation = 0;
  async::Completer<> supersede;
  async::Completer<> debounce;
  async::TimerId timer = 0;
  // The latest request not yet taken by switchLoop. A newer one overwrites it, so of several quick
  // clicks only the last is opened.
  std::optional<RecentProject> pending;
  providers::Subscription activeWatch;

  [[nodiscard]] bool alive() const noexcept { return token.alive(); }
  // Zero means no timer. The id is cleared as it is cancelled, so a second call does nothing.
  void stopTimer() {
    if (timer != 0) executor.cancelTimer(std::exchange(timer, 0));
  }
};

namespace {

std::optional<std::string> activeIdOf(const Projects::Value& value) {
  if (!value.value || !value.value->activeProject) return std::nullopt;
  return value.value->activeProject->id;
}

// Ends when either future completes.
async::Task<void> eitherOf(async::SharedFuture<> first, async::SharedFuture<> second) {
  // Shared because both detached tasks outlive this coroutine's interest in them: the slower one
  // still completes its await later and must find the completer there.
  auto done = std::make_shared<async::Completer<>>();
  const auto settle = [](async::SharedFuture<> f, std::shared_ptr<async::Completer<>> d) -> async::Task<void> {
    try {
      // A failed or abandoned future counts as finished too, so the error is swallowed here and
      // the waiter still wakes.
      co_await f;
    } catch (...) {}
    if (!d->isCompleted()) d->complete();
  };
  settle(std::move(first), done).detach();
  settle(std::move(second), done).detach();
  auto waiting = done->future();
  co_await waiting;
}

// The first value of the sidebar; its failure passes on.
async::Task<void> firstSidebarValue(providers::ProviderContainer& container) {
  auto arrived = std::make_shared<async::Completer<>>();
  const auto settle = [arrived](const providers::AsyncValue<std::monostate>& value) {
    // Loading states are skipped, and so is whatever follows the first settled value, since a
    // completer may be settled just once.
    if (value.isLoading || arrived->isCompleted()) return;
    if (value.hasError()) {
      arrived->fail(value.error);
    } else {
      arrived->complete();
    }
  };
  providers::Subscription watching =
      container.listen(conversationSidebarProvider, [settle](const auto*, const auto& value) { settle(value); }, true);
  auto waiting = arrived->future();
  co_await waiting;
}

void saveSelection(providers::ProviderContainer& container, std::optional<std::string> projectId) {
  // The lambda captures nothing and takes the future as a parameter, which lives in the coroutine
  // frame. The detached task therefore does not depend on the lambda object, which dies when
  // saveSelection returns.
  auto settle = [](async::SharedFuture<> write) -> async::Task<void> {
    try {
      co_await write;
    } catch (...) {
      AppDiagnostics::failure("settings", "saveWorkspaceSelection", std::current_exception());
    }
  };
  // Catches what is thrown before the task exists, such as by save itself; failures of the write
  // are caught inside settle. Neither reaches the caller.
  try {
    settle(container.notifier(workspaceViewSettingsProvider).save(std::move(projectId))).detach();
  } catch (...) {
    AppDiagnostics::failure("settings", "saveWorkspaceSelection", std::current_exception());
  }
}

}  // namespace

const providers::NotifierProvider<WorkspaceNavigation> workspaceNavigationProvider("workspaceNavigationProvider");

const providers::FutureProvider<std::monostate> conversationSidebarProvider(
    "conversationSidebarProvider", [](providers::Ref&) -> async::Task<std::monostate> { co_return std::monostate{}; });

WorkspaceNavigationState WorkspaceNavigation::build(providers::Ref& ref) {
  container_ = &ref.container();
  auto shared = std::make_shared<Shared>(container_->executor());
  shared->token = ref.token();
  shared_ = shared;
  // With the timer cancelled the debounce would not fire, so supersede is completed to wake a
  // switchLoop still waiting in eitherOf, which then sees that alive() is false and ends.
  ref.onDispose([shared] {
    shared->stopTimer();
    if (!shared->supersede.isCompleted()) shared->supersede.complete();
    shared->activeWatch.close();
  });
  providers::ProviderContainer* container = container_;
  // Selection changes are saved only once ready is set. Before that, an empty active project seen
  // during startup would overwrite the saved id that restore is about to read.
  shared->activeWatch = container->listenSelect(projectsProvider, activeIdOf,
                                                [this, shared, container](const std::optional<std::string>& active) {
                                                  if (shared->alive() && state().ready)
                                                    saveSelection(*container, active);
                                                });
  // Posted rather than called, because restore reads and sets the state that build is still about
  // to return.
  container->executor().post([this, shared] {
    if (shared->alive()) restore(shared).detach();
  });
  return WorkspaceNavigationState{};
}

async::Task<void> WorkspaceNavigation::restore(std::shared_ptr<Shared> shared) {
  providers::ProviderContainer& container = *container_;
  try {
    WorkspaceViewSettings& settings = container.notifier(workspaceViewSettingsProvider);
    auto viewLoaded = settings.loaded();
    (void)co_await viewLoaded;
    if (!shared->alive()) co_return;
    // The view as it stands now, with any change made since it loaded.
    const WorkspaceViewSettingsData view = settings.current();
    auto loading = container.notifier(projectsProvider).loadedState();
    const ProjectState projects = co_await std::move(loading);
    if (!shared->alive()) co_return;
    // The saved id counts only if that project is still in the recent list and marked available;
    // otherwise startup goes on without opening one.
    const auto saved = std::find_if(projects.recent.begin(), projects.recent.end(), [&](const RecentProject& p) {
      return view.activeProjectId && p.id == *view.activeProjectId && p.availability == ProjectAvailability::available;
    });
    if (saved != projects.recent.end() && !projects.activeProject) {
      auto opening = openProject(*saved);
      co_await std::move(opening);
    }
    if (!shared->alive()) co_return;
    auto sidebar = firstSidebarValue(container);
    co_await std::move(sidebar);
  } catch (...) {
    // A failure is reported but does not stop the lines below, so the workspace becomes ready even
    // when nothing could be restored.
    AppDiagnostics::failure("project", "restoreWorkspace", std::current_exception());
  }
  if (!shared->alive()) co_return;
  WorkspaceNavigationState next = state();
  next.ready = true;
  setState(next);
}

void WorkspaceNavigation::accept(const std::shared_ptr<Shared>& shared, RecentProject project) {
  // Makes isCurrent false for an open already under way, since that open compares against the
  // generation it started with.
  ++shared->generation;
  // The old signal wakes the running switch synchronously: everything it reads is set first.
  async::Completer<> superseded = std::exchange(shared->supersede, async::Completer<>());
  // The old debounce is abandoned (and so wakes its waiter) only when this function ends.
  async::Completer<> previousDebounce = std::exchange(shared->debounce, async::Completer<>());
  // The timer callback completes whichever debounce is current when it fires, so an old timer left
  // running would cut the new delay short.
  shared->stopTimer();
  shared->timer = shared->executor.scheduleAfter(kSwitchDebounce, [shared] {
    shared->timer = 0;
    if (!shared->debounce.isCompleted()) shared->debounce.complete();
  });
  WorkspaceNavigationState next = state();
  next.selectedProjectId = project.id;
  shared->pending = std::move(project);
  setState(next);
  superseded.complete();
}

async::Task<void> WorkspaceNavigation::openProject(RecentProject project) {
  const std::shared_ptr<Shared> shared = shared_;
  if (!shared || !shared->alive()) co_return;
  const Projects::Value& projects = container_->read(projectsProvider);
  const std::optional<std::string> active = activeIdOf(projects);
  const bool switching = state().switchingProject;
  // The selected project again is a retry unless it opens or is open.
  if (project.id == state().selectedProjectId && (switching || active == project.id)) co_return;
  // These refusals apply only when no switch is running. With A open and a switch to B under way,
  // choosing A again is accepted, and switchLoop then finds A still active and opens nothing, or
  // reopens it if B got there first.
  if (!switching && projects.value && (projects.value->projectBusy || active == project.id)) co_return;
  accept(shared, std::move(project));
  if (switching) co_return;
  WorkspaceNavigationState next = state();
  next.switchingProject = true;
  setState(next);
  std::exception_ptr failure;
  try {
    auto looping = switchLoop(shared);
    co_await std::move(looping);
  } catch (...) {
    // Kept until switchingProject is reset. If the flag stayed true, later requests would be
    // accepted and left to a loop that no longer runs.
    failure = std::current_exception();
  }
  if (shared->alive()) {
    WorkspaceNavigationState done = state();
    done.switchingProject = false;
    setState(done);
  }
  if (failure) std::rethrow_exception(failure);
}

async::Task<void> WorkspaceNavigation::switchLoop(std::shared_ptr<Shared> shared) {
  while (shared->alive() && shared->pending) {
    const std::uint64_t generation = shared->generation;
    auto waiting = eitherOf(shared->debounce.future(), shared->supersede.future());
    co_await std::move(waiting);
    if (!shared->alive()) co_return;
    // Woken by a newer request: go round again and wait on the fresh debounce and supersede
    // signals.
    if (shared->generation != generation) continue;
    // Taking the request out is what lets the loop end; pending is filled again only if accept
    // runs during the awaits below.
    const RecentProject project = *std::exchange(shared->pending, std::nullopt);
    Projects& projects = container_->notifier(projectsProvider);
    const ProjectState* current = projects.current();
    if (current != nullptr && current->activeProject && current->activeProject->id == project.id) continue;
    auto opening = projects.open(project.path, {.expectedId = project.id, .isCurrent = [shared, generation] {
                                                  return shared->alive() && shared->generation == generation;
                                                }});
    const bool opened = co_await std::move(opening);
    if (!shared->alive()) co_return;
    // A refused open is not saved, and neither is one already overtaken by a newer request, which
    // the next round handles.
    if (!opened || shared->pending) continue;
    auto saving = container_->notifier(workspaceViewSettingsProvider).save(project.id);
    co_await saving;
  }
}

}  // namespace velmor::workspace
