#pragma once
// What the workspace's sources share: a session with everything it works through, the media port,
// the workspace's failures and the small helpers of its jobs.

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "workspace_failure.hpp"
#include <velmor/integrations/runtime/export_publication.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>

namespace velmor::workspace {

// The text of a failure.
[[nodiscard]] std::string failureText(const std::exception_ptr& error);

// The port the editor session reaches its project's media through, bound to the workspace and the
// project the session was opened for. Once the workspace is gone its calls fail as for a project
// that is not open.
class ProjectWorkspace::EditorMediaPort final : public editor::EditorMediaService {
 public:
  EditorMediaPort(ProjectWorkspace& workspace, std::string projectId)
      : workspace_(&workspace), alive_(workspace.alive_), projectId_(std::move(projectId)) {}

  async::Task<editor::PreparedEditorMedia> prepare(std::string mediaId) override;
  async::Task<editor::EditorMediaImportResult> importFile(std::string path, std::function<bool()> isCancelled) override;
  async::Task<editor::PreparedEditorMedia> importGenerated(std::string path, std::string displayName) override;
  async::Task<native_bridge::MediaWaveform> waveform(std::string mediaId, std::int64_t audioTrackIndex) override;
  async::Task<std::vector<editor::EditorMediaAsset>> query() override;
  async::Task<bool> remove(std::string mediaId) override;
  async::Task<bool> rename(std::string mediaId, std::string name) override;

 private:
  // The workspace while it lives; else the failure of a project that is not open.
  [[nodiscard]] ProjectWorkspace& workspace(
      errors::AppErrorCode gone = errors::AppErrorCode::openMatchingProject) const;

  ProjectWorkspace* workspace_;
  std::weak_ptr<bool> alive_;
  std::string projectId_;
};

// One session and what it works through; views holding the session hold all of it. Members are
// destroyed in reverse order: the session first, the project file last.
struct ProjectWorkspace::SessionEntry {
  std::string projectId;
  std::shared_ptr<project::ProjectFile> file;
  native_bridge::VelmorRuntime runtime;
  std::unique_ptr<project::TimelineSaveSession> saveSession;
  std::unique_ptr<integrations::runtime::RuntimeEditorExport> exports;
  std::unique_ptr<EditorMediaPort> media;
  std::unique_ptr<EditorTimelineSession> session;

  // The session, sharing this entry's ownership.
  [[nodiscard]] static std::shared_ptr<EditorTimelineSession> shared(const std::shared_ptr<SessionEntry>& entry) {
    return std::shared_ptr<EditorTimelineSession>(entry, entry->session.get());
  }
};

// A provider's content written into `target` chunk by chunk: each chunk read on the reader's own
// worker while the one before is written on `files`. mediaReadFailed when the content's announced
// length differs from what arrived; the cancellation check runs before each chunk is written.
async::Task<void> streamContent(integrations::platform::MediaSourceReader& reader, async::Worker& files,
                                const integrations::platform::ContentMediaFile& content,
                                const std::filesystem::path& target, const std::function<void()>& checkCancelled);

// The editor's form of an asset: id, name and metadata.
[[nodiscard]] editor::EditorMediaAsset editorAsset(const AssetDocument& asset);

// A copy of the asset with another name or visibility; "velmor.catalogHidden" is left out when a
// visibility is given and set when it is hidden.
[[nodiscard]] AssetDocument catalogAsset(const AssetDocument& asset, std::optional<bool> hidden,
                                         std::optional<std::string> name = std::nullopt);

// Projects by record: the open file of the project, else its folder opened for this job alone
// (projectMismatch when it holds another project) and closed again afterwards.
template <class R>
async::Task<R> ProjectWorkspace::withProject(RecentProject record,
                                             std::function<async::Task<R>(project::ProjectFile&)> action) {
  return run<R>([this, record = std::move(record), action = std::move(action)]() -> async::Task<R> {
    if (const std::shared_ptr<project::ProjectFile> file = fileFor(record.id)) {
      auto acting = action(*file);
      co_return co_await std::move(acting);
    }
    auto opening = project::ProjectFile::open(executor_, record.path);
    const std::shared_ptr<project::ProjectFile> file = co_await std::move(opening);
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    try {
      if (file->info().id != record.id) fail(errors::AppErrorCode::projectMismatch);
      auto acting = action(*file);
      if constexpr (std::is_void_v<R>) {
        co_await std::move(acting);
      } else {
        result.emplace(co_await std::move(acting));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await file->close();
    if (failure) std::rethrow_exception(failure);
    (void)result;
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  });
}

}  // namespace velmor::workspace
