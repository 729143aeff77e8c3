#pragma once
// Projects: the notifier behind `projectsProvider`. It owns the application's one project
// workspace and holds what the user sees of it (`ProjectState`): the recent list, the active
// project with its timelines and visible assets, the open timeline, three activity flags and the
// last failure to show.
//
// Project operations (open, create, close, rename, the recent list, timeline rename, pin and
// delete, asset insert, reveal, edit and import) pass one gate: a second request while one runs is
// refused with false, never queued; a failure becomes `error`. Timeline switches and creation run
// outside the gate with their own flags; every switch takes a navigation generation and one that
// is no longer the newest stops without touching the state. The timeline open last in each project
// is stored through a serial queue, only while it still describes what is shown.
//
// Every step after a wait checks that the build it started in is still current (a rebuild or the
// disposal ends it) and then leaves the state alone. UI thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::workspace {

struct ProjectState {
  std::vector<RecentProject> recent;
  std::optional<RecentProject> activeProject;
  // The active project's timelines, pinned first.
  std::vector<TimelineSummary> timelines;
  std::vector<AssetDocument> assets;
  // Compared by identity: a reloaded document is another state.
  std::shared_ptr<const TimelineDocument> timeline;
  bool projectBusy = false;
  std::optional<std::string> openingTimelineId;
  bool creatingTimeline = false;
  std::optional<errors::AppFailure> error;

  friend bool operator==(const ProjectState& a, const ProjectState& b);
};

// Shows a file in the desktop's file manager; throws when it could not.
class FileManager {
 public:
  static constexpr std::chrono::seconds kRevealDeadline{10};
  virtual ~FileManager() = default;
  virtual async::Task<void> reveal(std::filesystem::path file) = 0;
};

// The freedesktop file manager's ShowItems over the session bus, else `xdg-open` of the folder;
// each given the file's URI as an argument, never through a shell.
[[nodiscard]] std::shared_ptr<FileManager> desktopFileManager();
// Kept alive; the desktop's file manager.
extern const providers::Provider<std::shared_ptr<FileManager>> fileManagerProvider;

struct ProjectOpenRequest {
  // Creates a project of this name at the path instead of opening one.
  std::optional<std::string> name{};
  std::optional<std::string> expectedId{};
  std::optional<std::string> timelineId{};
  std::optional<std::string> initialTimelineName{};
  // False once the caller has made a newer request.
  std::function<bool()> isCurrent{};
};

class Projects final : public providers::Notifier<providers::AsyncValue<ProjectState>> {
 public:
  static constexpr std::size_t kRecentLimit = 20;
  static constexpr std::size_t kTimelineLimit = 50;

  Value build(providers::Ref& ref) override;

  // ---- Projects (projects.cpp) ------------------------------------------------------------------
  async::Task<bool> open(std::string path, ProjectOpenRequest request = {});
  async::Task<bool> createProject(std::string name, std::optional<std::string> initialTimelineName = std::nullopt);
  async::Task<std::optional<errors::AppFailure>> validateNewProjectName(std::string name);
  async::Task<bool> closeActiveProject();
  async::Task<bool> renameProject(RecentProject project, std::string name);
  async::Task<bool> removeRecentProject(std::string projectId);
  async::Task<bool> restoreRecentProject(RecentProject project, std::size_t index);

  // ---- Timelines, assets, quitting (projects_timelines.cpp) -------------------------------------
  async::Task<bool> openTimeline(std::string projectId, std::string timelineId);
  async::Task<bool> createTimeline(std::string name);
  async::Task<bool> renameTimeline(RecentProject project, std::string timelineId, std::string name);
  async::Task<bool> setTimelinePinned(std::string timelineId, bool pinned);
  async::Task<bool> deleteTimeline(std::string timelineId);
  async::Task<std::shared_ptr<EditorTimelineSession>> openTimelineSession(std::string projectId,
                                                                          std::string timelineId);
  [[nodiscard]] std::shared_ptr<EditorTimelineSession> cachedTimelineSession(const std::string& projectId,
                                                                             const std::string& timelineId) const;
  async::Task<WorkspaceTimelineLease> leaseTimeline(std::string projectId, std::string timelineId);
  async::Task<bool> insertTimelineAsset(std::string assetId, std::int64_t playheadTick, std::string projectId,
                                        timeline::SequenceId sequence, std::shared_ptr<EditorTimelineSession> session);
  async::Task<bool> revealMediaAsset(std::string projectId, AssetDocument asset);
  async::Task<bool> editMediaAsset(std::string projectId, std::string assetId, std::optional<std::string> name);
  async::Task<std::optional<MediaImportResult>> importExternalMedia(std::string projectId,
                                                                    std::vector<ExternalMediaFile> files);
  template <class R>
  async::Task<R> withAssetMedia(std::optional<std::string> projectId, AssetDocument asset,
                                std::function<async::Task<R>(native_bridge::MediaReference)> action);
  // Fails with ui_engine::ChannelException "workspaceBusy" (changing nothing) or "saveFailed".
  async::Task<void> prepareToQuit();

