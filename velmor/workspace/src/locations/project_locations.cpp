/*
 * Decides whether a folder can take projects and whether a recent project is still where it was.
 * The checks themselves are plain blocking functions; the coroutines run them through
 * DetachedCalls and wait with a deadline, so a dead mount costs a bounded wait and does not hold
 * up the executor's thread. Writability is found by creating and deleting a real file, not by
 * reading permission bits. prepareNow starts from the answer of inspectNow and creates folders
 * only after ready or missing.
 */
#include <velmor/workspace/project_locations.hpp>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <unistd.h>

#include "detached_calls.hpp"
#include <velmor_async/timeout.hpp>

namespace velmor::workspace {

namespace fs = std::filesystem;
using errors::AppErrorCode;

std::string_view projectLocationStatusName(ProjectLocationStatus status) noexcept {
  switch (status) {
    case ProjectLocationStatus::ready:
      return "ready";
    case ProjectLocationStatus::missing:
      return "missing";
    case ProjectLocationStatus::notWritable:
      return "notWritable";
    case ProjectLocationStatus::unavailable:
      return "unavailable";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, ProjectLocationStatus status) {
  return out << projectLocationStatusName(status);
}

std::string_view projectAvailabilityName(ProjectAvailability availability) noexcept {
  switch (availability) {
    case ProjectAvailability::available:
      return "available";
    case ProjectAvailability::missing:
      return "missing";
    case ProjectAvailability::volumeOffline:
      return "volumeOffline";
    case ProjectAvailability::invalid:
      return "invalid";
    case ProjectAvailability::unavailable:
      return "unavailable";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, ProjectAvailability availability) {
  return out << projectAvailabilityName(availability);
}

std::ostream& operator<<(std::ostream& out, const RecentProject& project) {
  return out << "RecentProject(" << project.id << ", " << project.name << ", " << project.path << ", "
             << project.availability << ")";
}

namespace {

// The operating system's access rules refused the call.
bool refusedByAccessRules(const std::error_code& code) noexcept {
  // An errno constant has its meaning only in these two categories; the same number elsewhere is
  // another error.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == EACCES || code.value() == EPERM || code.value() == EROFS;
}

// Creates and deletes a file nobody else can have made; a failure is the caller's.
void writeProbe(const LocationFileSystem& fileSystem, const fs::path& folder) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  const fs::path probe = folder / location_rules::writeProbeName(::getpid(), micros.count());
  fileSystem.createExclusive(probe);
  fileSystem.remove(probe);
}

// "/a/b/" and "/a/./b" as "/a/b".
fs::path normalFolder(const fs::path& folder) {
  fs::path path = folder.lexically_normal();
  // Normalising keeps a trailing slash, so "/a/b/" has no file name and its parent is "/a/b". The
  // root has no file name either and stays as it is.
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

// The nearest folder at or above `path`; none when something else is in the way or the root is
// reached without one.
std::optional<fs::path> nearestExistingFolder(const LocationFileSystem& fileSystem, fs::path current) {
  while (true) {
    const EntryKind kind = fileSystem.entryKind(current, true);
    if (kind == EntryKind::directory) return current;
    // A file, or a link that leads nowhere.
    if (kind == EntryKind::other || fileSystem.entryKind(current, false) != EntryKind::none) return std::nullopt;
    // With only /a present, /a/b/c is tried as /a/b/c, /a/b and /a. The root is its own parent,
    // which ends the loop.
    fs::path parent = current.parent_path();
    if (parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

// The folder does not exist yet, so the device of its nearest existing ancestor stands for the one
// it would be created on. Without a known home there is nothing to compare with, and the folder
// counts as external.
bool isExternal(const LocationFileSystem& fileSystem, const fs::path& folder, const fs::path& ancestor) {
  if (location_rules::isRemovableMediaPath(folder)) return true;
  const auto home = fileSystem.homeFolder();
  if (!home) return true;
  return fileSystem.device(ancestor) != fileSystem.device(*home);
}

}  // namespace

// A folder that exists is ready if the probe succeeds, even on a removable volume; the test for
// external places applies only to one that would have to be created. So an existing, writable
// "/mnt/usb/film" is ready, and the same path is unavailable once the folder is gone.
ProjectLocationStatus ProjectLocationDirectory::inspectNow(const LocationFileSystem& fileSystem,
                                                           const fs::path& folder) {
  if (!folder.is_absolute()) return ProjectLocationStatus::unavailable;
  const fs::path path = normalFolder(folder);
  try {
    if (fileSystem.entryKind(path, true) == EntryKind::directory) {
      writeProbe(fileSystem, path);
      return ProjectLocationStatus::ready;
    }
    const auto ancestor = nearestExistingFolder(fileSystem, path);
    // A location on another file system or a removable volume is never created.
    if (!ancestor || isExternal(fileSystem, path, *ancestor)) return ProjectLocationStatus::unavailable;
    writeProbe(fileSystem, *ancestor);
    return ProjectLocationStatus::missing;
  } catch (const fs::filesystem_error& error) {
    // The refusal may come from the inspection as well as from the probe; both read as
    // notWritable.
    return refusedByAccessRules(error.code()) ? ProjectLocationStatus::notWritable : ProjectLocationStatus::unavailable;
  }
}

std::optional<AppErrorCode> ProjectLocationDirectory::prepareNow(const LocationFileSystem& fileSystem,
                                                                 const fs::path& folder) {
  switch (inspectNow(fileSystem, folder)) {
    case ProjectLocationStatus::notWritable:
      return AppErrorCode::projectLocationNotWritable;
    case ProjectLocationStatus::unavailable:
      return AppErrorCode::projectLocationUnavailable;
    case ProjectLocationStatus::missing:
    case ProjectLocationStatus::ready:
      break;
  }
  try {
    const fs::path path = normalFolder(folder);
    // An existing folder is no error here, so ready and missing share this path. The second probe
    // covers the folder itself, as for a missing one only its ancestor has been tried.
    fileSystem.createDirectories(path);
    writeProbe(fileSystem, path);
  } catch (const fs::filesystem_error&) {
    return AppErrorCode::projectLocationCreateFailed;
  }
  return std::nullopt;
}

ProjectLocationDirectory::ProjectLocationDirectory(async::Executor& executor,
                                                   std::shared_ptr<const LocationFileSystem> fileSystem)
    : executor_(executor),
      fileSystem_(std::move(fileSystem)),
      calls_(std::make_unique<detail::DetachedCalls>(executor)) {}

// Defined where DetachedCalls is a complete type, which its unique_ptr needs for deletion.
ProjectLocationDirectory::~ProjectLocationDirectory() = default;

async::Task<ProjectLocationStatus> ProjectLocationDirectory::inspect(std::string folder) const {
  const fs::path path(folder);
  if (!path.is_absolute()) co_return ProjectLocationStatus::unavailable;
  // The lambda holds copies and no `this`, because its thread can outlive both the deadline and
  // this object.
  auto answer =
      calls_->run<ProjectLocationStatus>([fileSystem = fileSystem_, path] { return inspectNow(*fileSystem, path); });
  try {
    co_return co_await async::withTimeout(executor_, std::move(answer), kDeadline);
  } catch (...) {
    // The check did not answer in time (or its owner went meanwhile).
    co_return ProjectLocationStatus::unavailable;
  }
}

async::Task<void> ProjectLocationDirectory::prepare(std::string folder) const {
  const fs::path path(folder);
  // Unavailable stands unless an answer replaces it, so a relative path fails without starting a
  // thread.
  std::optional<AppErrorCode> failure = AppErrorCode::projectLocationUnavailable;
  if (path.is_absolute()) {
    auto answer = calls_->run<std::optional<AppErrorCode>>(
        [fileSystem = fileSystem_, path] { return prepareNow(*fileSystem, path); });
    try {
      // A timeout ends the wait, not the thread, so the folder may still be created after the
      // failure was reported.
      failure = co_await async::withTimeout(executor_, std::move(answer), kDeadline);
    } catch (...) {
      failure = AppErrorCode::projectLocationUnavailable;
    }
  }
  if (failure) throw errors::AppException(errors::AppFailure(*failure));
}

ProjectLocation ProjectLocator::locateNow(const LocationFileSystem& fileSystem, RecentProject project) {
  const fs::path path(project.path);
  switch (fileSystem.entryKind(path, true)) {
    case EntryKind::directory:
      return ProjectLocation::available(std::move(project));
    case EntryKind::other:
      return ProjectLocation::unavailable(std::move(project), ProjectAvailability::invalid);
    case EntryKind::none:
      break;
  }
  // For "/mnt/usb/film", an absent "/mnt/usb" means volumeOffline, while a mount point that is
  // there means the project itself is missing. A path outside the media folders has no volume and
  // is simply missing.
  const auto volume = location_rules::volumeFolderOf(path);
  if (volume && fileSystem.entryKind(*volume, true) == EntryKind::none) {
    return ProjectLocation::unavailable(std::move(project), ProjectAvailability::volumeOffline);
  }
  return ProjectLocation::unavailable(std::move(project), ProjectAvailability::missing);
}

ProjectLocator::ProjectLocator(async::Executor& executor, std::shared_ptr<const LocationFileSystem> fileSystem)
    : executor_(executor),
      fileSystem_(std::move(fileSystem)),
      calls_(std::make_unique<detail::DetachedCalls>(executor)) {}

ProjectLocator::~ProjectLocator() = default;

async::Task<ProjectLocation> ProjectLocator::locate(RecentProject project) const {
  // The project is copied into the call because the original is needed again when the deadline
  // passes.
  auto answer =
      calls_->run<ProjectLocation>([fileSystem = fileSystem_, project] { return locateNow(*fileSystem, project); });
  try {
    co_return co_await async::withTimeout(executor_, std::move(answer), kDeadline);
  } catch (const async::AsyncException& error) {
    // Only the deadline becomes an unavailable project; other async errors are thrown on, and a
    // filesystem_error from the check is not caught here at all.
    if (error.code() != async::AsyncErrorCode::timeout) throw;
  }
  co_return ProjectLocation::unavailable(std::move(project), ProjectAvailability::unavailable);
}

const providers::Provider<std::shared_ptr<const ProjectLocationDirectory>> projectLocationDirectoryProvider{
    "projectLocationDirectoryProvider",
    [](providers::Ref& ref) { return std::make_shared<const ProjectLocationDirectory>(ref.container().executor()); }};

// Takes the container's executor, on which the answers of the detached threads arrive.
const providers::Provider<std::shared_ptr<const ProjectLocator>> projectLocatorProvider{
    "projectLocatorProvider",
    [](providers::Ref& ref) { return std::make_shared<const ProjectLocator>(ref.container().executor()); }};

}  // namespace velmor::workspace
