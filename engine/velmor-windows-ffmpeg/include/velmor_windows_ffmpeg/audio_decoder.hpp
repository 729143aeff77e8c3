#pragma once
// The open state of one audio stream of one file, and the resampler to the engine's PCM format.
//
// Engine PCM: interleaved stereo (left, right) 32-bit float at 48,000 frames per second. An
// `AudioDecoder` is owned by its user and used by one thread at a time (moved, never shared); it is
// created by `open_audio_decoder`, possibly reopened in place, and closes everything it holds when
// dropped. Failures are English texts.

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>

extern "C" {
struct SwrContext;
}

namespace velmor::ffmpeg {

template <class T>
using AudioResult = std::expected<T, std::string>;

namespace detail {
struct ResamplerRelease {
  void operator()(SwrContext* p) const noexcept;
};
}  // namespace detail
using ResamplerPtr = std::unique_ptr<SwrContext, detail::ResamplerRelease>;

// The kinds of sample FFmpeg decodes to; each comes packed or planar.
enum class SampleKind : std::uint8_t { none, u8, i16, i32, i64, f32, f64 };

struct SampleFormat {
  SampleKind kind = SampleKind::none;
  bool planar = false;
  friend bool operator==(const SampleFormat&, const SampleFormat&) = default;
};

// An FFmpeg AVSampleFormat (as int) as kind and packing; formats outside the list are none.
[[nodiscard]] SampleFormat sample_format_of(int av_sample_format) noexcept;
// The AVSampleFormat of a kind and packing; AV_SAMPLE_FMT_NONE for none.
[[nodiscard]] int av_sample_format_of(SampleFormat format) noexcept;
// "F32(Planar)", "I16(Packed)", or "None".
[[nodiscard]] std::string describe_sample_format(SampleFormat format);

// An owned copy of a channel layout (a custom order holds an allocated map).
class ChannelLayout {
 public:
  ChannelLayout() noexcept = default;
  explicit ChannelLayout(const AVChannelLayout& layout);
  ChannelLayout(const ChannelLayout& other);
  ChannelLayout& operator=(const ChannelLayout& other);
  ChannelLayout(ChannelLayout&& other) noexcept;
  ChannelLayout& operator=(ChannelLayout&& other) noexcept;
  ~ChannelLayout();

  // FFmpeg's default layout for a channel count.
  [[nodiscard]] static ChannelLayout default_for(int channels);
  // The engine's stereo layout: native order, front-left | front-right.
  [[nodiscard]] static ChannelLayout stereo();

  [[nodiscard]] const AVChannelLayout& get() const noexcept { return layout_; }
  [[nodiscard]] int channels() const noexcept { return layout_.nb_channels; }
  // FFmpeg's layout comparison.
  [[nodiscard]] bool same_as(const AVChannelLayout& other) const noexcept;

 private:
  AVChannelLayout layout_{};
};

// A resampler from one input definition to engine PCM, with the 48 kHz frame at which its next
// output begins.
struct AudioResampler {
  ResamplerPtr context;
  SampleFormat input_format;
  ChannelLayout input_layout;
  int input_rate = 0;
  std::int64_t next_position = 0;
};

// Makes and initialises a resampler from the input definition to engine PCM (no other options).
// The error is FFmpeg's code, or AVERROR_INVALIDDATA when no context can be allocated.
[[nodiscard]] std::expected<AudioResampler, int> create_stereo_resampler(SampleFormat format,
                                                                         const AVChannelLayout& layout,
                                                                         int sample_rate);

struct AudioDecoder {
  std::filesystem::path path;
  std::optional<AudioResampler> resampler;  // absent after opening
  FormatContextPtr input;
  CodecContextPtr decoder;
  std::int64_t stream_index = -1;  // the stream's container index
  std::int32_t time_base_num = 1;  // both at least 1
  std::int32_t time_base_den = 1;
  std::int64_t container_start_us = 0;  // the input's start time, 0 when unknown
  bool used = false;                    // set by every decode run; a used decoder repositions first
  bool reopen_to_seek = false;          // reposition by reopening; only ever goes false → true
  bool chained_ogg = false;             // frame times come from counted samples, not timestamps
};

// Opens the first audio stream, or with `by_index` the audio stream whose container index is
// `index` (a negative index matches none). Texts: "open audio container: <FFmpeg text>", "audio
// stream not found", "invalid audio time base", FFmpeg's text alone for the decoder context, "open
// audio decoder: <FFmpeg text>".
[[nodiscard]] AudioResult<AudioDecoder> open_audio_decoder(const std::filesystem::path& path, bool by_index,
                                                           std::int64_t index);

// Opens the decoder's path and stream again and replaces it in place; the replacement has
// `reopen_to_seek` set, so a decoder that once had to be reopened is reopened from then on. On
// failure the decoder is left as it was.
[[nodiscard]] AudioResult<void> open_audio_decoder_for_interval(AudioDecoder& decoder);

// Whether an Ogg file holds a second logical stream after the first (a page with the
// beginning-of-stream flag following one without it). The walk reads every page header of the
// file, so answers are kept per path, size and modification time. Unreadable files answer false.
[[nodiscard]] bool ogg_file_is_chained(const std::filesystem::path& path);

// Whether a decoded frame at `time` has reached the end of the interval [start, end) and is well
// formed (samples, a sample rate, channels, a known sample format). False without an interval.
[[nodiscard]] bool audio_frame_is_usable(const AVFrame& frame, std::int64_t time,
                                         std::optional<TickInterval> interval) noexcept;

}  // namespace velmor::ffmpeg
