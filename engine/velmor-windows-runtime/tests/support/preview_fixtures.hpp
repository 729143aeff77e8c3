#pragma once
// A private temporary folder for the preview audio files of one test, and reading them back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <velmor_runtime/preview_audio.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::runtime::testing {

class PreviewFolder {
 public:
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder_.path(); }
  // The names of the files in the folder, sorted.
  [[nodiscard]] std::vector<std::string> files() const;
  // Options writing into this folder.
  [[nodiscard]] std::shared_ptr<PreviewAudioOptions> options() const;

 private:
  test_folder::TemporaryFolder folder_{"velmor-preview-test"};
};

// The 16-bit samples after the 44-byte header.
[[nodiscard]] std::vector<std::int16_t> wav_samples(const std::filesystem::path& path);

// Until the rendering thread has neither a request nor a render (real time, polled).
void settle(const MixedAudioWindowsHandle& handle);

}  // namespace velmor::runtime::testing
