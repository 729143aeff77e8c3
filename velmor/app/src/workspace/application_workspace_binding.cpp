/*
 * Presents the application's projects, timelines and source preview to the tool interfaces.
 * ProjectsApplicationWorkspace answers each call from the container's providers and keeps no state
 * of its own: project states go out as copies made by toolState(), preview targets are wrapped in
 * TargetForTools, and timelines are wrapped as tool sessions once sessionOf() has seen their entry
 * settle. Calls that listen return a subscription whose callback closes the provider subscription
 * behind it. The container must outlive the workspace, which holds it by reference.
 */
#include <velmor/app/application_workspace_binding.hpp>

#include "timeline_tool_session.hpp"
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::app {

namespace {

using detail::TimelineToolSession;
using integrations::mcp::ApplicationProjectState;
using integrations::mcp::EditorToolSession;
using integrations::mcp::WorkspaceSubscription;
using workspace::Projects;
using workspace::ProjectState;
using workspace::TimelineKey;

ApplicationProjectState toolState(const ProjectState& state) {
  ApplicationProjectState out;
  out.activeProject = state.activeProject;
  out.recent = state.recent;
  out.timelines = state.timelines;
  out.assets = state.assets;
  // With no timeline open, out.timeline keeps its default.
  if (state.timeline) out.timeline = *state.timeline;
  out.projectBusy = state.projectBusy;
  out.error = state.error;
  return out;
}

// Passes the tools' preview calls to the workspace's target and shares its ownership, so the
// target lives as long as the tools hold this wrapper.
class TargetForTools final : public integrations::mcp::ApplicationPreviewTarget {
 public:
  explicit TargetForTools(std::shared_ptr<workspace::PreviewTarget> target) : target_(std::move(target)) {}
  async::Task<void> openSource(project::AssetDocument asset) override {
    // The task is a local of this coroutine, so it stays in the frame until the wait is over;
    // closeSource() does the same.
    auto opening = target_->openSource(std::move(asset));
    co_await opening;
  }
  async::Task<void> closeSource() override {
    auto closing = target_->closeSource();
    co_await closing;
  }
  async::Task<void> control(std::string mediaId, editor::SourcePreviewAction action,
                            std::optional<editor::CommandTime> at) override {
    // No coroutine here: the target's own task is returned as it is.
    return target_->control(std::move(mediaId), action, at);
  }
  std::optional<std::string> sourceMediaId() const override { return target_->state().mediaId(); }
  // The plain pointer gives no share in the controller, so it is good only while the target's
  // state holds that controller.
  const preview::SourcePreviewController* sourceController() const override {
    return target_->state().controller().get();
  }

 private:
  std::shared_ptr<workspace::PreviewTarget> target_;
};

class ProjectsApplicationWorkspace final : public integrations::mcp::ApplicationWorkspace {
 public:
  explicit ProjectsApplicationWorkspace(providers::ProviderContainer& container) : container_(container) {}

  async::Task<ApplicationProjectState> projectState() override {
    auto loading = projects().loadedState();
    co_return toolState(co_await std::move(loading));
  }
  // Does not wait: the answer is nullopt while the projects have no current state, where
  // projectState() waits for the loaded one.
  std::optional<ApplicationProjectState> currentProjectState() const override {
    const ProjectState* state = container_.notifier(workspace::projectsProvider).current();
    if (state == nullptr) return std::nullopt;
    return toolState(*state);
  }
  WorkspaceSubscription listenProjectStates(std::function<void(const ApplicationProjectState&)> onState) override {
    // The closing callback below holds the subscription, so it stays open after this function
    // returns.
    auto watching = std::make_shared<providers::Subscription>(
        container_.listen(workspace::projectsProvider, [onState](const auto*, const Projects::Value& value) {
          // A reload can carry the earlier value while it is loading; such states are skipped, as
          // are those with no value, so onState hears only settled ones.
          if (value.value && !value.isLoading) onState(toolState(*value.value));
        }));
    return WorkspaceSubscription([watching] { watching->close(); });
  }
  async::Task<std::shared_ptr<EditorToolSession>> timeline(std::string projectId, std::string timelineId) override {
    auto opening = detail::sessionOf(container_, {std::move(projectId), std::move(timelineId)});
    co_return std::make_shared<TimelineToolSession>(co_await std::move(opening));
  }
  // Listens with an empty callback, just to keep the entry in use until the returned subscription
  // closes.
  WorkspaceSubscription keepTimeline(const std::string& projectId, const std::string& timelineId) override {
    auto watching = std::make_shared<providers::Subscription>(
        container_.listen(workspace::editorTimelineProvider({projectId, timelineId}), [](const auto*, const auto&) {}));
    return WorkspaceSubscription([watching] { watching->close(); });
  }
  void invalidateTimeline(const std::string& projectId, const std::string& timelineId) override {
    container_.invalidate(workspace::editorTimelineProvider({projectId, timelineId}));
  }
  // Each call makes a new wrapper around the target that the provider holds for this project and
  // timeline.
  std::shared_ptr<integrations::mcp::ApplicationPreviewTarget> preview(const std::string& projectId,
                                                                       const std::string& timelineId) override {
    return std::make_shared<TargetForTools>(container_.read(workspace::previewTargetProvider({projectId, timelineId})));
  }
  async::Task<bool> openTimeline(std::string projectId, std::string timelineId) override {
    return projects().openTimeline(std::move(projectId), std::move(timelineId));
  }
  async::Task<bool> createTimeline(std::string name) override { return projects().createTimeline(std::move(name)); }
  async::Task<bool> open(std::string path, std::optional<std::string> expectedId) override {
    return projects().open(std::move(path), {.expectedId = std::move(expectedId)});
  }
  async::Task<bool> createProject(std::string name, std::string initialTimelineName) override {
    return projects().createProject(std::move(name), std::move(initialTimelineName));
  }

 private:
  Projects& projects() { return container_.notifier(workspace::projectsProvider); }
  providers::ProviderContainer& container_;
};

}  // namespace

std::shared_ptr<integrations::mcp::ApplicationWorkspace> projectsApplicationWorkspace(
    providers::ProviderContainer& container) {
  return std::make_shared<ProjectsApplicationWorkspace>(container);
}

providers::Override applicationWorkspaceOverride() {
  return integrations::mcp::applicationWorkspaceProvider.overrideWith(
      [](providers::Ref& ref) { return projectsApplicationWorkspace(ref.container()); });
}

namespace detail {

// Turns a watched entry into a single answer. If the entry goes from loading to a session and then
// to another session, the first step is passed over, the second completes the future and the third
// finds it completed and is ignored.
async::Task<std::shared_ptr<workspace::EditorTimelineSession>> sessionOf(providers::ProviderContainer& container,
                                                                         TimelineKey key) {
  const auto& provider = workspace::editorTimelineProvider(key);
  // Shared between this coroutine and the listener, which may run before the wait begins.
  auto arrived = std::make_shared<async::Completer<std::shared_ptr<workspace::EditorTimelineSession>>>();
  const auto settle = [arrived](const providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>& v) {
    // Completing twice is ruled out here, and only a settled value goes further; with the error
    // tested next, v.value is dereferenced only when the entry has neither failed nor is loading.
    if (v.isLoading || arrived->isCompleted()) return;
    if (v.hasError()) {
      arrived->fail(v.error);
    } else {
      arrived->complete(*v.value);
    }
  };
  // A local of the coroutine, so the watch lasts through the wait and ends with it. A caller that
  // needs the entry for longer has to listen to it as well, as keepTimeline() does.
  providers::Subscription watching =
      container.listen(provider, [settle](const auto*, const auto& value) { settle(value); }, true);
  auto waiting = arrived->future();
  co_return co_await waiting;
}

}  // namespace detail

}  // namespace velmor::app
