#pragma once
// ProjectWorkspace: the one owner of the open project files and of the editing sessions of their
// timelines.
//
// One project is active: its timelines get sessions, documents and leases. Up to two projects that
// were active before stay open ("warm") with their sessions, so switching back reuses them; an
// older one is closed as soon as none of its sessions is leased or has unfinished tasks (until
// then it stays open outside the warm order). Every operation on open project files is one job of
// the workspace's queue, in call order; a failed job blocks nothing, and once `close` has begun
// every new job fails with projectSessionClosed. Each session gets a media port bound to its
// project, through which the editor session prepares, imports, queries, renames and hides media.
//
// Media enter the asset catalogue by `importExternalMedia`: local files are catalogued where they
// lie (external assets), provider content is copied into the project (managed assets,
// "velmor.sourceUri" naming the provider's URI), generated media are copied once per source file.
// Assets are never deleted: removing one sets "velmor.catalogHidden", and importing its source
// again brings it back under its old id. Every catalogue change is announced on `assetChanges`.
//
// Link resolution, file status, manifest reads and file copies run on a worker of the
// workspace's own; everything else runs on the UI thread. The workspace may be destroyed while a
// view still holds one of its sessions: a session keeps its project file, save session and
// services alive, and its media port then fails as for a project that is not open.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor/integrations/platform/app_file_picker.hpp>
#include <velmor/integrations/platform/external_media_file.hpp>
#include <velmor/integrations/runtime/processing_configuration.hpp>
#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor::editor {
struct PreparedEditorMedia;
}

namespace velmor::workspace {

class BackgroundTaskRegistry;
class EditorTimelineSession;

using integrations::platform::ExternalMediaFile;
using project::AssetDocument;
using project::TimelineDocument;
using project::TimelineSummary;

// The localised names of a new timeline, its primary sequence and its primary storyline.
struct TimelineCreationNames {
  std::string initialTimelineName;
  std::string primarySequenceName;
  std::string primaryStorylineName;
  friend bool operator==(const TimelineCreationNames&, const TimelineCreationNames&) = default;
};

// An open overtaken by a newer request: never shown, never recorded as a failure.
class ProjectOpenSuperseded final : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "ProjectOpenSuperseded"; }
};

// The visible assets of a project after an import or a catalogue change.
struct ProjectAssetsChanged {
  std::string projectId;
  std::vector<AssetDocument> assets;
  // "ProjectAssetsChanged.snapshot(projectId: …, assets: <count> assets)".
  [[nodiscard]] std::string toString() const;
};

struct MediaImportFailure {
  std::string name;  // the file's display name
  errors::AppFailure failure;
  friend bool operator==(const MediaImportFailure&, const MediaImportFailure&) = default;
};

struct MediaImportResult {
  // Every visible asset of the project after the import, not only the imported ones.
  std::vector<AssetDocument> assets;
  std::int64_t added = 0;
  std::int64_t duplicates = 0;
  std::vector<MediaImportFailure> failures;
  [[nodiscard]] std::string toString() const;
};

// The source an asset holds: an external asset's location (its file URI), a managed asset's
// "velmor.sourceUri" when that is a text; none otherwise. Equal sources are the same source.
[[nodiscard]] std::optional<std::string> mediaSourceLocation(const AssetDocument& asset);
// Whether the asset carries "velmor.catalogHidden" true.
[[nodiscard]] bool isCatalogHidden(const AssetDocument& asset);

class ProjectWorkspace;

// A lease of the assistant on the session of a timeline: its project's eviction does not close the
// session until the lease is released. `release` acts on its first call only.
class WorkspaceTimelineLease {
 public:
  [[nodiscard]] const std::shared_ptr<EditorTimelineSession>& session() const noexcept { return session_; }
  // Fails with timelineSessionClosed once the session is closing, with projectMismatch when the
  // project directory's manifest names another project (or none); a manifest that cannot be read
  // fails with that error.
  [[nodiscard]] async::Task<void> validate() const;
  [[nodiscard]] async::Task<void> release() const;

