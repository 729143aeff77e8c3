#pragma once
// Media the shots run over, made by the ffmpeg command once a tour and copied into each shot's
// folder: a shot may change or remove its copy.

#include <filesystem>

namespace velmor::screenshots {

// The clip of workspace::testing::makeClip (with its tone), in the container of `file`'s extension.
void copyClip(const std::filesystem::path& file);
// The still of workspace::testing::makeStill.
void copyStill(const std::filesystem::path& file);
// A 2 s sine of 330 Hz.
void copyTone(const std::filesystem::path& file);

}  // namespace velmor::screenshots
