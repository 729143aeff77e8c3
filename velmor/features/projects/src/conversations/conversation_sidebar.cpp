/*
 * Keeps the sidebar's snapshot: the conversations of each recent project, plus the trash and saved
 * selection of the active one. A new recent list rebuilds it, a change of the active project alone
 * refreshes only the trash and selection, and edits go to the repository first and then reload.
 * All results pass through publish. Loads overlap, so each checks after its waits that it is still
 * wanted: the build by its token, refreshes and reloads by generation_, which every newer load
 * raises.
 */
#include <velmor/features/projects/conversation_sidebar.hpp>

#include <algorithm>
#include <stdexcept>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/workspace_navigation.hpp>

namespace velmor::features::projects {

namespace ia = integrations::agent;
using workspace::ProjectState;

// Shared with the running coroutines, which may outlast the sidebar: they hold this object and
// test alive after a wait before they touch a member again. It survives rebuilds, so first belongs
// to the sidebar and not to one build.
struct ConversationSidebar::Life {
  bool alive = true;
  async::Completer<> first;  // completed when the first snapshot or failure is published
};

namespace {

using Repository = std::shared_ptr<ia::ConversationRepository>;

// Takes only the ids, in the order of the recent list. The active project is not part of the key;
// activeWatch_ follows it instead. Null means the projects state has no value yet.
std::optional<ConversationWorkspaceKey> workspaceKeyOf(const workspace::Projects::Value& value) {
  if (!value.value) return std::nullopt;
  ConversationWorkspaceKey key;
  for (const auto& project : value.value->recent) key.projectIds.push_back(project.id);
  return key;
}

std::optional<std::string> sidebarActiveIdOf(const workspace::Projects::Value& value) {
  if (!value.value || !value.value->activeProject) return std::nullopt;
  return value.value->activeProject->id;
}

async::Task<Repository> repositoryOf(providers::ProviderContainer& container) {
  auto waiting = providers::settledValue(container, ia::conversationRepositoryProvider);
  co_return co_await std::move(waiting);
}

std::function<async::Task<std::optional<std::string>>(std::string)> savedSelectionOf(
    providers::ProviderContainer& container) {
  // Holds the container by reference, so the container must outlive the returned function and the
  // loads it starts.
  return [&container](std::string projectId) {
    return providers::settledValue(container, savedConversationSelectionProvider({std::move(projectId)}));
  };
}

// The snapshot with the given project's trash and saved selection.
async::Task<ConversationSnapshot> withContext(providers::ProviderContainer& container, ConversationSnapshot snapshot,
                                              std::optional<std::string> projectId) {
  auto repositoryLoad = repositoryOf(container);
  const Repository repository = co_await std::move(repositoryLoad);
  // Both belong to the project shown before; without a project they stay empty.
  snapshot.trashed.clear();
  snapshot.selectedId.reset();
  if (projectId) {
    auto trashLoad = repository->list(*projectId, true);
    snapshot.trashed = co_await std::move(trashLoad);
  }
  if (projectId) {
    auto selectionLoad = savedSelectionOf(container)(*projectId);
    snapshot.selectedId = co_await std::move(selectionLoad);
  }
  snapshot.projectId = std::move(projectId);
  snapshot.reloadFailed = false;
  co_return snapshot;
}

// The state is taken by value, so a change of the projects state during the waits cannot alter the
// ids being loaded.
async::Task<ConversationSnapshot> snapshotFor(providers::ProviderContainer& container, ProjectState state) {
  std::optional<std::string> active;
  if (state.activeProject) active = state.activeProject->id;
  // With nothing to list, the result is empty without waiting for the repository. An active
  // project with an empty recent list still loads its trash and selection.
  if (!active && state.recent.empty()) co_return ConversationSnapshot{};
  auto repositoryLoad = repositoryOf(container);
  Repository repository = co_await std::move(repositoryLoad);
  std::vector<std::string> ids;
  for (const auto& project : state.recent) ids.push_back(project.id);
  auto loading = loadConversationSnapshot(std::move(repository), std::move(ids), active, savedSelectionOf(container));
  co_return co_await std::move(loading);
}

}  // namespace

// Null means the project has no group, which differs from a group without conversations. The
// pointer goes into this snapshot and lasts only as long as its groups are unchanged.
const std::vector<ConversationMetadata>* ConversationSnapshot::group(const std::string& id) const {
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == id; });
  return found == groups.end() ? nullptr : &found->second;
}

