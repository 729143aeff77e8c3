/*
 * Decides which conversation each project shows: the stored one, one chosen by hand, or a draft
 * under a random key. One provider reads the stored choice from the repository, again whenever
 * another project becomes active, and the per-project notifier accepts that value only while its
 * state is not initialized. Choosing a conversation or starting a new one sets the flag, so a
 * slower read cannot override it. When the project becomes active again with a conversation
 * selected, the flag is cleared and the stored choice decides once more.
 */
#include <velmor/features/projects/conversation_selection.hpp>

#include <QtCore/QUuid>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::features::projects {

namespace {

using SavedValue = providers::AsyncValue<std::optional<std::string>>;

// A value alone is not enough, since it can stand beside a load in progress or an error; decide
// must see only a finished read.
bool settled(const SavedValue& value) { return value.hasValue() && !value.isLoading && !value.hasError(); }

// Null both while the projects state has no value and when no project is active; callers cannot
// tell the two apart.
std::optional<std::string> activeIdOf(const workspace::Projects::Value& value) {
  if (!value.value || !value.value->activeProject) return std::nullopt;
  return value.value->activeProject->id;
}

// The id is taken by value because it must outlive the wait for the repository.
async::Task<std::optional<std::string>> readSaved(providers::ProviderContainer& container, std::string projectId) {
  auto waiting = providers::settledValue(container, integrations::agent::conversationRepositoryProvider);
  const std::shared_ptr<integrations::agent::ConversationRepository> repository = co_await std::move(waiting);
  auto reading = repository->selected(std::move(projectId));
  co_return co_await std::move(reading);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ConversationProjectKey& key) {
  return out << key.projectId.value_or("null");
}

std::ostream& operator<<(std::ostream& out, const ConversationSelectionState& state) {
  return out << "ConversationSelectionState(selectedId: " << state.selectedId.value_or("null")
             << ", draftKey: " << state.draftKey << ", initialized: " << (state.initialized ? "true" : "false") << ")";
}

std::string randomConversationKey() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

std::optional<std::string> activeProjectIdOf(providers::ProviderContainer& container) {
  return activeIdOf(container.read(workspace::projectsProvider));
}

const providers::Family<ConversationProjectKey, providers::FutureProvider<std::optional<std::string>>>
    savedConversationSelectionProvider("savedConversationSelectionProvider", [](const ConversationProjectKey& key) {
      return std::make_unique<providers::FutureProvider<std::optional<std::string>>>(
          "savedConversationSelectionProvider", [key](providers::Ref& ref) -> async::Task<std::optional<std::string>> {
            // Without a project the result is null at once, and the repository is not waited for.
            if (!key.projectId) return []() -> async::Task<std::optional<std::string>> { co_return std::nullopt; }();
            // Read again whenever another project becomes active.
            (void)ref.select(workspace::projectsProvider, activeIdOf);
            return readSaved(ref.container(), *key.projectId);
          });
    });

const providers::Family<ConversationProjectKey, providers::NotifierProvider<ConversationSelection>>
    conversationSelectionProvider("conversationSelectionProvider", [](const ConversationProjectKey& key) {
      return std::make_unique<providers::NotifierProvider<ConversationSelection>>(
          "conversationSelectionProvider", [key] { return std::make_unique<ConversationSelection>(key.projectId); });
    });

// Starts from the saved selection if that has settled, else from a draft that decide completes
// later. With "c1" saved and settled the state is {"c1", key, true}; while it is still loading,
// {null, key, false}.
ConversationSelectionState ConversationSelection::build(providers::Ref& ref) {
  container_ = &ref.container();
  const std::shared_ptr<assistant::AgentComposerStore> store = ref.read(assistant::agentComposerStoreProvider);
  // The closure holds the store and takes the key from lastDraftKey_, so disposal needs neither a
  // provider read nor state().
  ref.onDispose([this, store] {
    activeWatch_.close();
    savedWatch_.close();
    if (store) store->removeDraft(projectId_, lastDraftKey_);
  });
  // Becoming active again with a conversation selected lets the saved selection, read anew on the
  // same change, decide again when it settles; a draft stays.
  activeWatch_ = container_->listenSelect(workspace::projectsProvider, activeIdOf,
                                          [this](const std::optional<std::string>& active) {
                                            if (!projectId_ || active != projectId_ || !state().selectedId) return;
                                            // Only the flag changes: the old id stays selected
                                            // until the saved selection settles.
                                            ConversationSelectionState next = state();
                                            next.initialized = false;
                                            setState(std::move(next));
                                          });
  const auto& savedProvider = savedConversationSelectionProvider({projectId_});
  savedWatch_ = container_->listen(savedProvider, [this](const SavedValue*, const SavedValue& next) {
    if (settled(next)) decide(*next.value);
  });
  const SavedValue& saved = container_->read(savedProvider);
  lastDraftKey_ = randomConversationKey();
  const bool known = settled(saved);
  return {known ? *saved.value : std::nullopt, lastDraftKey_, known};
}

// Fills in the saved selection once. If select or newConversation ran before the read settled, the
// flag is already set and the late value is dropped.
void ConversationSelection::decide(const std::optional<std::string>& saved) {
  if (state().initialized) return;
  setState({saved, state().draftKey, true});
}

// The draft key is kept, so the project's draft remains under the same key while a conversation is
// selected.
void ConversationSelection::select(std::string conversationId) {
  setState({std::move(conversationId), state().draftKey, true});
}

void ConversationSelection::newConversation() {
  if (const auto store = container_->read(assistant::agentComposerStoreProvider)) {
    store->removeDraft(projectId_, state().draftKey);
  }
  // The key must change together with the state: disposal removes the draft named by
  // lastDraftKey_, and a stale key there would leave the newer draft in the store.
  lastDraftKey_ = randomConversationKey();
  setState({std::nullopt, lastDraftKey_, true});
}

}  // namespace velmor::features::projects
