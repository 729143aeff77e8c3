#pragma once
// Describing a media file's streams through FFmpeg: kinds, codecs, languages, timing, picture and
// sound properties, colour fields and Dolby Vision status, with one overall duration.
//
// Durations and starts are unsigned ticks (100 ns); starts are relative to the container's start;
// every conversion saturates at 2^64 − 1. Files that state no duration are measured: by packet
// timestamps, by summed packet durations (raw elementary audio), or by decoding a single audio
// stream completely (also every chained Ogg file). Each call opens and closes its own input; the
// result holds only copies. Blocking, on the caller's thread; several probes may run in parallel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::ffmpeg {

enum class ProbedStreamKind : std::uint8_t { video, audio, subtitle, other };

struct ProbedStream {
  std::uint32_t index = 0;  // the container's stream index
  // The container's own track id (the stream id) where the container numbers its tracks: MP4
  // family and Matroska.
  std::optional<std::uint32_t> track_id;
  ProbedStreamKind kind = ProbedStreamKind::other;
  std::string codec_name;
  std::optional<std::string> language;  // the "language" metadata entry, as stored
  std::uint64_t start = 0;              // 0 when unknown or before the container's start
  std::uint64_t duration = 0;
  std::optional<double> frame_rate;  // video only
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Video only: the clockwise turn of the display matrix (0, 90, 180 or 270) that `width` and
  // `height` already include.
  std::uint32_t rotation = 0;
  std::optional<std::uint32_t> sample_rate;  // audio only
  std::optional<std::uint32_t> channels;
  std::int32_t color_primaries = 0;  // FFmpeg's enumeration values, unchanged
  std::int32_t color_transfer = 0;
  std::int32_t color_space = 0;
  bool dolby_vision_profile5 = false;
  bool has_alpha = false;
};

struct FfmpegProbe {
  std::string format_name;  // the demuxer's name(s), as FFmpeg gives them
  std::vector<ProbedStream> streams;
  std::uint64_t duration = 0;  // never 0 in a result
};

// Texts: FFmpeg's own text for an open or stream-information failure, "unsupported Dolby Vision
// profile or configuration", "stream index overflow", "missing packet stream", "read indexless
// timing: …", "missing audio stream", "untimed elementary audio packet", "elementary audio
// duration overflow", "no timed elementary audio packets", "read audio duration: …", "measure
// untimed audio: …", "no timed audio/video streams".
[[nodiscard]] std::expected<FfmpegProbe, std::string> probe_media_file(const std::filesystem::path& path);

// FFmpeg's codec name for a native format tag or FourCC, through FFmpeg's MOV and RIFF tag tables
// (the MOV table first when `mov_first`); none for a tag neither table knows.
[[nodiscard]] std::optional<std::string> audio_codec_name_for_tag(std::uint32_t tag, bool mov_first);
[[nodiscard]] std::optional<std::string> video_codec_name_for_tag(std::uint32_t tag, bool mov_first);

}  // namespace velmor::ffmpeg