std::ostream& operator<<(std::ostream& out, const ConversationSnapshot& s) {
  out << "ConversationSnapshot(projectId: " << s.projectId.value_or("null") << ", groups: {";
  for (const auto& [id, list] : s.groups) out << id << ": " << list.size() << ", ";
  return out << "}, trashed: " << s.trashed.size() << ", selectedId: " << s.selectedId.value_or("null")
             << ", reloadFailed: " << (s.reloadFailed ? "true" : "false") << ")";
}

async::Task<ConversationSnapshot> loadConversationSnapshot(
    std::shared_ptr<ia::ConversationRepository> repository, std::vector<std::string> recentProjectIds,
    std::optional<std::string> activeProjectId,
    std::function<async::Task<std::optional<std::string>>(std::string)> savedSelection) {
  // Every listing starts before the first is awaited; one failure fails the load.
  std::vector<async::SharedFuture<std::vector<ConversationMetadata>>> listings;
  for (const auto& id : recentProjectIds)
    listings.push_back(async::SharedFuture<std::vector<ConversationMetadata>>::from(repository->list(id)));
  ConversationSnapshot snapshot;
  // Awaited in the order of the ids, so the groups follow the recent list whichever listing ends
  // first: for {a, b} with b done first, the groups are still a, b.
  for (std::size_t i = 0; i < listings.size(); ++i) {
    auto listing = listings[i];
    snapshot.groups.emplace_back(recentProjectIds[i], co_await listing);
  }
  if (activeProjectId) {
    auto trashLoad = repository->list(*activeProjectId, true);
    snapshot.trashed = co_await std::move(trashLoad);
    auto selectionLoad = savedSelection(*activeProjectId);
    snapshot.selectedId = co_await std::move(selectionLoad);
  }
  snapshot.projectId = std::move(activeProjectId);
  co_return snapshot;
}

const providers::NotifierProvider<ConversationSidebar> conversationSidebarProvider("conversationSidebarProvider");

// Coroutines still waiting see the flag when they resume and leave the destroyed sidebar alone.
ConversationSidebar::~ConversationSidebar() {
  if (life_) life_->alive = false;
}

bool ConversationSidebar::alive() const noexcept { return life_ && life_->alive; }

// During a build the newest value is in settledInBuild_, not yet in the state. The pointer goes
// into whichever holds it and publish replaces that value, so copy the snapshot before publishing.
const ConversationSnapshot* ConversationSidebar::snapshot() const {
  if (building_ && settledInBuild_) return settledInBuild_->value ? &*settledInBuild_->value : nullptr;
  const Value& value = state();
  return value.value ? &*value.value : nullptr;
}

// The one way out for results. Inside build the value is set aside for build to return, because
// build's own return value becomes the state; at other times it is set directly.
void ConversationSidebar::publish(Value value) {
  const bool settled = !value.isLoading;
  if (building_) {
    settledInBuild_ = std::move(value);
  } else {
    setState(std::move(value));
  }
  // Failures complete it too, so a waiter must still check whether there is a snapshot. Later
  // publishes find it completed and skip this.
  if (settled && life_ && !life_->first.isCompleted()) life_->first.complete();
}

// Valid only after build has run, which creates life_.
async::SharedFuture<> ConversationSidebar::firstValue() const { return life_->first.future(); }

ConversationSidebar::Value ConversationSidebar::build(providers::Ref& ref) {
  container_ = &ref.container();
  const bool rebuilt = life_ != nullptr;
  if (!life_) life_ = std::make_shared<Life>();
  Value loading;
  // A rebuild goes on showing the previous snapshot while the new one loads.
  if (rebuilt && state().value) loading.value = state().value;
  std::shared_ptr<Life> life = life_;
  activeWatch_ = container_->listenSelect(workspace::projectsProvider, sidebarActiveIdOf,
                                          [this, life](const std::optional<std::string>& active) {
                                            if (life->alive) refreshContext(life, active).detach();
                                          });
  // Nothing loads until the projects state has a value; a new recent list builds from scratch.
  const std::optional<ConversationWorkspaceKey> key = ref.select(workspace::projectsProvider, workspaceKeyOf);
  if (!key) return loading;
  // Makes refreshes and reloads started for the earlier recent list stale.
  ++generation_;
  settledInBuild_.reset();
  // buildBody may finish before detach returns, if nothing it awaits has to wait. Its result is
  // then returned here as the first state; otherwise the loading value is returned and buildBody
  // publishes later through setState.
  building_ = true;
  buildBody(life, ref.token()).detach();
  building_ = false;
  return settledInBuild_ ? *settledInBuild_ : loading;
}

