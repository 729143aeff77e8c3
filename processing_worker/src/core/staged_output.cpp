/*
 * Makes a result appear at its destination complete or not at all. The constructor checks the path
 * and creates a hidden working folder next to it; the caller fills that folder, then publish
 * renames the whole folder into place, or publishFile just one file from it. If neither succeeds,
 * the destructor deletes the working folder with its contents.
 */
#include <velmor_processing_worker/staged_output.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

#include <velmor_processing_worker/task_failure.hpp>

namespace velmor::processing_worker {

namespace fs = std::filesystem;

StagedOutput::StagedOutput(fs::path destination) : destination_(std::move(destination)) {
  // A trailing slash leaves an empty file name: "/out/stems/" is cut to "/out/stems".
  while (destination_.has_filename() == false && destination_.has_parent_path() &&
         destination_ != destination_.root_path()) {
    destination_ = destination_.parent_path();
  }
  std::error_code error;
  if (destination_.filename().empty()) invalidRequest("Invalid destination");
  // symlink_status does not follow links, so a dangling link also counts as existing.
  if (fs::symlink_status(destination_, error).type() != fs::file_type::not_found) {
    invalidRequest("Destination already exists");
  }
  const fs::path parent = destination_.parent_path();
  if (!fs::is_directory(parent, error)) invalidRequest("Destination parent directory does not exist");
  // Sharing the parent keeps both names on one file system, which rename needs. mkdtemp overwrites
  // the six X in place, so pattern then holds the real name.
  std::string pattern = (parent / ("." + destination_.filename().string() + ".partial-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw TaskFailure("internalFailure", std::string("Cannot create the output folder: ") + std::strerror(errno));
  }
  folder_ = pattern;
  // mkdtemp makes it private; the published folder is an ordinary one.
  fs::permissions(folder_,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  error);
}

StagedOutput::~StagedOutput() {
  if (published_) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void StagedOutput::publish() {
  // The constructor's check may be outdated by now; RENAME_NOREPLACE tests and moves in one step.
  if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw TaskFailure("invalidRequest", "Destination already exists");
    throw TaskFailure("internalFailure", std::string("Cannot publish the output: ") + std::strerror(errno));
  }
  published_ = true;
}

}  // namespace velmor::processing_worker

namespace velmor::processing_worker {

// The file itself takes the destination path. published_ stays false, so the destructor still
// removes the working folder.
void StagedOutput::publishFile(const std::string& name) {
  const fs::path file = folder_ / name;
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw TaskFailure("invalidRequest", "Destination already exists");
    throw TaskFailure("internalFailure", std::string("Cannot publish the output: ") + std::strerror(errno));
  }
  // The folder is now empty and still ours to remove.
}

}  // namespace velmor::processing_worker
