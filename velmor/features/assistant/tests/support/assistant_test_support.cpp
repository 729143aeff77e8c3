/*
 * Stands in for the project state and the sidebar navigation in widget tests, all in memory. An
 * import marks its project as loading, may wait for release(), then either throws or adds assets
 * to the state and returns them. The navigation makes a selection with a new draft key the first
 * time a project is asked for, and moves it from that draft to a conversation when a listing
 * update names the draft. Where listeners are notified, the data has been written first, so a
 * listener that reads back sees the new values.
 */
#include "assistant_test_support.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::features::assistant::testing {
namespace {

// Writes into the log owned by TestProjects, so it must not outlive the TestProjects that made it.
class RecordingFeedback final : public ComposerImportFeedback {
 public:
  explicit RecordingFeedback(std::vector<std::string>& log) : log_(log) {}
  void recordResult(const std::optional<ComposerImportSelection>& selection) override {
    log_.push_back(selection ? "result " + std::to_string(selection->selected.size()) : "result none");
  }
  // The error must not be null. An exception that does not derive from std::exception passes
  // through to the caller instead of being logged.
  void recordFailure(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_.push_back(std::string("failure ") + e.what());
    }
  }

 private:
  std::vector<std::string>& log_;
};

}  // namespace

project::AssetDocument asset(const std::string& id, const std::string& name, const std::string& kind,
                             const std::string& location) {
  // An empty kind leaves the metadata an empty object rather than storing an empty string.
  project::Json metadata = project::Json::object();
  if (!kind.empty()) metadata["kind"] = kind;
  return project::AssetDocument(id, name, project::AssetStorage::external,
                                location.empty() ? "file:///media/" + name : location, 1, metadata);
}

bool TestProjects::importLoading(const std::string& projectId) const {
  const auto found = loading_.find(projectId);
  return found != loading_.end() && found->second;
}

void TestProjects::setState(std::optional<AssistantProjectState> state) {
  state_ = std::move(state);
  notifyListeners();
}

void TestProjects::setLoading(const std::string& projectId, bool loading) {
  loading_[projectId] = loading;
  notifyListeners();
}

// held_ is cleared first so that an import started while the queue drains does not wait. Each
// completer leaves the queue before it completes, so resumed code finds the queue consistent.
void TestProjects::release() {
  held_ = false;
  while (!waiting_.empty()) {
    async::Completer<> next = std::move(waiting_.front());
    waiting_.pop_front();
    next.complete();
  }
}

async::Task<std::optional<ComposerImportSelection>> TestProjects::importFiles(std::string projectId,
                                                                              ComposerFiles files) {
  // A call refused here is not added to imports and does not use up failNext(). A second import
  // for a project that is still held ends here too, because loading is set before the wait.
  if (!state_ || state_->activeProjectId != projectId || importLoading(projectId) || files.empty()) {
    co_return std::nullopt;
  }
  imports.push_back(files);
  setLoading(projectId, true);
  if (held_) {
    waiting_.emplace_back();
    auto released = waiting_.back().future();
    co_await released;
  }
  // Loading ends before the failure is thrown; otherwise a failed import would block later ones
  // for this project.
  setLoading(projectId, false);
  if (std::exchange(failNext_, false)) throw std::runtime_error("import failed");
  ComposerImportSelection selection;
  for (const auto& file : files) {
    const auto& path = std::get<integrations::platform::LocalMediaFile>(file).path;
    const std::string uri = project::fileUri(path);
    const project::AssetDocument* reused = nullptr;
    for (const auto& a : state_->assets) {
      if (a.location() == uri) reused = &a;
    }
    if (reused == nullptr) {
      // The id uses the count before insertion: with two assets present the new one is
      // "imported-2". A path without a slash gives npos + 1, which is 0, so the whole path becomes
      // the name.
      state_->assets.push_back(
          asset("imported-" + std::to_string(state_->assets.size()), path.substr(path.rfind('/') + 1), "video", uri));
      reused = &state_->assets.back();
    }
    selection.selected.push_back(*reused);
  }
  notifyListeners();
  co_return selection;
}

std::unique_ptr<ComposerImportFeedback> TestProjects::makeImportFeedback() {
  return std::make_unique<RecordingFeedback>(feedback);
}

}  // namespace velmor::features::assistant::testing

namespace {

// The one application of the program: the window plug-in's test host needs its own, made first.
class AssistantTestApplication final : public ::testing::Environment {
 public:
  void SetUp() override { velmor::plugin_testing::scaledApplication(); }
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object.
const auto* const kAssistantTestApplication = ::testing::AddGlobalTestEnvironment(new AssistantTestApplication);

}  // namespace

namespace velmor::features::assistant::testing {

AgentConversationSelection TestNavigation::selection(const std::optional<std::string>& projectId) {
  const std::string key = projectId.value_or("");
  auto found = selections_.find(key);
  if (found == selections_.end()) {
    // The counter is shared by all projects, so two projects never get the same generated key.
    AgentConversationSelection fresh{std::nullopt, "draft-" + std::to_string(++drafts_), true};
    found = selections_.emplace(key, std::move(fresh)).first;
  }
  return found->second;
}

std::optional<std::vector<ConversationMetadata>> TestNavigation::conversations(const std::string& projectId) const {
  const auto found = lists.find(projectId);
  if (found == lists.end()) return std::nullopt;
  return found->second;
}

void TestNavigation::updateListing(ConversationMetadata conversation, std::optional<std::string> selectIfDraftKey) {
  updates.emplace_back(conversation.id, selectIfDraftKey);
  std::vector<ConversationMetadata>& list = lists[conversation.projectId];
  std::erase_if(list, [&](const ConversationMetadata& c) { return c.id == conversation.id; });
  list.insert(list.begin(), conversation);
  const AgentConversationSelection current = selection(conversation.projectId);
  // With "draft-1" current and nothing selected, an update carrying "draft-1" selects the
  // conversation. After newConversation() has moved on to "draft-2", the same update changes only
  // the list.
  if (selectIfDraftKey && !current.selectedId && current.draftKey == *selectIfDraftKey) {
    if (store_) store_->promoteDraft(conversation.projectId, current.draftKey, conversation.id);
    selections_[conversation.projectId] = {conversation.id, current.draftKey, true};
    remembered.push_back(conversation.id);
  }
  notifyListeners();
}

void TestNavigation::newConversation() {
  selections_[activeProject] = {std::nullopt, "draft-" + std::to_string(++drafts_), true};
  notifyListeners();
}

void TestNavigation::activate(const ConversationMetadata& conversation) {
  // The right side is evaluated first, so selection() can create the project's draft entry before
  // operator[] would insert an empty one.
  selections_[conversation.projectId] = {conversation.id, selection(conversation.projectId).draftKey, true};
  notifyListeners();
}

void TestNavigation::rememberSelection(const ConversationMetadata& conversation) {
  remembered.push_back(conversation.id);
}

void TestNavigation::select(const std::string& projectId, AgentConversationSelection selection) {
  selections_[projectId] = std::move(selection);
  notifyListeners();
}

ConversationMetadata listed(std::string id, std::string title, std::string projectId) {
  ConversationMetadata m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.projectId = std::move(projectId);
  // These ids match the provider and model in ConversationWorld's settings.
  m.providerId = "prov";
  m.modelId = "m1";
  return m;
}

}  // namespace velmor::features::assistant::testing