async::Task<void> ConversationSidebar::buildBody(std::shared_ptr<Life> life, providers::AliveToken build) {
  providers::ProviderContainer& container = *container_;
  // A rebuild (another recent list) makes this build's result stale.
  const auto current = [&] { return life->alive && build.alive(); };
  try {
    // The value is present here, because build returns before this call when the projects state
    // has none.
    auto loading = snapshotFor(container, *container.read(workspace::projectsProvider).value);
    ConversationSnapshot snapshot = co_await std::move(loading);
    if (!current()) co_return;
    // The active project may have changed during the load. If the snapshot was loaded for "a" and
    // "b" is active now, the groups are kept and only the trash and selection are loaded again,
    // for "b".
    const std::optional<std::string> active = activeProjectIdOf(container);
    if (active != snapshot.projectId) {
      auto refreshing = withContext(container, std::move(snapshot), active);
      snapshot = co_await std::move(refreshing);
      if (!current()) co_return;
    }
    publish(Value{std::move(snapshot), nullptr, false});
  } catch (...) {
    if (!current()) co_return;
    Value failed;
    failed.error = std::current_exception();
    failed.isLoading = false;
    // The error travels with the last snapshot, if there is one, so the list need not vanish.
    if (const ConversationSnapshot* shown = snapshot()) failed.value = *shown;
    publish(std::move(failed));
  }
}

// Moves the snapshot to another active project in two steps: at once with the groups kept and the
// trash and selection empty, then again when those two have loaded.
async::Task<void> ConversationSidebar::refreshContext(std::shared_ptr<Life> life,
                                                      std::optional<std::string> projectId) {
  const ConversationSnapshot* shown = snapshot();
  if (shown == nullptr) co_return;  // the build under way covers the new project
  const std::uint64_t generation = ++generation_;
  ConversationSnapshot interim = *shown;
  interim.projectId = projectId;
  interim.trashed.clear();
  interim.selectedId.reset();
  // Published before the first wait, so the former project's trash and selection are never shown
  // under the new project id.
  publish(Value{interim, nullptr, false});
  providers::ProviderContainer& container = *container_;
  try {
    auto loading = withContext(container, interim, projectId);
    ConversationSnapshot loaded = co_await std::move(loading);
    // Three ways to be out of date: the sidebar is gone, a newer load or listing change has begun,
    // or another project is active.
    if (!life->alive || generation != generation_ || activeProjectIdOf(container) != projectId) co_return;
    // Onto the groups shown now: nothing replaced them unless the generation moved.
    if (const ConversationSnapshot* now = snapshot()) loaded.groups = now->groups;
    publish(Value{std::move(loaded), nullptr, false});
  } catch (...) {
    if (!life->alive || generation != generation_) co_return;
    // A failed refresh sets no error; the interim snapshot stays, marked reloadFailed.
    if (const ConversationSnapshot* now = snapshot()) {
      ConversationSnapshot kept = *now;
      kept.reloadFailed = true;
      publish(Value{std::move(kept), nullptr, false});
    }
  }
}

// Loads everything again for the present projects state. A failed load is published, not thrown;
// only a projects state without a value makes the caller's await throw.
async::Task<void> ConversationSidebar::reload() {
  const std::uint64_t generation = ++generation_;
  const std::shared_ptr<Life> life = life_;
  providers::ProviderContainer& container = *container_;
  const workspace::Projects::Value& projects = container.read(workspace::projectsProvider);
  if (!projects.value) {
    if (projects.hasError()) std::rethrow_exception(projects.error);
    throw std::logic_error("The projects state has not loaded");
  }
  try {
    auto loading = snapshotFor(container, *projects.value);
    ConversationSnapshot loaded = co_await std::move(loading);
    if (!life->alive || generation != generation_ || activeProjectIdOf(container) != loaded.projectId) co_return;
    publish(Value{std::move(loaded), nullptr, false});
  } catch (...) {
    if (!life->alive || generation != generation_) co_return;
    const ConversationSnapshot* shown = snapshot();
    // With nothing to show, the failure becomes the state's error. Otherwise the old snapshot
    // stays and only its flag tells of the failure.
    if (shown == nullptr) {
      Value failed;
      failed.error = std::current_exception();
      failed.isLoading = false;
      publish(std::move(failed));
    } else {
      ConversationSnapshot kept = *shown;
      kept.reloadFailed = true;
      publish(Value{std::move(kept), nullptr, false});
    }
  }
}

