#pragma once
// An open project directory: "manifest.json", the database "project.sqlite", the writer lock
// ".writer.lock", managed media under "media/", pending imports under ".imports/" and task
// artifacts under "artifacts/".
//
// A ProjectFile exists only open. It holds its directory against other processes (an exclusive
// transaction on ".writer.lock", never committed, plus flock on the same file: "Project is
// already in use") and within this process (a process-wide set of resolved directories: "Project
// is already open", also through a symbolic link). Every operation except create, open and close
// is a job on one serial queue: jobs run one at a time in submission order, a failed job does not
// stop later ones, and after close has begun every new job fails with "Project is closed".
//
// Files renamed into place are followed by an fsync of their directory before the database
// commit that refers to them, so after a power loss the database never names a missing file.
//
// Build, use and close on the executor's thread; the object must stay where it is while jobs run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/serial_queue.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_project/persistence/database.hpp>
#include <velmor_project/persistence/timeline_repository.hpp>
#include <velmor_sqlite/sqlite.hpp>

namespace velmor::project {

class TimelineSaveSession;

struct ProjectInfo {
  std::string id;
  std::string name;
};

struct ImportOptions {
  Json metadata = Json::object();
  // The same key names the same asset: a repeated import gives the stored one without copying.
  std::optional<std::string> recoveryKey{};
};

inline constexpr std::string_view kManifestFormat = "velmor.project";
inline constexpr std::string_view kDatabaseFileName = "project.sqlite";

class ProjectFile {
 public:
  // Builds the project in a ".velmor-create-*" folder beside `directory`, then renames it into
  // place and opens it. The first timeline is stored pinned.
  static async::Task<std::unique_ptr<ProjectFile>> create(async::Executor& executor, std::filesystem::path directory,
                                                          TimelineDocument firstTimeline, std::string name);
  static async::Task<std::unique_ptr<ProjectFile>> open(async::Executor& executor, std::filesystem::path directory);

  ProjectFile(const ProjectFile&) = delete;
  ProjectFile& operator=(const ProjectFile&) = delete;
  // Without close: releases the database, the lock and the open path at once.
  ~ProjectFile();

  // After every job queued before it: closes the database, releases the lock, unregisters the
  // directory. Every call gives the same completion; keep the object until it has completed.
  async::SharedFuture<> close();

  async::Task<std::vector<TimelineSummary>> listTimelines();
  async::Task<TimelineDocument> loadTimeline(std::string timelineId);
  async::Task<std::int64_t> saveTimeline(TimelineDocument document);
  async::Task<void> renameTimeline(std::string timelineId, std::string name);
  async::Task<void> deleteTimeline(std::string timelineId, std::int64_t expectedRevision);
  async::Task<void> setTimelinePinned(std::string timelineId, bool pinned);
  async::Task<void> rename(std::string name);
  async::Task<std::unique_ptr<TimelineSaveSession>> openTimelineSaveSession(std::string timelineId);

  // Ordered by id.
  async::Task<std::vector<AssetDocument>> listAssets();
  // A file URI inside the project for managed media; the location itself for external media.
  async::Task<std::string> resolveAsset(AssetDocument asset);
  async::Task<void> saveAsset(AssetDocument asset);
  // Every asset in one transaction, as saveAsset each: one invalid asset saves none.
  async::Task<void> saveAssets(std::vector<AssetDocument> assets);
  async::Task<AssetDocument> importFile(std::filesystem::path source, std::string name, ImportOptions options = {});

  // Queues a job (a callable giving a Task<R> or an R) after every job before it.
  template <class Job>
  auto run(Job job) -> decltype(std::declval<async::SerialQueue&>().run(std::move(job))) {
    using Result = decltype(queue_.run(std::move(job)));
    if (closing_.valid()) return Result(closedJob<typename Result::value_type>());
    return queue_.run(std::move(job));
  }

  // The absolute path of a project-relative one: ProjectFileException(invalidDocument) for a path
  // that is empty, absolute, not in normal form, has a "." or ".." component, a backslash or a
  // colon ("Unsafe package-relative path"), or passes through a symbolic link ("Managed paths
  // cannot contain symbolic links"). Missing parts are allowed.
  [[nodiscard]] std::filesystem::path safePath(std::string_view relative) const;
  // Rolls back every pending import (its files and row). Runs inside a job or while opening.
  async::Task<void> recoverImports();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
  [[nodiscard]] const ProjectInfo& info() const noexcept { return info_; }
  [[nodiscard]] ProjectDatabase& database() noexcept { return *database_; }
  [[nodiscard]] TimelineRepository& repository() noexcept { return repository_; }
  [[nodiscard]] async::Executor& executor() const noexcept { return *executor_; }
  [[nodiscard]] bool isClosing() const noexcept { return closing_.valid(); }

 private:
  struct WriterLock;
  ProjectFile(async::Executor& executor, std::filesystem::path directory, ProjectInfo info,
              std::unique_ptr<ProjectDatabase> database, std::unique_ptr<WriterLock> lock);

  template <class R>
  static async::Task<R> closedJob() {
    return async::failedTask<R>(
        std::make_exception_ptr(ProjectFileException(ProjectFileError::closed, "Project is closed")));
  }
  async::Task<void> closeAfterJobs(async::SharedFuture<> jobsDone);
  async::Task<AssetDocument> importJob(std::filesystem::path source, std::string name, ImportOptions options);

  async::Executor* executor_;
  std::filesystem::path directory_;
  ProjectInfo info_;
  std::unique_ptr<ProjectDatabase> database_;
  TimelineRepository repository_;
  std::unique_ptr<WriterLock> writerLock_;
  async::SerialQueue queue_;
  async::SharedFuture<> closing_;
  bool registered_ = true;
};

// The manifest text: {"format":"velmor.project","version":1,"projectId":<id>,"database":"project.sqlite"}.
[[nodiscard]] std::string manifestText(const std::string& projectId);

}  // namespace velmor::project
