#pragma once
// Decoder threads over a plain software FFmpeg reader, for tests and benchmarks that need no
// back-end assessment.

#include <filesystem>

#include <velmor_runtime/video_decoder.hpp>

namespace velmor::runtime::testing {

// Opens the file's first video stream in software; an open failure is the FFmpeg text.
[[nodiscard]] media::AssessedVideoDecoder open_software_decoder(const std::filesystem::path& file);
[[nodiscard]] VideoDecoderOpener software_opener(const std::filesystem::path& file);

}  // namespace velmor::runtime::testing
