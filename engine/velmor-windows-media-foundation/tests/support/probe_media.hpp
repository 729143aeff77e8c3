#pragma once
// Small media files for the native probe, the track table and the still-frame reader, made by the
// ffmpeg command on first use and kept for the run beside the FFmpeg library's fixtures.

#include <filesystem>
#include <string>
#include <vector>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"

namespace velmor::windows_media_foundation::testing {

using ffmpeg::testing::run_checked;

enum class ProbeMedia {
  h264_aac_mp4,     // 1920×1080 H.264, 30 fps, 0.5 s; AAC 48 kHz stereo, language "fra"
  audio_first_mp4,  // the same streams mapped audio first
  vp9_mkv,          // 320×240 VP9, 25 fps, 0.4 s, named ".MKV"
  no_extension,     // vp9_mkv without an extension
  mp3,              // MP3 44.1 kHz mono, 0.5 s
  wav,              // PCM 16-bit 48 kHz stereo, 0.5 s
  flac,             // FLAC 48 kHz stereo, 0.5 s
  ac3_mp4,          // AC-3 48 kHz stereo in MP4
  mpeg_ts,          // H.264 + MP2 in MPEG-TS
  mov_text_mp4,     // 160×120 H.264 and a mov_text subtitle
  frames_mp4,       // 320×240 H.264, 25 fps, 1 s, GOP 10, no B-frames: a frame every 400,000 ticks
};

const std::filesystem::path& probe_media(ProbeMedia which);

using ffmpeg::testing::ffprobe_lines;

}  // namespace velmor::windows_media_foundation::testing
