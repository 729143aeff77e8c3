#include "support/trace_folder.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace velmor::runtime::testing {

const std::filesystem::path& trace_folder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("velmor-traces-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    ::setenv("VELMOR_PREVIEW_TRACE_DIR", path.c_str(), 1);
    return path;
  }();
  return folder;
}

namespace {
struct TraceFolderCleanup {
  ~TraceFolderCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(trace_folder(), ignored);
  }
};
}  // namespace

std::set<std::filesystem::path> trace_files(std::string_view prefix) {
  static TraceFolderCleanup cleanup;  // made after the folder, so it goes first
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(trace_folder())) {
    if (entry.path().filename().string().starts_with(prefix)) files.insert(entry.path());
  }
  return files;
}

}  // namespace velmor::runtime::testing
