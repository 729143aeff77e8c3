#pragma once

#include <filesystem>

#include "support/media_fixtures.hpp"

namespace velmor::preview::testing {

// The road tests' clip, three seconds of picture and tone: coded once for the build's test media
// (each test runs in a process of its own) and copied to `file`.
inline void copyRoadClip(const std::filesystem::path& file) {
  std::filesystem::copy_file(
      ffmpeg::testing::cached_ffmpeg_output(
          "road_clip_320x240_3s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi",
                                       "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
                                       "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}),
      file);
}

}  // namespace velmor::preview::testing
