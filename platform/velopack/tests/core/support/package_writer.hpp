#pragma once
// Test packages written with libarchive (tar, zstd): any entry, including the hostile ones a
// package must not bring.

#include <filesystem>
#include <string>
#include <vector>

#include <velmor_velopack/release_feed.hpp>

namespace velmor::velopack::testing {

struct PackageEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo } kind = Kind::file;
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

void writePackage(const std::filesystem::path& file, const std::vector<PackageEntry>& entries);

// The release of a package file: its size and digest, the address left empty.
[[nodiscard]] ReleaseEntry releaseOfFile(const std::filesystem::path& file, const std::string& id,
                                         const std::string& version);

// A fresh folder for one test, removed by the destructor.
struct TemporaryFolder {
  TemporaryFolder();
  ~TemporaryFolder();
  std::filesystem::path path;
};

[[nodiscard]] std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content, int mode = 0644);

}  // namespace velmor::velopack::testing

namespace velmor::velopack::testing {

// A program run to its end: its exit status (-1 when it could not start) and its output.
struct ProgramRun {
  int status = -1;
  std::string output;
};
[[nodiscard]] ProgramRun runProgram(const std::vector<std::string>& argv);

// A program left running; the destructor kills it and waits for it.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  [[nodiscard]] int pid() const noexcept { return pid_; }
  // Kills it now and waits.
  void stop();

 private:
  int pid_ = -1;
};

}  // namespace velmor::velopack::testing
