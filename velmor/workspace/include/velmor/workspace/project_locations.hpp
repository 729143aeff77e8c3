#pragma once
// The two disk checks between the projects and the disk: `ProjectLocationDirectory` checks and
// prepares the folder new projects are created in, `ProjectLocator` tells whether a recent
// project's folder is still there.
//
// Every check runs on a thread of its own and is given 5 s: a dead network mount can hang a
// file-system call for minutes, so a check that has not answered by then counts as
// `unavailable` (the thread is left to finish on its own; its late answer is dropped). A relative
// location is refused before any file-system call.
//
// Where a location lies (this platform's rule): a path is external when its nearest existing
// ancestor is on another file system than the home folder, or when it lies below /media,
// /run/media or /mnt. An external location is never created. A missing project folder below
// /media/<user>/<volume>, /run/media/<user>/<volume> or /mnt/<volume> is `volumeOffline` when
// that volume folder is missing too.
//
// File-system calls go through `LocationFileSystem`, so tests can inject failures. Its calls
// throw std::filesystem::filesystem_error carrying the operating system's error code; EACCES,
// EPERM and EROFS mean the access rules refused the check (`notWritable`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <velmor/errors/app_failure.hpp>
#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

namespace detail {
class DetachedCalls;
}

enum class ProjectLocationStatus : std::uint8_t {
  ready,        // the folder exists and a file can be created in it
  missing,      // the folder does not exist yet; a file can be created in its nearest existing ancestor
  notWritable,  // the operating system's access rules refused the check
  unavailable,  // any other reason why the folder cannot be used
};

[[nodiscard]] std::string_view projectLocationStatusName(ProjectLocationStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, ProjectLocationStatus status);

enum class EntryKind : std::uint8_t { none, directory, other };

class LocationFileSystem {
 public:
  virtual ~LocationFileSystem() = default;
  // What is at `path`; links are followed when `followLinks` is true.
  [[nodiscard]] virtual EntryKind entryKind(const std::filesystem::path& path, bool followLinks) const = 0;
  // The device number of the file system holding `path` (which exists).
  [[nodiscard]] virtual std::uint64_t device(const std::filesystem::path& path) const = 0;
  // Creates the file, failing when it exists (EEXIST).
  virtual void createExclusive(const std::filesystem::path& path) const = 0;
  virtual void remove(const std::filesystem::path& path) const = 0;
  virtual void createDirectories(const std::filesystem::path& path) const = 0;
  // The user's home folder, or none when it cannot be found.
  [[nodiscard]] virtual std::optional<std::filesystem::path> homeFolder() const = 0;
};

// The real one: POSIX calls; the home folder from $HOME, else the password database.
[[nodiscard]] std::shared_ptr<const LocationFileSystem> systemLocationFileSystem();

// The pure rules of the locations.
namespace location_rules {

// /media, /run/media and /mnt, and below them.
[[nodiscard]] bool isRemovableMediaPath(const std::filesystem::path& path);
// The volume folder a path below /media/<user>/<volume>, /run/media/<user>/<volume> or
// /mnt/<volume> names (the path itself may be it), or none.
[[nodiscard]] std::optional<std::filesystem::path> volumeFolderOf(const std::filesystem::path& path);
// The Windows rule, kept for that platform: a path is external when `systemDrive` is absent, or
// when its root prefix ("D:\"), lower-cased, differs from the lower-cased drive and a backslash.
[[nodiscard]] bool isExternalWindowsPath(std::string_view path, const std::optional<std::string>& systemDrive);
// The write probe's file name: ".velmor-write-<pid>-<microseconds since the epoch>".
[[nodiscard]] std::string writeProbeName(std::int64_t processId, std::int64_t epochMicros);

}  // namespace location_rules

class ProjectLocationDirectory {
 public:
  static constexpr std::chrono::seconds kDeadline{5};

  ProjectLocationDirectory(async::Executor& executor,
                           std::shared_ptr<const LocationFileSystem> fileSystem = systemLocationFileSystem());
  ~ProjectLocationDirectory();
  ProjectLocationDirectory(const ProjectLocationDirectory&) = delete;
  ProjectLocationDirectory& operator=(const ProjectLocationDirectory&) = delete;

  // Never fails for file-system reasons.
  [[nodiscard]] async::Task<ProjectLocationStatus> inspect(std::string folder) const;
  // Makes the folder ready: throws errors::AppException with projectLocationNotWritable,
  // projectLocationUnavailable or projectLocationCreateFailed.
  [[nodiscard]] async::Task<void> prepare(std::string folder) const;

  // The checks as they run on their thread, without the deadline.
  [[nodiscard]] static ProjectLocationStatus inspectNow(const LocationFileSystem& fileSystem,
                                                        const std::filesystem::path& folder);
  // Gives the failure's code, or none when the folder is ready.
  [[nodiscard]] static std::optional<errors::AppErrorCode> prepareNow(const LocationFileSystem& fileSystem,
                                                                      const std::filesystem::path& folder);

 private:
  async::Executor& executor_;
  std::shared_ptr<const LocationFileSystem> fileSystem_;
  std::unique_ptr<detail::DetachedCalls> calls_;
};

class ProjectLocator {
 public:
  static constexpr std::chrono::seconds kDeadline{5};

  ProjectLocator(async::Executor& executor,
                 std::shared_ptr<const LocationFileSystem> fileSystem = systemLocationFileSystem());
  ~ProjectLocator();
  ProjectLocator(const ProjectLocator&) = delete;
  ProjectLocator& operator=(const ProjectLocator&) = delete;

  // An error of the file-system query propagates; a query past the deadline gives `unavailable`.
  [[nodiscard]] async::Task<ProjectLocation> locate(RecentProject project) const;
  [[nodiscard]] static ProjectLocation locateNow(const LocationFileSystem& fileSystem, RecentProject project);

 private:
  async::Executor& executor_;
  std::shared_ptr<const LocationFileSystem> fileSystem_;
  std::unique_ptr<detail::DetachedCalls> calls_;
};

// Kept alive; built on the container's executor.
extern const providers::Provider<std::shared_ptr<const ProjectLocationDirectory>> projectLocationDirectoryProvider;
extern const providers::Provider<std::shared_ptr<const ProjectLocator>> projectLocatorProvider;

}  // namespace velmor::workspace
