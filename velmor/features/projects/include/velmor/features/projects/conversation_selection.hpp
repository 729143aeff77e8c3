#pragma once
// The current conversation of each project: a stored conversation, or a draft that lives only in
// memory until its first message is sent. Each project (and "no project") has its own
// `ConversationSelection`, made on first use and kept for the run, so switching projects keeps
// every project's conversation or draft with its unsent composer text.
//
// A selection is undecided (`initialized` false) until the project's saved selection (its
// "state.json", read through the conversation repository) has settled once, or `select` or
// `newConversation` decided it. When the project becomes active again while a conversation is
// selected, it is undecided again and the saved selection, read anew, decides it; a current draft
// stays. A saved selection that fails never settles: the draft stays. UI thread only.

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <velmor_providers/providers.hpp>

namespace velmor::features::projects {

// A project id, or none for the selection used while no project is active.
struct ConversationProjectKey {
  std::optional<std::string> projectId{};
  friend bool operator==(const ConversationProjectKey&, const ConversationProjectKey&) = default;
};
std::ostream& operator<<(std::ostream& out, const ConversationProjectKey& key);

struct ConversationSelectionState {
  std::optional<std::string> selectedId{};  // none while the draft is current
  std::string draftKey{};                   // a random version-4 UUID
  bool initialized = false;
  friend bool operator==(const ConversationSelectionState&, const ConversationSelectionState&) = default;
};
std::ostream& operator<<(std::ostream& out, const ConversationSelectionState& state);

// A random version-4 UUID in lower-case canonical form.
[[nodiscard]] std::string randomConversationKey();

class ConversationSelection final : public providers::Notifier<ConversationSelectionState> {
 public:
  explicit ConversationSelection(std::optional<std::string> projectId) : projectId_(std::move(projectId)) {}
  ConversationSelectionState build(providers::Ref& ref) override;

  // Does not write "state.json": the sidebar remembers a choice on its own.
  void select(std::string conversationId);
  // Releases the current draft's composer and starts a new draft.
  void newConversation();
  [[nodiscard]] const std::optional<std::string>& projectId() const noexcept { return projectId_; }

 private:
  void decide(const std::optional<std::string>& saved);

  std::optional<std::string> projectId_;
  providers::ProviderContainer* container_ = nullptr;
  std::string lastDraftKey_;
  providers::Subscription activeWatch_;
  providers::Subscription savedWatch_;
};

// Kept alive; one member per project key, its text form "conversationSelectionProvider(<id>)".
extern const providers::Family<ConversationProjectKey, providers::NotifierProvider<ConversationSelection>>
    conversationSelectionProvider;
// Kept alive; the project's remembered conversation (the repository's `selected`), none for no
// project. Computed again when the active project changes and when invalidated.
extern const providers::Family<ConversationProjectKey, providers::FutureProvider<std::optional<std::string>>>
    savedConversationSelectionProvider;

// The active project's id in the projects state's last known value.
[[nodiscard]] std::optional<std::string> activeProjectIdOf(providers::ProviderContainer& container);

}  // namespace velmor::features::projects

template <>
struct std::hash<velmor::features::projects::ConversationProjectKey> {
  std::size_t operator()(const velmor::features::projects::ConversationProjectKey& key) const noexcept {
    return key.projectId ? std::hash<std::string>{}(*key.projectId) : 0x51ed27u;
  }
};
