#pragma once
// The assistant's widget tests: assets, and a projects state whose external media import makes
// (or reuses) external assets for the files it is given, optionally held until the test releases it.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velmor/features/assistant/agent_composer_store.hpp>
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

}  // namespace velmor::features::assistant::testing
