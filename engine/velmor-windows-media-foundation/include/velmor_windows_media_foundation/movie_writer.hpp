#pragma once
// The movie writer: an MP4 file from RGBA frames and 16-bit stereo PCM through the sink writer,
// one H.264 or HEVC video stream and one AAC 48 kHz stereo stream, in that order; either may be
// absent, not both.
//
// A writer belongs to the thread that created it, from creation to `finalize_movie`; it is moved,
// never shared. Samples go in presentation order between creation and finalisation. A writer
// dropped unfinalised only releases the sink writer and leaves an incomplete file. Every failure
// is a `com::WindowsError`; parameter checks answer E_INVALIDARG without error information.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <velmor_com/windows_error.hpp>
#include <velmor_gpu/device.hpp>
#include <velmor_media_foundation/core.hpp>
#include <velmor_media_foundation/sink_writer.hpp>

namespace velmor::windows_media_foundation {

using com::WindowsError;
using com::WindowsResult;

enum class MovieCodec : std::uint8_t { h264 = 0, hevc = 1, none = 2 };  // none: a writer without video

struct MovieVideoFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_numerator = 0;  // frames per second as a ratio
  std::uint32_t frame_rate_denominator = 0;
  std::uint32_t bit_rate = 0;  // average bits per second
  MovieCodec codec = MovieCodec::h264;
};

// The export's cadence is a frame duration in seconds; the writer wants frames per second, its
// inverse: a cadence of 1001/30000 s runs at 30000/1001.
[[nodiscard]] constexpr MovieVideoFormat with_cadence(MovieVideoFormat format, std::uint32_t cadence_numerator,
                                                      std::uint32_t cadence_denominator) noexcept {
  format.frame_rate_numerator = cadence_denominator;
  format.frame_rate_denominator = cadence_numerator;
  return format;
}

struct MovieWriter {
  std::filesystem::path path;  // the file being written, for the messages of failed writes
  bool has_video = false;
  std::uint32_t video_stream_index = 0;
  bool has_audio = false;
  std::uint32_t audio_stream_index = 0;
  std::shared_ptr<mf::SinkWriter> sink_writer;
  std::uint32_t width = 0;  // 0 and 0 without video
  std::uint32_t height = 0;

  MovieWriter() = default;
  MovieWriter(MovieWriter&&) noexcept = default;
  MovieWriter& operator=(MovieWriter&&) noexcept = default;
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;
};

// A writer with video (and AAC audio when `include_audio`); the format is checked first: rates
// non-zero, width and height even and within 1..8192.
[[nodiscard]] WindowsResult<MovieWriter> create_movie_writer(const std::filesystem::path& path, MovieVideoFormat format,
                                                             bool include_audio);
// A writer with only the audio stream.
[[nodiscard]] WindowsResult<MovieWriter> create_audio_movie_writer(const std::filesystem::path& path);
// The construction behind both; codec none without audio is refused.
[[nodiscard]] WindowsResult<MovieWriter> configure_movie_writer(const std::filesystem::path& path,
                                                                MovieVideoFormat format, bool include_audio);

// `pixels`: RGBA rows top-down, width × 4 bytes a row, nothing between rows; times in 100 ns.
// The fourth byte reaching the encoder is always 255, whatever the input's alpha.
[[nodiscard]] WindowsResult<void> write_movie_video_frame(MovieWriter& writer, std::span<const std::uint8_t> pixels,
                                                          std::int64_t time, std::int64_t duration);
// The same from a composed B8G8R8A8 texture of the writer's size, read in place: the encoder sees
// exactly what `write_movie_video_frame` gives it for that texture's pixels read back as RGBA. The
// sink writer reads the pixels before it returns; they must be final (the frame's GPU work done).
[[nodiscard]] WindowsResult<void> write_movie_video_surface(MovieWriter& writer,
                                                            std::shared_ptr<gpu::Texture2D> texture, std::int64_t time,
                                                            std::int64_t duration);
// `samples`: interleaved stereo values; `start_frame`: the 48 kHz frame of the first of them.
[[nodiscard]] WindowsResult<void> write_movie_audio(MovieWriter& writer, std::span<const std::int16_t> samples,
                                                    std::uint64_t start_frame);
// Consumes the writer; the sink writer is released whatever the outcome.
[[nodiscard]] WindowsResult<void> finalize_movie(MovieWriter writer);

// The common sample path: refuses an empty or > 4 GiB block, a duration below 1 or a negative time.
[[nodiscard]] WindowsResult<void> write_movie_sample(mf::SinkWriter& sink_writer, std::uint32_t stream,
                                                     std::span<const std::uint8_t> bytes, std::int64_t time,
                                                     std::int64_t duration);

[[nodiscard]] WindowsResult<std::shared_ptr<mf::MediaType>> build_video_media_type(const MovieVideoFormat& format,
                                                                                   bool encoded);
[[nodiscard]] WindowsResult<std::shared_ptr<mf::MediaType>> build_audio_media_type(bool encoded);

// The last 48 kHz frame whose time in 100 ns still fits a signed 64-bit value.
inline constexpr std::uint64_t kLastAudioFrame = 44'272'185'776'902'923ULL;

struct AudioSampleSpan {
  std::int64_t time = 0;  // floor(start × 10,000,000 / 48,000)
  std::int64_t duration = 0;
};
// The sample time and duration of `frames` frames from `start_frame`, gapless against the next
// block; E_INVALIDARG past kLastAudioFrame.
[[nodiscard]] WindowsResult<AudioSampleSpan> audio_sample_span(std::uint64_t start_frame, std::uint64_t frames);

// RGBA to the RGB32 layout (B, G, R, 255); `rgb32` is as long as `rgba`.
void rgba_to_opaque_rgb32(std::span<const std::uint8_t> rgba, std::span<std::uint8_t> rgb32) noexcept;

// A new error with `error`'s code whose text reads "<label>: <error's text>"; its own display text
// then ends with the code once more.
[[nodiscard]] WindowsError annotate_windows_error(std::string_view label, WindowsError error);

}  // namespace velmor::windows_media_foundation
