// The editing page's project actions: new, open, select, relocate, close tab, rename and remove
// from the recent list. Each checks that the page still exists after every wait.

#include <algorithm>
#include <exception>

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>

#include "../texts.hpp"
#include "page_parts.hpp"
#include <velmor/features/projects/editing_page.hpp>
#include <velmor/features/projects/name_dialog.hpp>
#include <velmor/features/projects/project_tabs.hpp>
#include <velmor/integrations/platform/app_file_picker.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/workspace/workspace_navigation.hpp>

namespace velmor::features::projects {

using workspace::projectsProvider;
using workspace::ProjectState;
using workspace::RecentProject;
using workspace::workspaceNavigationProvider;

namespace {

// With no focused widget the call does nothing. Clearing first matters because the actions that
// follow may replace the view the user was typing in.
void clearKeyboardFocus() {
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
}

}  // namespace

// An action may start while no project switch is running and the project state isn't busy. A
// projects provider that has no value yet counts as free, so this returns true. It only reads the
// state at the moment of the call and reserves nothing.
bool EditingPage::guard() const {
  if (container_.read(workspaceNavigationProvider).switchingProject) return false;
  const auto& projects = container_.read(projectsProvider);
  return !projects.value || !projects.value->projectBusy;
}

// Creates a project from a typed name, or opens a picked folder when create is false. Cancelling
// the dialog or the picker ends the action without a notice.
async::Task<void> EditingPage::selectProject(bool create) {
  if (!guard()) co_return;
  clearKeyboardFocus();
  // The page can be destroyed while the coroutine is suspended. The QPointer then turns null, so
  // it has to be tested after a wait before any member is touched.
  const QPointer<EditingPage> self(this);
  auto& projects = container_.notifier(projectsProvider);
  // Carries an exception from either branch out of the try block, so that one place below reports
  // it.
  std::exception_ptr failure;
  try {
    const auto& texts = textsOf(this);
    if (create) {
      NameRequest request{.hint = texts.projectName().toStdString(), .title = texts.newProject().toStdString()};
      // Returning nullopt accepts the name, a string is the message that rejects it. A page that
      // is gone also gives nullopt, because the message is looked up through the page.
      request.validateName = [self, &projects](std::string name) -> async::Task<std::optional<std::string>> {
        auto validating = projects.validateNewProjectName(std::move(name));
        const std::optional<errors::AppFailure> problem = co_await std::move(validating);
        if (!problem || self == nullptr) co_return std::nullopt;
        co_return l10n::LocalizedAppMessages::failureMessage(textsOf(self), *problem).toStdString();
      };
      // Built before the dialog opens, so nothing is read from texts after the wait.
      const std::string timelineName = texts.defaultTimelineName(1).toStdString();
      auto asking = askName(this, std::move(request));
      const std::optional<std::string> name = co_await std::move(asking);
      if (!name || self == nullptr) co_return;
      auto creating = projects.createProject(*name, timelineName);
      const bool created = co_await std::move(creating);
      // A creation that returns false isn't an exception and shows no notice here. When the
      // recorded error asks for a project location, the settings are opened instead, provided that
      // a handler is configured.
      if (!created && self != nullptr) {
        const ProjectState* state = projects.current();
        if (state != nullptr && state->error && state->error->requiresProjectLocation() && config_.showSettings) {
          config_.showSettings(std::nullopt);
        }
      }
    } else {
      const auto& picker = container_.read(integrations::platform::filePickerProvider());
      auto picking = picker.pickDirectory(texts.openProject().toStdString());
      const std::optional<std::string> path = co_await std::move(picking);
      if (!path || self == nullptr) co_return;
      auto opening = projects.open(*path);
      co_await std::move(opening);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self != nullptr) {
    showNotice(textsOf(this).selectDirectoryFailed(), QString::fromStdString(errorText(failure)), true);
  }
}

// Goes through the navigation notifier and doesn't call guard() itself. No member is used after
// the wait, so no QPointer is needed.
async::Task<void> EditingPage::openProject(RecentProject project) {
  clearKeyboardFocus();
  auto opening = container_.notifier(workspaceNavigationProvider).openProject(std::move(project));
  co_await std::move(opening);
}

async::Task<void> EditingPage::relocateProject(RecentProject project) {
  if (!guard()) co_return;
  const QPointer<EditingPage> self(this);
  const auto& picker = container_.read(integrations::platform::filePickerProvider());
  // A failing picker is not handled here: it reaches the application's error hooks.
  auto picking = picker.pickDirectory(textsOf(this).openProject().toStdString());
  const std::optional<std::string> path = co_await std::move(picking);
  if (!path || self == nullptr) co_return;
  // The recent entry's id goes along with the picked folder as the id expected there.
  auto opening = container_.notifier(projectsProvider).open(*path, {.expectedId = project.id});
  co_await std::move(opening);
}

// Moves away from the project first if it is the active one, and removes its tab last. Any early
// return on the way leaves the tab in place. The tab of an inactive project is removed without a
// wait.
async::Task<void> EditingPage::closeProjectTab(RecentProject project) {
  if (!guard()) co_return;
  clearKeyboardFocus();
  const QPointer<EditingPage> self(this);
  providers::ProviderContainer& container = container_;
  const ProjectState state = projectState();
  if (state.activeProject && state.activeProject->id == project.id) {
    const std::vector<RecentProject> tabs = container.read(projectTabsProvider);
    const auto at = std::find_if(tabs.begin(), tabs.end(), [&](const RecentProject& t) { return t.id == project.id; });
    // The tabs to the right in order, then those to the left from the nearest.
    std::vector<RecentProject> candidates;
    // With tabs A, B, C, D, closing B gives C, D, A, and closing D gives C, B, A. The reversed
    // iterator made from at starts at the element just before it. Only the first candidate is
    // opened.
    if (at != tabs.end()) {
      candidates.assign(at + 1, tabs.end());
      candidates.insert(candidates.end(), std::make_reverse_iterator(at), tabs.rend());
    }
    // No neighbour means that this was the sole tab or that the active project had none, so the
    // project is closed with nothing to replace it.
    if (candidates.empty()) {
      auto closing = container.notifier(projectsProvider).closeActiveProject();
      if (!co_await std::move(closing) || self == nullptr) co_return;
    } else {
      const RecentProject next = candidates.front();
      auto opening = openProject(next);
      co_await std::move(opening);
      if (self == nullptr) co_return;
      // openProject returns no result, so the state is read afresh: the switch counts as done only
      // if the neighbour is now the active project.
      const ProjectState after = projectState();
      if (!after.activeProject || after.activeProject->id != next.id) co_return;
    }
  }
  if (self != nullptr) container.notifier(projectTabsProvider).remove(project.id);
}

// Returns false when the action is blocked, the dialog is cancelled or the name is unchanged;
// otherwise the result of the rename itself.
async::Task<bool> EditingPage::renameProject(RecentProject project) {
  if (!guard()) co_return false;
  const QPointer<EditingPage> self(this);
  providers::ProviderContainer& container = container_;
  const auto& texts = textsOf(this);
  auto asking = askName(this, {.hint = texts.projectName().toStdString(),
                               .title = texts.rename().toStdString(),
                               .initialValue = project.name,
                               .submitLabel = texts.rename().toStdString()});
  const std::optional<std::string> name = co_await std::move(asking);
  if (!name || self == nullptr || *name == project.name) co_return false;
  auto renaming = container.notifier(projectsProvider).renameProject(project, *name);
  const bool renamed = co_await std::move(renaming);
  // The result is returned even if the page has gone meanwhile; only the tab update is skipped.
  if (renamed && self != nullptr) {
    RecentProject updated = project;
    updated.name = trimmedName(*name);
    container.notifier(projectTabsProvider).updateProject(updated);
  }
  co_return renamed;
}

async::Task<void> EditingPage::removeRecentProject(RecentProject project) {
  if (!guard()) co_return;
  const QPointer<EditingPage> self(this);
  providers::ProviderContainer& container = container_;
  const ProjectState state = projectState();
  const auto at = std::find_if(state.recent.begin(), state.recent.end(),
                               [&](const RecentProject& r) { return r.id == project.id; });
  // Taken before the removal, while the entry still has a position. The third entry gives 2; an
  // entry that isn't listed gives -1, which the undo turns into 0.
  const std::ptrdiff_t index = at == state.recent.end() ? -1 : at - state.recent.begin();
  auto removing = container.notifier(projectsProvider).removeRecentProject(project.id);
  if (!co_await std::move(removing) || self == nullptr) co_return;
  const auto& texts = textsOf(this);
  // The undo callback can run long after this coroutine has ended, so it holds copies of the
  // project and index. It refers to the container and not to the page, so the container must
  // outlive the notice.
  showNotice(texts.projectRemoved(), std::nullopt, false, texts.undo(), [&container, project, index] {
    // The position is clamped to the list's length by the restore.
    const auto position = static_cast<std::size_t>(std::max<std::ptrdiff_t>(index, 0));
    // The callback is a plain function and can't await the task, so the restore is detached to run
    // on its own.
    container.notifier(projectsProvider).restoreRecentProject(project, position).detach();
  });
}

}  // namespace velmor::features::projects
