#pragma once
// The assistant's widget tests: assets, and a projects state whose external media import makes
// (or reuses) external assets for the files it is given, optionally held until the test releases it.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::features::assistant::testing {

[[nodiscard]] project::AssetDocument asset(const std::string& id, const std::string& name, const std::string& kind,
                                           const std::string& location = {});

class TestProjects final : public ComposerProjects {
 public:
  explicit TestProjects(std::optional<AssistantProjectState> state) : state_(std::move(state)) {}

  [[nodiscard]] std::optional<AssistantProjectState> state() const override { return state_; }
  [[nodiscard]] bool importLoading(const std::string& projectId) const override;
  [[nodiscard]] async::Task<std::optional<ComposerImportSelection>> importFiles(std::string projectId,
                                                                                ComposerFiles files) override;
  [[nodiscard]] std::unique_ptr<ComposerImportFeedback> makeImportFeedback() override;

  void setState(std::optional<AssistantProjectState> state);
  void setLoading(const std::string& projectId, bool loading);
  // Imports wait until `release` while held.
  void hold() { held_ = true; }
  void release();
  void failNext() { failNext_ = true; }

  std::vector<ComposerFiles> imports;  // every call, in order
  std::vector<std::string> feedback;   // "result <n selected>", "result none", "failure <message>"

 private:
  std::optional<AssistantProjectState> state_;
  std::map<std::string, bool> loading_;
  bool held_ = false;
  bool failNext_ = false;
  std::deque<async::Completer<>> waiting_;
};

// The conversation lists and selections of the sidebar, in memory, with the sidebar's rules: an
// updated conversation goes to the top of its project's list, and one created from the project's
// current draft (same draft key, nothing selected) becomes the selection, taking the draft's
// composer along.
class TestNavigation final : public AgentConversationNavigation {
 public:
  explicit TestNavigation(std::shared_ptr<AgentComposerStore> store = {}) : store_(std::move(store)) {}
  [[nodiscard]] AgentConversationSelection selection(const std::optional<std::string>& projectId) override;
  [[nodiscard]] std::optional<std::vector<ConversationMetadata>> conversations(
      const std::string& projectId) const override;
  void updateListing(ConversationMetadata conversation, std::optional<std::string> selectIfDraftKey) override;
  void newConversation() override;
  void activate(const ConversationMetadata& conversation) override;
  void rememberSelection(const ConversationMetadata& conversation) override;

  void select(const std::string& projectId, AgentConversationSelection selection);
  void setStore(std::shared_ptr<AgentComposerStore> store) { store_ = std::move(store); }

  std::string activeProject = "p1";
  std::map<std::string, std::vector<ConversationMetadata>> lists;
  std::vector<std::string> remembered;
  std::vector<std::pair<std::string, std::optional<std::string>>> updates;  // (id, selectIfDraftKey)

 private:
  std::shared_ptr<AgentComposerStore> store_;
  std::map<std::string, AgentConversationSelection> selections_;
  int drafts_ = 0;
};

[[nodiscard]] ConversationMetadata listed(std::string id, std::string title, std::string projectId = "p1");

}  // namespace velmor::features::assistant::testing
