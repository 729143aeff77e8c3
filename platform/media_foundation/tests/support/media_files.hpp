#pragma once
// Small media files made by the ffmpeg command once per build, kept under the build folder; the
// scratch folder, removed at exit, holds what a test program writes.

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmor::mf::testing {

using ffmpeg::testing::run_checked;

enum class MediaFile {
  h264_aac_mp4,   // 1920×1080 H.264 at 30 fps, GOP 15, 1 s; AAC 48 kHz stereo, language "fra"
  vp9_mkv,        // 320×240 VP9, 25 fps, 0.4 s
  wav,            // PCM 16-bit 48 kHz stereo, 0.5 s
  mp3,            // MP3 44.1 kHz mono, 0.5 s
  ac3_mp4,        // AC-3 48 kHz stereo in MP4, 0.5 s
  mov_text_mp4,   // 160×120 H.264 and a mov_text subtitle
  subtitle_only,  // a mov_text subtitle and nothing else
  h264_2s,        // 640×360 H.264 + AAC, 2 s
};

const std::filesystem::path& media_file(MediaFile which);
std::filesystem::path scratch_dir();

using ffmpeg::testing::ffprobe_lines;

// The worst per-frame PSNR of `movie` against raw pictures of `pixel_format` and `size` ("WxH"),
// both taken to 4:2:0 BT.709 limited range so that only the coding loss counts; `frames` is how
// many frames the comparison saw. `loops` repeats the raw pictures that many more times.
struct PsnrResult {
  double worst = 0;
  int frames = 0;
};
PsnrResult compare_with_raw(const std::filesystem::path& movie, const std::filesystem::path& raw,
                            const std::string& pixel_format, const std::string& size, int loops = 0);

}  // namespace velmor::mf::testing