 private:
  friend class ProjectWorkspace;
  struct State;
  explicit WorkspaceTimelineLease(std::shared_ptr<State> state, std::shared_ptr<EditorTimelineSession> session)
      : state_(std::move(state)), session_(std::move(session)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<EditorTimelineSession> session_;
};

struct PreparedTimeline {
  TimelineDocument document;
  std::shared_ptr<EditorTimelineSession> session;
  std::vector<TimelineSummary> timelines;
};

struct ProjectOpenOptions {
  // Creates a project with this name at the path instead of opening one.
  std::optional<std::string> name{};
  // The names of a first timeline the open makes; the workspace's by default.
  std::optional<TimelineCreationNames> creationNames{};
  // False once the caller has started a newer open.
  std::function<bool()> isCurrent{};
};

struct ProjectWorkspaceOptions {
  async::Executor& executor;
  // The application end of the messenger whose "velmor_runtime" channel the runtime serves.
  ui_engine::BinaryMessenger& messenger;
  TimelineCreationNames names;
  // None: a registry of the workspace's own, disposed when it closes.
  std::shared_ptr<BackgroundTaskRegistry> registry = nullptr;
  // None: the configuration found below the default resources root when a session first needs one.
  std::optional<integrations::runtime::ProcessingConfiguration> configuration = std::nullopt;
  // None: this platform's local reader.
  std::shared_ptr<integrations::platform::MediaSourceReader> sourceReader = nullptr;
  // Where the runtime's and the sessions' diagnostic events go (the application's diagnostics by
  // default); the sessions' events carry "projectId".
  native_bridge::DiagnosticSink diagnostics = nullptr;
};

class ProjectWorkspace {
 public:
  explicit ProjectWorkspace(ProjectWorkspaceOptions options);
  ProjectWorkspace(const ProjectWorkspace&) = delete;
  ProjectWorkspace& operator=(const ProjectWorkspace&) = delete;
  ~ProjectWorkspace();

  // ---- Projects (project_workspace.cpp) -------------------------------------------------------
  // The timelines of the project active afterwards. projectMismatch, projectAlreadyExists,
  // ProjectOpenSuperseded; store failures unchanged.
  async::Task<std::vector<TimelineSummary>> open(std::filesystem::path path, std::optional<std::string> expectedId = {},
                                                 ProjectOpenOptions options = {});
  // The active project becomes warm; then warm projects are trimmed.
  async::Task<void> deactivateProject();
  // After every job already queued; every call gives the first one's result until a close fails.
  async::SharedFuture<> close();
  // The active project first, then the warm ones, oldest first.
  [[nodiscard]] std::vector<std::string> cachedProjectIds() const;
  [[nodiscard]] bool hasBackgroundTasks() const;
  [[nodiscard]] async::Executor& executor() const noexcept { return executor_; }
  [[nodiscard]] async::Stream<ProjectAssetsChanged> assetChanges() const { return assetChanges_.stream(); }
  async::Task<void> renameProject(RecentProject project, std::string name);
  [[nodiscard]] const std::shared_ptr<BackgroundTaskRegistry>& registry() const noexcept { return registry_; }
  [[nodiscard]] std::optional<project::ProjectInfo> activeProject() const;
  // The active project's folder as the workspace opened it (links resolved).
  [[nodiscard]] std::optional<std::filesystem::path> activeProjectDirectory() const;

  // ---- Timelines (workspace_timelines.cpp) ----------------------------------------------------
  async::Task<std::shared_ptr<EditorTimelineSession>> openTimelineSession(std::string projectId,
                                                                          TimelineDocument document);
  [[nodiscard]] std::shared_ptr<EditorTimelineSession> cachedTimelineSession(const std::string& projectId,
                                                                             const std::string& timelineId) const;
  [[nodiscard]] std::optional<TimelineDocument> cachedTimelineDocument(const std::string& projectId,
                                                                       const std::string& timelineId) const;
  async::Task<TimelineDocument> loadTimeline(std::string projectId, std::string timelineId);
  async::Task<WorkspaceTimelineLease> leaseTimeline(std::string projectId, std::string timelineId);
  async::Task<PreparedTimeline> createPreparedTimeline(std::string name, TimelineCreationNames names);
  async::Task<std::vector<TimelineSummary>> deleteTimeline(RecentProject project, std::string timelineId);
  async::Task<void> renameTimeline(RecentProject project, std::string timelineId, std::string name);
  async::Task<std::vector<TimelineSummary>> setTimelinePinned(RecentProject project, std::string timelineId,
                                                              bool pinned);

