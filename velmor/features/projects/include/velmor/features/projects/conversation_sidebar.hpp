#pragma once
// The conversation lists behind the editing page: every recent project's live conversations and
// the active project's trash and remembered selection, as one `ConversationSnapshot`.
//
// The holder (`ConversationSidebar`, behind `conversationSidebarProvider`) is rebuilt from scratch
// when the recent projects or their order change; a change of the active project alone shows the
// new project at once with an empty trash and no selection and then loads that project's context.
// Overlapping loads are ordered by a load generation: the one started last wins, and a result
// whose project is no longer active is dropped. Once a snapshot exists a failed load keeps it and
// sets `reloadFailed`. Changing operations go through the conversation repository and end with a
// reload (`updateListing` patches one group instead). Listing IO runs on the repository's worker.
// UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::projects {

using integrations::agent::ConversationMetadata;

struct ConversationSnapshot {
  std::optional<std::string> projectId{};
  // One entry per recent project, in the recent list's order; each list newest first.
  std::vector<std::pair<std::string, std::vector<ConversationMetadata>>> groups{};
  std::vector<ConversationMetadata> trashed{};  // the active project's, newest first
  std::optional<std::string> selectedId{};
  bool reloadFailed = false;

  // The live conversations of a project, or none when it has no group.
  [[nodiscard]] const std::vector<ConversationMetadata>* group(const std::string& projectId) const;
  friend bool operator==(const ConversationSnapshot&, const ConversationSnapshot&) = default;
};
std::ostream& operator<<(std::ostream& out, const ConversationSnapshot& snapshot);

// The recent projects' ids in their order: a change rebuilds the sidebar.
struct ConversationWorkspaceKey {
  std::vector<std::string> projectIds{};
  friend bool operator==(const ConversationWorkspaceKey&, const ConversationWorkspaceKey&) = default;
};

class ConversationSidebar final : public providers::Notifier<providers::AsyncValue<ConversationSnapshot>> {
 public:
  ConversationSidebar() = default;
  ~ConversationSidebar() override;
  Value build(providers::Ref& ref) override;

  async::Task<void> reload();
  // Puts the conversation at the top of its project's group; with the draft key of the project's
  // current draft (and no conversation selected) the draft becomes this conversation.
  async::Task<void> updateListing(ConversationMetadata metadata, std::optional<std::string> selectIfDraftKey = {});
  async::Task<void> updateMetadata(ConversationMetadata metadata);
  // The title as given, not trimmed.
  async::Task<void> rename(ConversationMetadata metadata, std::string title);
  void activate(const ConversationMetadata& metadata);
  async::Task<void> rememberSelection(ConversationMetadata metadata);
  void newConversation();
  // Each first cancels the conversation's running turn and waits for it to stop.
  async::Task<void> trash(ConversationMetadata metadata);
  async::Task<void> restore(ConversationMetadata metadata);
  async::Task<void> deleteConversation(ConversationMetadata metadata);

  // The current snapshot, or none.
  [[nodiscard]] const ConversationSnapshot* snapshot() const;
  [[nodiscard]] std::uint64_t loadGeneration() const noexcept { return generation_; }

 private:
  struct Life;
  [[nodiscard]] bool alive() const noexcept;
  void publish(Value value);
  async::Task<void> buildBody(std::shared_ptr<Life> life, providers::AliveToken build);
  async::Task<void> refreshContext(std::shared_ptr<Life> life, std::optional<std::string> projectId);
  async::Task<void> forgetRemoved(const ConversationMetadata& metadata);
  [[nodiscard]] async::SharedFuture<> firstValue() const;

  providers::ProviderContainer* container_ = nullptr;
  std::shared_ptr<Life> life_;
  std::uint64_t generation_ = 0;
  bool building_ = false;
  std::optional<Value> settledInBuild_;
  providers::Subscription activeWatch_;
};

// "conversationSidebarProvider": kept alive for the run.
extern const providers::NotifierProvider<ConversationSidebar> conversationSidebarProvider;

// What the application gives its container: the workspace navigation's wait for the sidebar's
// first snapshot, over `conversationSidebarProvider`.
[[nodiscard]] std::vector<providers::Override> conversationSidebarOverrides();

// A snapshot loaded for a projects state: every recent project's live listing (read at once, all
// of them), the active project's trash and saved selection.
[[nodiscard]] async::Task<ConversationSnapshot> loadConversationSnapshot(
    std::shared_ptr<integrations::agent::ConversationRepository> repository, std::vector<std::string> recentProjectIds,
    std::optional<std::string> activeProjectId,
    std::function<async::Task<std::optional<std::string>>(std::string)> savedSelection);

}  // namespace velmor::features::projects
