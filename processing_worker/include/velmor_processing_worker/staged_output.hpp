#pragma once
// Output is written into a sibling folder of the destination and renamed onto it just before
// the task reports "completed": a stopped or failed run leaves no destination, half or whole.

#include <filesystem>
#include <string>

namespace velmor::processing_worker {

class StagedOutput {
 public:
  // invalidRequest when the destination exists or its parent does not.
  explicit StagedOutput(std::filesystem::path destination);
  ~StagedOutput();  // removes the folder unless it was published
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
  // Renames the folder onto the destination; never replaces something there.
  void publish();
  // Renames one file of the folder onto the destination (a file), never replacing one there.
  void publishFile(const std::string& name);

 private:
  std::filesystem::path destination_;
  std::filesystem::path folder_;
  bool published_ = false;
};

}  // namespace velmor::processing_worker