  // ---- Media (workspace_media.cpp, workspace_import.cpp) ----------------------------------------
  // Visible assets in the store's order (by id).
  async::Task<std::vector<AssetDocument>> listAssets(std::string projectId);
  // Resolves the asset in a job, then runs the action outside the queue.
  template <class R>
  async::Task<R> withAssetMedia(std::string projectId, AssetDocument asset,
                                std::function<async::Task<R>(native_bridge::MediaReference)> action);
  async::Task<editor::PreparedEditorMedia> prepareMedia(std::string projectId, std::string mediaId);
  async::Task<MediaImportResult> importExternalMedia(std::string projectId, std::vector<ExternalMediaFile> files,
                                                     std::function<bool()> isCancelled = {});
  async::Task<editor::PreparedEditorMedia> importGeneratedMedia(std::string projectId, std::filesystem::path path,
                                                                std::string name);
  // Renames the asset (or hides it without a name); the visible assets, or whether anything changed.
  async::Task<std::vector<AssetDocument>> editAsset(std::string projectId, std::string mediaId, std::string name);
  async::Task<bool> editCatalog(std::string projectId, std::string mediaId,
                                std::optional<std::string> name = std::nullopt);

  struct SessionEntry;
  struct CatalogEdit;

 private:
  friend class WorkspaceTimelineLease;
  class EditorMediaPort;
  struct ImportRun;

  // The job queue: after the job before, whatever its outcome; projectSessionClosed once closing.
  template <class R>
  async::Task<R> run(std::function<async::Task<R>()> job);
  static async::Task<void> afterPrevious(async::SharedFuture<> previous, async::Completer<> done,
                                         std::function<async::Task<void>()> job);

  // Whether the asset's metadata names it an image; out of line, as comparing JSON is heavy for
  // every reader of this header.
  [[nodiscard]] static bool isImage(const AssetDocument& asset);

  // Projects.
  [[nodiscard]] std::shared_ptr<project::ProjectFile> fileFor(const std::string& projectId) const;
  async::Task<std::vector<TimelineSummary>> openJob(std::filesystem::path path, std::optional<std::string> expectedId,
                                                    ProjectOpenOptions options);
  async::Task<std::shared_ptr<project::ProjectFile>> obtainFile(const std::filesystem::path& resolved,
                                                                const ProjectOpenOptions& options, bool& reused);
  async::Task<std::vector<TimelineSummary>> ensureTimeline(project::ProjectFile& file,
                                                           const TimelineCreationNames& names);
  async::Task<void> retireProject();
  async::Task<void> trimWarmProjects();
  async::Task<void> closeBody();
  template <class R>
  async::Task<R> withProject(RecentProject project, std::function<async::Task<R>(project::ProjectFile&)> action);
  [[nodiscard]] TimelineDocument newTimelineDocument(const std::string& name, const TimelineCreationNames& names) const;
  async::Task<std::filesystem::path> resolvedPath(std::filesystem::path path);

  // Timelines.
  async::Task<std::shared_ptr<EditorTimelineSession>> openSessionNow(const std::string& projectId,
                                                                     TimelineDocument document);
  async::Task<std::shared_ptr<SessionEntry>> buildSession(const std::string& projectId, TimelineDocument document);
  async::Task<std::vector<TimelineSummary>> deleteTimelineIn(project::ProjectFile& file, std::string timelineId);
  async::Task<void> releaseLease(EditorTimelineSession* session);
  async::Task<void> closeSession(SessionEntry& entry);
  [[nodiscard]] const integrations::runtime::ProcessingConfiguration* processingConfiguration();
  [[nodiscard]] SessionEntry* activeEntry(const std::string& timelineId) const;

