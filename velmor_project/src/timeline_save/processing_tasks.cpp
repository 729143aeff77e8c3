/*
 * Stores task records as JSON files in a folder per timeline, and hands out output folders beside
 * them. The work runs through file_->run. Writing replaces a record by renaming a finished
 * temporary file over it, so the reader finds whole records; reading skips damaged ones with a
 * warning and sorts the rest by the time stamped at writing. A recovery key leads back to the same
 * output folder until output appears there.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

#include "project_file/durable_files.hpp"
#include <velmor_project/digest.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>

namespace velmor::project {

namespace fs = std::filesystem;

namespace {

// The id is encoded because it becomes one path component; base64url text holds no slash.
std::string artifactDirectory(const std::string& timelineId) { return "artifacts/" + base64Url(timelineId); }

std::int64_t microsecondsNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The record with "updatedAt" set: in its place when the caller's object has it, else last.
Json stamped(const Json& record, std::int64_t now) {
  Json copy = record;
  copy["updatedAt"] = now;
  return copy;
}

void reportToStandardError(const std::string& warning) { std::fputs(("velmor: " + warning + "\n").c_str(), stderr); }

}  // namespace

fs::path TimelineSaveSession::recordDirectory() const {
  return file_->safePath(artifactDirectory(timelineId_) + "/records");
}

// The file name is the hash of the task id, so a second write for the same task replaces the first
// record. The object check comes first because stamping sets a key.
async::Task<void> TimelineSaveSession::writeProcessingTask(std::string taskId, Json record) {
  if (!record.is_object()) throw DocumentException(DocumentErrorKind::type, "A task record must be a JSON object");
  return file_->run([this, taskId = std::move(taskId), record = std::move(record)] {
    const fs::path file = file_->safePath(artifactDirectory(timelineId_) + "/records/" + sha256Hex(taskId) + ".json");
    fs::create_directories(file.parent_path());
    // The name ends in .json.tmp, whose extension is .tmp, so a leftover from an interrupted write
    // is not read as a record.
    const fs::path temporary = fs::path(file.native() + ".tmp");
    detail::writeDurableFile(temporary, writeJson(stamped(record, microsecondsNow())));
    fs::rename(temporary, file);
    // The rename changes the directory, not the file, so the directory needs its own sync.
    detail::syncDirectory(file.parent_path());
  });
}

async::Task<std::vector<Json>> TimelineSaveSession::readProcessingTasks() {
  return file_->run([this] {
    std::vector<std::pair<std::int64_t, Json>> records;
    const fs::path directory = recordDirectory();
    std::error_code missing;
    // A timeline without task records has no directory yet; that gives an empty list, where the
    // iterator below would throw.
    if (fs::symlink_status(directory, missing).type() != fs::file_type::directory) return std::vector<Json>{};
    const auto& warn = warn_ ? warn_ : std::function<void(const std::string&)>(reportToStandardError);
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      const fs::path path = entry.path();
      if (!entry.is_regular_file() || entry.is_symlink() || path.extension() != ".json") continue;
      Json record;
      try {
        record = readJson(detail::readTextFile(path));
      } catch (const DocumentException& failure) {
        warn("Skipped a damaged task record " + path.filename().native() + ": " + failure.message());
        continue;
      }
      const auto updated = record.is_object() ? record.find("updatedAt") : record.end();
      if (!record.is_object() || (updated != record.end() && !updated->is_number_integer())) {
        warn("Skipped a damaged task record " + path.filename().native() + ": not a task record object");
        continue;
      }
      // A record without updatedAt counts as time 0 and so sorts before one stamped now.
      records.emplace_back(updated == record.end() ? 0 : updated->get<std::int64_t>(), std::move(record));
    }
    std::ranges::stable_sort(records, {}, &std::pair<std::int64_t, Json>::first);
    std::vector<Json> ordered;
    for (auto& [time, record] : records) ordered.push_back(std::move(record));
    return ordered;
  });
}

async::Task<std::string> TimelineSaveSession::createRecoverableArtifactDestination(std::string recoveryKey) {
  if (recoveryKey.empty()) throw std::invalid_argument("recoveryKey: must not be empty");
  return file_->run([this, recoveryKey = std::move(recoveryKey)] {
    const fs::path artifacts = file_->safePath(artifactDirectory(timelineId_));
    fs::create_directories(artifacts);
    const fs::path stable = artifacts / ("task-" + sha256Hex(recoveryKey).substr(0, 32));
    fs::path chosen;
    struct stat status{};
    // Only a missing folder is created here. An existing one is reused while it has no "output"
    // entry; anything else at that path, a symlink included, leads to a fresh folder.
    if (::lstat(stable.c_str(), &status) != 0 && errno == ENOENT) {
      fs::create_directory(stable);
      detail::syncDirectory(artifacts);
      chosen = stable;
    } else if (S_ISDIR(status.st_mode) && fs::symlink_status(stable / "output").type() == fs::file_type::not_found) {
      chosen = stable;
    } else {
      // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
      std::string pattern = (artifacts / "task-XXXXXX").native();
      if (::mkdtemp(pattern.data()) == nullptr) detail::throwFileError("Cannot create task folder", artifacts);
      detail::syncDirectory(artifacts);
      chosen = fs::path(pattern);
    }
    return detail::fileUri(chosen / "output") + "/";
  });
}

}  // namespace velmor::project