  // ---- For the application ----------------------------------------------------------------------
  // The loaded state; fails as the build failed. Every caller that waits for the state waits here.
  async::Task<ProjectState> loadedState();
  // The loaded state now, or none.
  [[nodiscard]] const ProjectState* current() const;
  // The workspace of the current build, or none while it loads or after the build failed.
  [[nodiscard]] ProjectWorkspace* workspace() const noexcept { return workspace_.get(); }
  // Closes the workspace (its sessions flushed) and gives up its projects; later operations
  // refuse. For the exit.
  async::Task<void> closeWorkspace();

  struct Run;

 private:
  // The build's own state: a rebuild starts a new one and the old one's steps stop.
  [[nodiscard]] static bool alive(const std::shared_ptr<Run>& run) noexcept;
  void update(const std::function<void(ProjectState&)>& change);
  async::Task<bool> perform(std::function<async::Task<void>(std::shared_ptr<Run>)> action);
  async::Task<void> loadBody(std::shared_ptr<Run> run, providers::ProviderContainer* container,
                             async::Completer<> loaded);
  async::Task<std::vector<RecentProject>> loadRecent(std::shared_ptr<Run> run);
  async::Task<void> openAction(std::shared_ptr<Run> run, std::string path, ProjectOpenRequest request);
  async::Task<void> openSteps(std::shared_ptr<Run> run, const std::string& path, const ProjectOpenRequest& request,
                              bool& committed);
  async::Task<void> restorePrevious(std::shared_ptr<Run> run, RecentProject previous,
                                    std::shared_ptr<const TimelineDocument> previousTimeline);
  async::Task<std::shared_ptr<EditorTimelineSession>> prepareTimeline(std::shared_ptr<Run> run, std::string projectId,
                                                                      TimelineDocument document);
  async::Task<void> rememberTimeline(std::shared_ptr<Run> run, std::string projectId, std::string timelineId,
                                     std::optional<std::uint64_t> generation);
  // Keeps the previews of the projects the workspace holds; drops the others.
  async::Task<void> retainPreviews(std::shared_ptr<Run> run, std::string projectId);
  async::Task<void> storeRecent(std::shared_ptr<Run> run, std::vector<RecentProject> recent);
  async::Task<bool> navigate(std::shared_ptr<Run> run, std::string projectId, std::string timelineId);
  async::Task<bool> createTimelineBody(std::shared_ptr<Run> run, std::string name);
  async::Task<void> deleteTimelineAction(std::shared_ptr<Run> run, std::string timelineId);
  async::Task<void> revealAction(std::shared_ptr<Run> run, std::string projectId, AssetDocument asset);
  [[nodiscard]] TimelineCreationNames creationNames(const std::optional<std::string>& initialName) const;
  [[nodiscard]] std::string nextUntitledTimelineName(const std::vector<TimelineSummary>& timelines) const;

  void publish(Value value);

  providers::ProviderContainer* container_ = nullptr;
  std::shared_ptr<Run> run_;
  // The close of the previous build's workspace: the next build opens projects after it.
  async::SharedFuture<> previousClose_ = async::SharedFuture<>::ready();
  bool building_ = false;
  std::optional<Value> settledInBuild_;
  std::shared_ptr<ProjectWorkspace> workspace_;
};

// "projectsProvider": kept alive; the asynchronous `ProjectState` of the `Projects` notifier.
extern const providers::NotifierProvider<Projects> projectsProvider;

// The replacements the application gives its container so that the services declared below the
// workspace reach the projects: the media browser's media access and the update installation's
// projects, both over `projectsProvider`.
[[nodiscard]] std::vector<providers::Override> projectsOverrides();

// ---- Templates ------------------------------------------------------------------------------------

template <class R>
async::Task<R> Projects::withAssetMedia(std::optional<std::string> projectId, AssetDocument asset,
                                        std::function<async::Task<R>(native_bridge::MediaReference)> action) {
  auto loading = loadedState();
  (void)co_await std::move(loading);
  if (!projectId) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openProjectFirst));
  const std::shared_ptr<ProjectWorkspace> workspace = workspace_;
  if (!workspace) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::projectSwitched));
  auto resolving = workspace->withAssetMedia<R>(std::move(*projectId), std::move(asset), std::move(action));
  co_return co_await std::move(resolving);
}

}  // namespace velmor::workspace
