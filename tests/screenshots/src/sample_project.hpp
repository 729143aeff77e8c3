#pragma once

#include <filesystem>

namespace velmor::screenshots {

// A small project in `folder`: two clips of ffmpeg-made media on one timeline.
void makeSampleProject(const std::filesystem::path& folder);

}  // namespace velmor::screenshots
