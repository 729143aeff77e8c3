#pragma once
// The block writer shared by the preview's single files and its windows.

#include <cstdint>
#include <filesystem>

#include <velmor_runtime/preview_audio.hpp>

namespace velmor::runtime::detail {

// Writes the final header for frames [start, end) and then the mix of those frames, block by
// block, into the existing file at `path` (truncating it); `cancel` is asked before each block.
[[nodiscard]] AudioResult<void> write_mixed_frames(PreparedAudio& prepared, const std::filesystem::path& path,
                                                   std::uint64_t start, std::uint64_t end, CancelTest cancel,
                                                   const PreviewAudioOptions& options);

}  // namespace velmor::runtime::detail