// Puts a new or changed conversation at the top of its project's group without a reload. If
// selectIfDraftKey names the draft still on screen, that draft becomes this conversation and is
// selected.
async::Task<void> ConversationSidebar::updateListing(ConversationMetadata metadata,
                                                     std::optional<std::string> selectIfDraftKey) {
  providers::ProviderContainer& container = *container_;
  if (activeProjectIdOf(container) != metadata.projectId) co_return;
  const std::shared_ptr<Life> life = life_;
  if (snapshot() == nullptr) {
    auto first = firstValue();
    co_await first;
    if (!life->alive || snapshot() == nullptr) co_return;
  }
  // A refresh or reload under way may have read the listing before this change; raising the
  // generation keeps it from overwriting the entry added below.
  ++generation_;
  // Checked again because the wait for the first value may have let another project become active.
  if (activeProjectIdOf(container) != metadata.projectId) co_return;
  auto& selection = container.notifier(conversationSelectionProvider({metadata.projectId}));
  const ConversationSelectionState chosen = selection.state();
  // Decided before publishing, and only if the user is still on that draft. For "d1", the state
  // {null, "d1"} promotes; a newer draft "d2" or a selected "c3" does not, and only the listing
  // changes.
  const bool promote = selectIfDraftKey && !chosen.selectedId && chosen.draftKey == *selectIfDraftKey;
  ConversationSnapshot next = *snapshot();
  auto group = std::find_if(next.groups.begin(), next.groups.end(),
                            [&](const auto& g) { return g.first == metadata.projectId; });
  if (group == next.groups.end()) group = next.groups.insert(next.groups.end(), {metadata.projectId, {}});
  // Removing before inserting keeps an id in the group once: updating c2 in [c1, c2, c3] gives
  // [c2, c1, c3].
  std::erase_if(group->second, [&](const ConversationMetadata& m) { return m.id == metadata.id; });
  group->second.insert(group->second.begin(), metadata);
  publish(Value{std::move(next), nullptr, false});
  if (!promote) co_return;
  // The draft is promoted before activate, so the store already knows the conversation when the
  // selection switches to it.
  if (const auto store = container.read(assistant::agentComposerStoreProvider)) {
    store->promoteDraft(metadata.projectId, *selectIfDraftKey, metadata.id);
  }
  activate(metadata);
  auto remembering = rememberSelection(std::move(metadata));
  co_await std::move(remembering);
}

async::Task<void> ConversationSidebar::updateMetadata(ConversationMetadata metadata) {
  const std::shared_ptr<Life> life = life_;
  auto repositoryLoad = repositoryOf(*container_);
  const Repository repository = co_await std::move(repositoryLoad);
  auto updating = repository->update(std::move(metadata));
  (void)co_await std::move(updating);
  // The update is stored even if the sidebar has gone meanwhile; only the reload, which uses
  // members, is skipped.
  if (!life->alive) co_return;
  auto reloading = reload();
  co_await std::move(reloading);
}

async::Task<void> ConversationSidebar::rename(ConversationMetadata metadata, std::string title) {
  metadata.title = std::move(title);
  auto updating = updateMetadata(std::move(metadata));
  co_await std::move(updating);
}

// Changes the selection in memory only; rememberSelection stores it.
void ConversationSidebar::activate(const ConversationMetadata& metadata) {
  container_->notifier(conversationSelectionProvider({metadata.projectId})).select(metadata.id);
}

async::Task<void> ConversationSidebar::rememberSelection(ConversationMetadata metadata) {
  const std::shared_ptr<Life> life = life_;
  providers::ProviderContainer& container = *container_;
  auto repositoryLoad = repositoryOf(container);
  const Repository repository = co_await std::move(repositoryLoad);
  auto selecting = repository->select(metadata.projectId, metadata.id);
  co_await std::move(selecting);
  // The saved value is read anew. That does not disturb a selection made through activate, which
  // is already initialized and so ignores the value.
  if (life->alive) container.invalidate(savedConversationSelectionProvider({metadata.projectId}));
}

// With no active project the key holds null, and the draft belongs to that key.
void ConversationSidebar::newConversation() {
  container_->notifier(conversationSelectionProvider({activeProjectIdOf(*container_)})).newConversation();
}

