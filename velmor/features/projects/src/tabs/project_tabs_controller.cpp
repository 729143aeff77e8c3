/*
 * Keeps the open project tabs in step with the projects state. A watch on the active project and
 * the recent list passes each change through followedTabs, which refreshes the tabs in place and
 * appends the active project if it has none. The other edits work on a copy of the state and then
 * publish it. A build starts over from the active project alone.
 */
#include <algorithm>
#include <unordered_map>
#include <utility>

#include <velmor/features/projects/project_tabs.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::features::projects {

namespace {

using TabSources = std::pair<std::optional<RecentProject>, std::vector<RecentProject>>;

TabSources sourcesOf(const workspace::Projects::Value& value) {
  if (!value.value) return {};
  return {value.value->activeProject, value.value->recent};
}

}  // namespace

std::vector<RecentProject> followedTabs(const std::vector<RecentProject>& tabs,
                                        const std::optional<RecentProject>& active,
                                        const std::vector<RecentProject>& recent) {
  // The map holds pointers into the arguments, so it must not outlive this call.
  std::unordered_map<std::string, const RecentProject*> byId;
  for (const auto& project : recent) byId.emplace(project.id, &project);
  // Assignment rather than emplace, so the active project's own data wins over its recent entry.
  if (active) byId[active->id] = &*active;
  std::vector<RecentProject> next;
  next.reserve(tabs.size() + 1);
  bool activeShown = false;
  for (const auto& tab : tabs) {
    const auto found = byId.find(tab.id);
    // A tab found in neither source stays as it was: leaving the recent list does not close it.
    next.push_back(found == byId.end() ? tab : *found->second);
    if (active && tab.id == active->id) activeShown = true;
  }
  if (active && !activeShown) next.push_back(*active);
  return next;
}

const providers::NotifierProvider<ProjectTabsController> projectTabsProvider("projectTabsProvider");

std::vector<RecentProject> ProjectTabsController::build(providers::Ref& ref) {
  providers::ProviderContainer& container = ref.container();
  const TabSources now = sourcesOf(container.read(workspace::projectsProvider));
  projectsWatch_ = container.listenSelect(workspace::projectsProvider, sourcesOf,
                                          [this](const TabSources& next) { follow(next.first, next.second); });
  ref.onDispose([this] { projectsWatch_.close(); });
  if (!now.first) return {};
  return {*now.first};
}

void ProjectTabsController::follow(const std::optional<RecentProject>& active,
                                   const std::vector<RecentProject>& recent) {
  std::vector<RecentProject> next = followedTabs(state(), active, recent);
  // Skipping an equal list spares the listeners a change that is none.
  if (next != state()) setState(std::move(next));
}

void ProjectTabsController::remove(const std::string& projectId) {
  std::vector<RecentProject> next = state();
  std::erase_if(next, [&](const RecentProject& tab) { return tab.id == projectId; });
  setState(std::move(next));
}

void ProjectTabsController::updateProject(const RecentProject& project) {
  std::vector<RecentProject> next = state();
  for (auto& tab : next) {
    if (tab.id == project.id) tab = project;
  }
  if (next != state()) setState(std::move(next));
}

}  // namespace velmor::features::projects