  // Media.
  async::Task<std::vector<AssetDocument>> visibleAssets(project::ProjectFile& file);
  async::Task<editor::PreparedEditorMedia> prepareNow(std::string projectId, std::string mediaId);
  async::Task<MediaImportResult> importJob(std::string projectId, std::vector<ExternalMediaFile> files,
                                           std::function<bool()> isCancelled);
  async::Task<void> gatherSources(ImportRun& run, const std::vector<ExternalMediaFile>& files);
  async::Task<void> importContent(ImportRun& run, const integrations::platform::ContentMediaFile& content);
  async::Task<void> importLocal(ImportRun& run, const integrations::platform::LocalMediaFile& local);
  async::Task<void> saveCatalogued(ImportRun& run);
  async::Task<AssetDocument> importProviderMedia(project::ProjectFile& file,
                                                 const integrations::platform::ContentMediaFile& content,
                                                 const std::function<void()>& checkCancelled);
  async::Task<void> copyContent(const integrations::platform::ContentMediaFile& content,
                                const std::filesystem::path& target, const std::function<void()>& checkCancelled);
  async::Task<std::pair<std::vector<AssetDocument>, bool>> editCatalogNow(std::string projectId, std::string mediaId,
                                                                          std::optional<std::string> name);
  void announce(const std::string& projectId, const std::vector<AssetDocument>& assets);

  async::Executor& executor_;
  ui_engine::BinaryMessenger& messenger_;
  async::StreamController<ProjectAssetsChanged> assetChanges_{async::StreamMode::broadcast};
  TimelineCreationNames names_;
  native_bridge::DiagnosticSink diagnostics_;
  native_bridge::VelmorRuntime runtime_;
  std::shared_ptr<integrations::platform::MediaSourceReader> sourceReader_;
  std::optional<integrations::runtime::ProcessingConfiguration> configuration_;
  bool configurationResolved_ = false;
  std::shared_ptr<BackgroundTaskRegistry> registry_;
  bool registryOwned_ = false;
  std::shared_ptr<project::ProjectFile> active_;
  std::map<std::string, TimelineDocument> documents_;
  std::map<std::string, std::string> documentVersions_;
  // In insertion order.
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> sessions_;
  std::vector<std::shared_ptr<project::ProjectFile>> warmFiles_;
  std::vector<std::shared_ptr<project::ProjectFile>> warmOrder_;
  std::vector<std::shared_ptr<SessionEntry>> warmSessions_;
  std::map<const EditorTimelineSession*, int> leases_;
  async::SharedFuture<> tail_;
  bool closed_ = false;
  async::SharedFuture<> pendingClose_;
  std::unique_ptr<async::Worker> files_;
  // False once the workspace is gone; its media ports and leases check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- Templates ------------------------------------------------------------------------------------

template <class R>
async::Task<R> ProjectWorkspace::run(std::function<async::Task<R>()> job) {
  if (closed_) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::projectSessionClosed));
  async::Completer<> done;
  async::SharedFuture<> previous = std::exchange(tail_, done.future());
  auto result = std::make_shared<std::optional<R>>();
  auto running =
      afterPrevious(std::move(previous), std::move(done), [job = std::move(job), result]() -> async::Task<void> {
        auto task = job();
        result->emplace(co_await std::move(task));
      });
  co_await std::move(running);
  co_return std::move(**result);
}

template <>
inline async::Task<void> ProjectWorkspace::run<void>(std::function<async::Task<void>()> job) {
  if (closed_) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::projectSessionClosed));
  async::Completer<> done;
  async::SharedFuture<> previous = std::exchange(tail_, done.future());
  auto running = afterPrevious(std::move(previous), std::move(done), std::move(job));
  co_await std::move(running);
}

template <class R>
async::Task<R> ProjectWorkspace::withAssetMedia(std::string projectId, AssetDocument asset,
                                                std::function<async::Task<R>(native_bridge::MediaReference)> action) {
  auto resolving =
      run<native_bridge::MediaReference>([this, projectId = std::move(projectId),
                                          asset = std::move(asset)]() -> async::Task<native_bridge::MediaReference> {
        const std::shared_ptr<project::ProjectFile> file = fileFor(projectId);
        if (!file) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::projectSwitched));
        auto resolving = file->resolveAsset(asset);
        const std::string uri = co_await std::move(resolving);
        co_return native_bridge::MediaReference(asset.id(), uri, std::nullopt, isImage(asset));
      });
  native_bridge::MediaReference reference = co_await std::move(resolving);
  auto acting = action(std::move(reference));
  co_return co_await std::move(acting);
}

}  // namespace velmor::workspace
