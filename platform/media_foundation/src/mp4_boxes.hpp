#pragma once
// The sample description box of an MP4-family track, read from the file's own movie box.

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace velmor::mf::detail {

// Track ID → the whole `stsd` box of that track; empty when the file has no readable movie box.
[[nodiscard]] std::map<std::uint32_t, std::vector<std::uint8_t>> read_sample_descriptions(
    const std::filesystem::path& path);

}  // namespace velmor::mf::detail
