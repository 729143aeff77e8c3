#include "support/trace_folder.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"

namespace velmor::runtime::testing {

namespace {
// Made new, so it never holds an earlier process's trace files: process ids come round again soon,
// and a seek trace file whose name is taken is never written.
struct ProcessTraceFolder {
  ffmpeg::testing::TempDir dir;
  ProcessTraceFolder() { ::setenv("VELMOR_PREVIEW_TRACE_DIR", dir.path().c_str(), 1); }
};

class TraceFolderAtStart : public ::testing::Environment {
 public:
  void SetUp() override { (void)trace_folder(); }
};
}  // namespace

const std::filesystem::path& trace_folder() {
  static const ProcessTraceFolder folder;
  return folder.dir.path();
}

bool trace_folder_before_tests() {
  static const bool registered = (::testing::AddGlobalTestEnvironment(new TraceFolderAtStart), true);
  return registered;
}

std::set<std::filesystem::path> trace_files(std::string_view prefix) {
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(trace_folder())) {
    if (entry.path().filename().string().starts_with(prefix)) files.insert(entry.path());
  }
  return files;
}

}  // namespace velmor::runtime::testing