// Takes the metadata by reference, so the caller must keep it alive until the task ends; trash and
// deleteConversation hold it in their own frames. The saved selection is read again for any
// project, but a new draft starts only if the removed conversation is selected in the active one.
async::Task<void> ConversationSidebar::forgetRemoved(const ConversationMetadata& metadata) {
  providers::ProviderContainer& container = *container_;
  container.invalidate(savedConversationSelectionProvider({metadata.projectId}));
  if (activeProjectIdOf(container) != metadata.projectId) co_return;
  auto& selection = container.notifier(conversationSelectionProvider({metadata.projectId}));
  if (selection.state().selectedId == metadata.id) newConversation();
}

// The order matters: the conversation is cancelled before the repository moves it, the selection
// leaves it only after the move succeeded, and the reload comes last to show the result. An
// exception from cancel or the repository ends the task before the later steps.
async::Task<void> ConversationSidebar::trash(ConversationMetadata metadata) {
  const std::shared_ptr<Life> life = life_;
  providers::ProviderContainer& container = *container_;
  auto cancelling =
      container.read(assistant::agentConversationRegistryProvider)->cancel(metadata.projectId, metadata.id);
  co_await std::move(cancelling);
  auto repositoryLoad = repositoryOf(container);
  const Repository repository = co_await std::move(repositoryLoad);
  auto trashing = repository->trash(metadata.projectId, metadata.id);
  co_await std::move(trashing);
  if (!life->alive) co_return;
  auto forgetting = forgetRemoved(metadata);
  co_await std::move(forgetting);
  auto reloading = reload();
  co_await std::move(reloading);
}

async::Task<void> ConversationSidebar::restore(ConversationMetadata metadata) {
  const std::shared_ptr<Life> life = life_;
  providers::ProviderContainer& container = *container_;
  auto repositoryLoad = repositoryOf(container);
  const Repository repository = co_await std::move(repositoryLoad);
  auto restoring = repository->restore(metadata.projectId, metadata.id);
  co_await std::move(restoring);
  if (!life->alive) co_return;
  // The current selection is left as it is; only the stored one is read again.
  container.invalidate(savedConversationSelectionProvider({metadata.projectId}));
  auto reloading = reload();
  co_await std::move(reloading);
}

async::Task<void> ConversationSidebar::deleteConversation(ConversationMetadata metadata) {
  const std::shared_ptr<Life> life = life_;
  providers::ProviderContainer& container = *container_;
  auto cancelling =
      container.read(assistant::agentConversationRegistryProvider)->cancel(metadata.projectId, metadata.id);
  co_await std::move(cancelling);
  auto repositoryLoad = repositoryOf(container);
  const Repository repository = co_await std::move(repositoryLoad);
  auto deleting = repository->deletePermanently(metadata.projectId, metadata.id);
  co_await std::move(deleting);
  if (!life->alive) co_return;
  auto forgetting = forgetRemoved(metadata);
  co_await std::move(forgetting);
  // Comes after forgetRemoved, so an active project's selection has already left the conversation
  // when its composer data goes.
  if (const auto store = container.read(assistant::agentComposerStoreProvider)) {
    store->removeConversation(metadata.projectId, metadata.id);
  }
  auto reloading = reload();
  co_await std::move(reloading);
}

// Ties the workspace's provider to this sidebar: its task ends when the sidebar first stops
// loading, and fails if that value carries an error, even beside a snapshot. A snapshot marked
// reloadFailed has no error and counts as success.
std::vector<providers::Override> conversationSidebarOverrides() {
  return {workspace::conversationSidebarProvider.overrideWith([](providers::Ref& ref) -> async::Task<std::monostate> {
    // The container is passed as a parameter, not captured, because the coroutine outlives this
    // temporary lambda and captures would go with it.
    return [](providers::ProviderContainer& container) -> async::Task<std::monostate> {
      async::Completer<> settled;
      const auto check = [&settled](const ConversationSidebar::Value& value) {
        if (value.isLoading || settled.isCompleted()) return;
        if (value.hasError()) {
          settled.fail(value.error);
        } else {
          settled.complete();
        }
      };
      // Declared after settled and check, so it is destroyed first and no callback can reach them
      // once they are gone.
      const providers::Subscription watching = container.listen(
          conversationSidebarProvider, [&check](const auto*, const auto& value) { check(value); }, true);
      auto waiting = settled.future();
      co_await waiting;
      co_return std::monostate{};
    }(ref.container());
  })};
}

}  // namespace velmor::features::projects
