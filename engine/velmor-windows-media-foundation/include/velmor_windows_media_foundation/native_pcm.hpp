#pragma once
// One audio track of a local file decoded to interleaved 32-bit float PCM by a synchronous source
// reader: the native road of back-end assessment's audio check, of waveforms and of PCM windows.
//
// A call starts Media Foundation on the caller's thread, opens its own reader, reads and releases
// everything before it returns; nothing is kept between calls. Times are unsigned counts of
// 100-ns ticks on the track's absolute time line.
//
// Time base: when the first sample's time is 0 the reader's times are relative to the track and
// the declared start is added to every sample time; otherwise nothing is added. With an interval,
// a first sample that begins before the interval is discarded after one seek to the interval's
// start, reading stops at the first buffer that begins at or after the interval's end, and only
// the frames inside the interval are counted and handed to the sink. Without an interval every
// frame of the stream is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <velmor_com/windows_error.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::mf {
class SourceReader;
}

namespace velmor::windows_media_foundation {

using playback_contract::kTicksPerSecond;
using playback_contract::MediaError;

// A buffer that begins more than this after the previous one ended is a gap in the samples.
inline constexpr std::uint64_t kNativeAudioGapTolerance = 50'000;
// Reads that give neither a sample nor the end of the stream, one after another, before the read
// gives up: a reader that keeps answering nothing must not hang its caller.
inline constexpr std::uint32_t kMaxEmptyNativeReads = 1'024;

// The current output type of an audio stream.
struct NativeAudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
};
[[nodiscard]] std::expected<NativeAudioFormat, com::WindowsError> read_audio_output_format(mf::SourceReader& reader,
                                                                                           std::uint32_t stream);

// [start, end) in ticks.
struct PcmInterval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct PcmLayout {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  friend constexpr bool operator==(const PcmLayout&, const PcmLayout&) = default;
};

struct NativePcmRequest {
  std::filesystem::path path;
  std::uint32_t stream_index = 0;       // the native track's stream index
  std::uint64_t declared_start = 0;     // the track's start as the native probe gives it
  std::optional<PcmInterval> interval;  // none: the whole stream
  // The layout asked of the reader; none: the stream's own rate and channel count. Before any
  // frame is counted the reader may switch only to this layout (to any, when none was asked).
  std::optional<PcmLayout> output;
};

// Frames handed to the sink: interleaved, whole frames, in the current layout.
struct NativePcmChunk {
  std::span<const float> samples;
  std::uint64_t time = 0;  // of the first frame
  PcmLayout layout;
};
enum class PcmSinkAnswer : std::uint8_t { Continue, Stop };
// Called on the caller's thread for every run of counted frames; Stop ends reading as the end of
// the stream does.
using NativePcmSink = std::function<PcmSinkAnswer(const NativePcmChunk&)>;

struct NativePcm {
  std::optional<std::uint64_t> first_frame_time;  // of the first counted frame
  std::uint64_t frames = 0;                       // counted
  std::uint32_t stream_index = 0;
  PcmLayout layout;  // the layout of the last buffer read
};

// `stop` is asked after every buffer (true: reading stops as at the end of the stream); either
// function may be empty. Failures: `Startup`; `Native` Open, DecoderConfiguration and Decode with
// the Windows error; `InvalidDecodedMedia` with the texts of the float-PCM checks.
[[nodiscard]] std::expected<NativePcm, MediaError> decode_native_pcm(const NativePcmRequest& request,
                                                                     const std::function<bool()>& stop,
                                                                     const NativePcmSink& sink);

// One stream read interval after interval on one reader: `read` decodes as `decode_native_pcm`
// does on a reader of its own and keeps it open; `read_on` then decodes [resume point, end) from
// where that read stopped, without opening or seeking again, beginning with the frames the reader
// had already delivered past the last interval's end. The reader is kept only while the last read
// stopped at its interval's end (not at the end of the stream, by the sink or by `stop`, nor on a
// failure). Not thread-safe; the owner serialises the calls. Keeps Media Foundation started while
// it holds a reader.
class NativePcmStream {
 public:
  struct State;
  NativePcmStream() noexcept;
  ~NativePcmStream();
  NativePcmStream(NativePcmStream&&) noexcept;
  NativePcmStream& operator=(NativePcmStream&&) noexcept;

  // The request must have an interval.
  [[nodiscard]] std::expected<NativePcm, MediaError> read(const NativePcmRequest& request,
                                                          const std::function<bool()>& stop, const NativePcmSink& sink);
  // Fails with "Invalid audio decode interval" without a kept reader or when `end` is not after
  // the resume point.
  [[nodiscard]] std::expected<NativePcm, MediaError> read_on(std::uint64_t end, const std::function<bool()>& stop,
                                                             const NativePcmSink& sink);
  // The end of the last interval, while the reader is kept.
  [[nodiscard]] std::optional<std::uint64_t> resume_point() const noexcept;

 private:
  std::unique_ptr<State> state_;
};

// The pre-roll of a window decode: one second of 48 kHz frames.
inline constexpr std::int64_t kNativePcmPreRollFrames = playback_contract::kEngineSampleRate;

// The PCM-window form of a request, on the 48 kHz frame clock (frame f begins at f × 10^7 / 48,000
// ticks, truncated): [first, end) frames read with kNativePcmPreRollFrames of pre-roll before
// `first`, clamped at frame 0. None when the interval is empty or begins before tick 0.
[[nodiscard]] std::optional<PcmInterval> native_pcm_window_interval(std::int64_t first_frame,
                                                                    std::int64_t end_frame) noexcept;

// The start of a window decode: the first counted frame's time (0 when none), except that a first
// frame at exactly 0 on a track whose declared start is not 0 starts at that declared start (a
// negative one: "audio start overflow").
[[nodiscard]] std::expected<std::int64_t, MediaError> native_pcm_start_time(const NativePcm& pcm,
                                                                            std::int64_t track_start);

}  // namespace velmor::windows_media_foundation
