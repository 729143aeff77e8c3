#pragma once
// What the "application" workspace and the tool registry read and drive of the application's
// workspace: the projects state and its operations (`Projects`), the open timeline's session
// (the editor-timeline provider family) and the preview target of a timeline (the preview-target
// provider family). The application gives these through `applicationWorkspaceProvider`; tests
// bind real projects and sessions. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor/integrations/mcp/editor_tool_session.hpp>
#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_preview/source_preview_controller.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_project/persistence/timeline_repository.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::mcp {

// The fields of the workspace's projects state that the tools read.
struct ApplicationProjectState {
  std::optional<workspace::RecentProject> activeProject;
  std::vector<workspace::RecentProject> recent;
  std::vector<project::TimelineSummary> timelines;
  std::vector<project::AssetDocument> assets;
  std::optional<project::TimelineDocument> timeline;
  bool projectBusy = false;
  std::optional<errors::AppFailure> error;
};

// Ends a subscription or a keep-alive when destroyed (or closed).
class WorkspaceSubscription {
 public:
  WorkspaceSubscription() = default;
  explicit WorkspaceSubscription(std::function<void()> end) : end_(std::move(end)) {}
  WorkspaceSubscription(WorkspaceSubscription&& other) noexcept : end_(std::exchange(other.end_, {})) {}
  WorkspaceSubscription& operator=(WorkspaceSubscription&& other) noexcept {
    if (this != &other) {
      close();
      end_ = std::exchange(other.end_, {});
    }
    return *this;
  }
  ~WorkspaceSubscription() { close(); }
  void close() {
    if (auto end = std::exchange(end_, {})) end();
  }

 private:
  std::function<void()> end_;
};

// A timeline's preview target: the timeline, or one source medium in its source preview.
class ApplicationPreviewTarget {
 public:
  virtual ~ApplicationPreviewTarget() = default;
  // Shows the asset in the source preview.
  virtual async::Task<void> openSource(project::AssetDocument asset) = 0;
  // Back to the timeline; the source's controller closes.
  virtual async::Task<void> closeSource() = 0;
  // CommandRejected "sourceUnavailable" "Open the addressed source first", "sourceChanged"
  // "Source preview changed"; the controller's own refusals.
  virtual async::Task<void> control(std::string mediaId, editor::SourcePreviewAction action,
                                    std::optional<editor::CommandTime> at) = 0;
  // The source medium shown, when a source is the target.
  [[nodiscard]] virtual std::optional<std::string> sourceMediaId() const = 0;
  // Its controller, when one exists.
  [[nodiscard]] virtual const preview::SourcePreviewController* sourceController() const = 0;
};

class ApplicationWorkspace {
 public:
  virtual ~ApplicationWorkspace() = default;

  // The projects state once loaded.
  virtual async::Task<ApplicationProjectState> projectState() = 0;
  // The loaded state now, without waiting; none while it loads.
  [[nodiscard]] virtual std::optional<ApplicationProjectState> currentProjectState() const = 0;
  // Every newly delivered loaded state, until the subscription ends.
  [[nodiscard]] virtual WorkspaceSubscription listenProjectStates(
      std::function<void(const ApplicationProjectState&)> onState) = 0;

  // The timeline's session, opened when needed.
  virtual async::Task<std::shared_ptr<EditorToolSession>> timeline(std::string projectId, std::string timelineId) = 0;
  // Keeps the timeline's session provider alive while held.
  [[nodiscard]] virtual WorkspaceSubscription keepTimeline(const std::string& projectId,
                                                           const std::string& timelineId) = 0;
  // The next `timeline` gives a fresh session.
  virtual void invalidateTimeline(const std::string& projectId, const std::string& timelineId) = 0;
  [[nodiscard]] virtual std::shared_ptr<ApplicationPreviewTarget> preview(const std::string& projectId,
                                                                          const std::string& timelineId) = 0;

  // `Projects`: each answers whether the change happened.
  virtual async::Task<bool> openTimeline(std::string projectId, std::string timelineId) = 0;
  virtual async::Task<bool> createTimeline(std::string name) = 0;
  virtual async::Task<bool> open(std::string path, std::optional<std::string> expectedId) = 0;
  virtual async::Task<bool> createProject(std::string name, std::string initialTimelineName) = 0;
};

// The workspace of the application. Until the application's projects are bound here it is a
// workspace without projects: loaded, nothing open, every change refused.
extern const providers::Provider<std::shared_ptr<ApplicationWorkspace>> applicationWorkspaceProvider;
[[nodiscard]] std::shared_ptr<ApplicationWorkspace> workspaceWithoutProjects();

// The seven operations the application host needs of the workspace.
class ApplicationCommandDependencies {
 public:
  virtual ~ApplicationCommandDependencies() = default;
  virtual async::Task<ApplicationProjectState> projectState() = 0;
  [[nodiscard]] virtual std::shared_ptr<ApplicationPreviewTarget> preview(const std::string& projectId,
                                                                          const std::string& timelineId) = 0;
  virtual async::Task<std::shared_ptr<EditorToolSession>> timeline(std::string projectId, std::string timelineId) = 0;
  virtual async::Task<bool> openTimeline(std::string projectId, std::string timelineId) = 0;
  virtual async::Task<bool> createTimeline(std::string name) = 0;
  virtual async::Task<bool> openProject(std::string path, std::optional<std::string> expectedId) = 0;
  // The new project's first timeline is named in the interface's locale.
  virtual async::Task<bool> createProject(std::string name) = 0;
};

// The application's dependencies: the workspace's operations, and the first timeline's name
// `defaultTimelineName(1)` in the locale of the language setting (the system's preferred locales
// resolved while it is "system" or not loaded).
class WorkspaceCommandDependencies final : public ApplicationCommandDependencies {
 public:
  WorkspaceCommandDependencies(std::shared_ptr<ApplicationWorkspace> workspace, providers::ProviderContainer& container)
      : workspace_(std::move(workspace)), container_(container) {}

  async::Task<ApplicationProjectState> projectState() override { return workspace_->projectState(); }
  std::shared_ptr<ApplicationPreviewTarget> preview(const std::string& projectId,
                                                    const std::string& timelineId) override {
    return workspace_->preview(projectId, timelineId);
  }
  async::Task<std::shared_ptr<EditorToolSession>> timeline(std::string projectId, std::string timelineId) override {
    return workspace_->timeline(std::move(projectId), std::move(timelineId));
  }
  async::Task<bool> openTimeline(std::string projectId, std::string timelineId) override {
    return workspace_->openTimeline(std::move(projectId), std::move(timelineId));
  }
  async::Task<bool> createTimeline(std::string name) override { return workspace_->createTimeline(std::move(name)); }
  async::Task<bool> openProject(std::string path, std::optional<std::string> expectedId) override {
    return workspace_->open(std::move(path), std::move(expectedId));
  }
  async::Task<bool> createProject(std::string name) override;

  // `defaultTimelineName(1)` of the resolved interface locale.
  [[nodiscard]] std::string initialTimelineName() const;

 private:
  std::shared_ptr<ApplicationWorkspace> workspace_;
  providers::ProviderContainer& container_;
};

}  // namespace velmor::integrations::mcp
