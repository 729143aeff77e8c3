#pragma once
// Test media, made by the ffmpeg command on first use and kept for the run under the build
// folder; several test processes may ask at once (a file lock serialises the making).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process.hpp"
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::ffmpeg::testing {

enum class Media {
  h264_20s,       // 1920×1080, 30 fps, GOP 60, H.264 + AAC, 20 s
  h264_10s,       // 1920×1080, 30 fps, GOP 60, H.264, 10 s (the benchmarks' file)
  h264_small,     // 320×240, 30 fps, GOP 30 with B-frames, 3 s
  h264_high10,    // H.264 High 10
  hevc_pq,        // HEVC 10-bit tagged SMPTE ST 2084
  hevc_sdr10,     // HEVC 10-bit, SDR
  vp9_4k,         // 3840×2160 VP9, 10 fps, 0.6 s
  prores_proxy,   // ProRes 422 Proxy
  two_video_mkv,  // video 320×240, audio, video 160×120
  vfr,            // variable frame rate
  rotated,        // rotate=90 metadata
  raw_h264,       // elementary stream, no container timestamps
  mpeg_ts,        // MPEG-TS, non-zero start
  corrupt,        // h264_small with one packet's bytes overwritten
  truncated_mp4,  // h264_small (index first), cut at 60 %
  truncated_ts,   // mpeg_ts cut at 60 %
  audio_only,
  late_video,  // audio from 0, the first video frame after 0.1 s
  long_audio,  // MP4: 320×240 H.264 for 1 s, AAC for 2 s
  dovi_8_1,    // Dolby Vision configuration records on HEVC
  dovi_8_2,
  dovi_7,
  dovi_5,
  // Audio, 3 s unless said: stereo sources differ per channel, 5.1 sources per channel too.
  pcm48_stereo,      // WAV, PCM 16-bit, 48 kHz
  pcm44_mono,        // WAV, PCM 16-bit, 44.1 kHz
  flac48_stereo,     // FLAC, 48 kHz
  aac44_stereo,      // AAC in MP4, 44.1 kHz
  ac3_51_mp4,        // AC-3 5.1 in MP4, 48 kHz, language "deu"
  vorbis44_mono,     // Vorbis in Ogg, 44.1 kHz
  opus_stereo,       // Opus in Ogg, 48 kHz
  ac3_raw,           // raw AC-3, 5.1
  aac_adts,          // raw ADTS AAC, 44.1 kHz stereo
  pcm_hole_mkv,      // PCM 48 kHz mono in Matroska, 9 s: sound, a 1 s hole from 5 s, sound from 6 s
  chained_ogg,       // Vorbis 3 s 44.1 kHz mono, then a second logical stream of 2 s 48 kHz stereo
  chained_ogg_part,  // the first part of chained_ogg alone
  audio_ts,          // MP2 in MPEG-TS (non-zero container start), 2 s
  subtitles_only,    // one SubRip stream in Matroska
  raw_h264_4s,       // raw H.264 elementary stream, 25 fps, 4 s
  aac_10min,         // AAC in MP4, 48 kHz stereo, 10 min (the audio benchmark's file)
};

const std::filesystem::path& media(Media which);

// Another library's fixture, kept beside these under `name` and made by `make` (given the path to
// write) on first use, under the same lock. `recipe` (the making's arguments as text) keys the file
// with its name: a kept file made by another recipe, an empty one or one FFmpeg cannot probe is
// made again.
const std::filesystem::path& cached_media_file(const std::string& name, const std::string& recipe,
                                               const std::function<void(const std::filesystem::path&)>& make);
const std::filesystem::path& cached_media_file(const std::string& name,
                                               const std::function<void(const std::filesystem::path&)>& make);
// The file `ffmpeg -v error -y <arguments> <file>` writes, kept as cached_media_file keeps it, the
// arguments its recipe.
const std::filesystem::path& cached_ffmpeg_output(const std::string& name, const std::vector<std::string>& arguments);

// What the command `argv` writes to its standard output, where it reads `source`, a file kept by
// cached_media_file: kept beside that file under a sum of the command and the file's recipe and
// time, so that every test process and tree runs it once. Over any other file it just runs.
CommandResult cached_command_output(const std::filesystem::path& source, const std::vector<std::string>& argv);

// The start of every video frame in ticks, from ffprobe, in presentation order.
std::vector<std::uint64_t> probe_frame_starts(const std::filesystem::path& file);

// The MD5 of every video frame converted to RGBA with bilinear scaling, from `ffmpeg -f framemd5`.
std::vector<std::string> framemd5_rgba(const std::filesystem::path& file);

// Hex MD5 of a byte buffer (FFmpeg's MD5).
std::string md5_hex(const std::uint8_t* data, std::size_t size);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir : public test_folder::TemporaryFolder {
 public:
  TempDir() : TemporaryFolder("velmor-ffmpeg") {}
};

}  // namespace velmor::ffmpeg::testing
