/*
 * Gives the tests their packages, scratch folders, file access and child processes. Packages are
 * written with libarchive and described by hashing the finished file, so a release made here
 * agrees with its package. Children are spawned in two ways: runProgram() collects the output and
 * waits for the end, while RunningProgram leaves the child running until it is stopped or
 * destroyed.
 */
#include "package_writer.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <velmor_velopack/package_digest.hpp>

namespace velmor::velopack::testing {

namespace fs = std::filesystem;

// Names, targets and modes go into the archive as given and in the order given, which lets tests
// build entries that an extractor must refuse.
void writePackage(const fs::path& file, const std::vector<PackageEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_zstd(writer);
  if (archive_write_open_filename(writer, file.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write package");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case PackageEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs in the header, so it must be set before the header is written; the data
        // that follows is limited to it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case PackageEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case PackageEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case PackageEntry::Kind::hardlink:
        // A hard link is a regular entry that names an earlier one and brings no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case PackageEntry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(writer, entry);
    if (e.kind == PackageEntry::Kind::file) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor, so the file is complete, and fit for hashing, only after this.
  archive_write_close(writer);
  archive_write_free(writer);
}

// The file must be readable and the version valid, as both results are used without a check. The
// file name is composed from identity and version, so a package stored as built.tar.zst is still
// described as Velmor-0.1.4-full.tar.zst.
ReleaseEntry releaseOfFile(const fs::path& file, const std::string& id, const std::string& version) {
  const auto digest = digestFile(file);
  ReleaseEntry release;
  release.packageId = id;
  release.version = *SemanticVersion::parse(version);
  release.fileName = id + "-" + version + "-full.tar.zst";
  release.size = digest->size;
  release.sha256 = digest->sha256;
  return release;
}

// Process id and test name keep parallel runs apart. Within one test the path is the same each
// time and is emptied first, so a test can have only one such folder at once.
TemporaryFolder::TemporaryFolder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  path = fs::temp_directory_path() /
         ("velopack-" + std::to_string(::getpid()) + "-" + (test != nullptr ? test->name() : "bench"));
  fs::remove_all(path);
  fs::create_directories(path);
}

// The overload with an error code is used so that a failed removal can't throw from the
// destructor.
TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A file that can't be opened reads as empty text, not as an error.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& content, int mode) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The mode
  // is set afterwards because the umask applies when a file is created.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

}  // namespace velmor::velopack::testing

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velmor::velopack::testing {
namespace {

// The pointers refer to the strings themselves, so the vector passed in must outlive the result
// and stay unchanged. The null at the end is what the spawn call needs to find the end of the
// list.
std::vector<char*> argvOf(std::vector<std::string>& texts) {
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& arguments) {
  std::vector<std::string> texts = arguments;
  auto argv = argvOf(texts);
  int pipe[2];
  // Close-on-exec removes both original pipe ends from the child, which keeps only the copies made
  // as its output and error streams.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  ProgramRun run;
  char buffer[4096];
  // The end of the output is seen only because the parent has closed its own writing end. Reading
  // comes before waiting, since a child that fills the pipe would otherwise block and never exit.
  for (ssize_t n; started == 0 && (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  if (started != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The working folder is changed in the child alone. If the spawn fails, pid_ is left as it was.
RunningProgram::RunningProgram(const std::vector<std::string>& arguments, const fs::path& folder) {
  std::vector<std::string> texts = arguments;
  auto argv = argvOf(texts);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() { stop(); }

// SIGKILL can't be caught, so the wait ends soon. Resetting pid_ makes a second call harmless: the
// destructor calls this again after an explicit stop, when the number may already belong to
// another process.
void RunningProgram::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace velmor::velopack::testing
