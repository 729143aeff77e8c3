#pragma once
// Decoding audio into engine PCM: one interval of a stream (`decode_audio_interval`), or a whole
// stream only counted (`measure_untimed_audio`). Both run one pipeline: packets, decoder,
// resampler (drained before a change of input format and at the end), the 48 kHz clock with its
// re-sync tolerance of one time-base unit, and delivery to a sink.
//
// Both run synchronously on the caller's thread and take no lock; the decoder belongs to the call
// while it runs.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <velmor_windows_ffmpeg/audio_decoder.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::ffmpeg {

struct DecodedAudioInterval {
  std::int64_t start = 0;         // the requested start
  std::uint64_t frame_count = 0;  // frames counted as delivered: E − S when the call ran to its end
  std::uint32_t stream_index = 0;
  std::uint32_t sample_rate = kEngineSampleRate;
  std::uint32_t channels = kEngineChannels;
};

struct AudioIntervalOptions {
  // The prepared-WAV use: the flag is also asked before every packet read (failing with FFmpeg's
  // exit text), right after it and before every round of the final flush (failing with "audio
  // decode interrupted"), and a first pass that failed while it is set is not retried.
  const std::atomic<bool>* prepared_wav_interrupt = nullptr;
};

// Where an interval's decode stopped on reaching the interval's end, so that the interval starting
// there can read on with the same decoder and resampler: what the decode had made past the end
// (resampled frames, and a decoded frame not yet resampled) and its clock. `reached` is false
// whenever the decoder stands anywhere else (end of input, a failure, a sink's stop).
struct AudioReadOnPoint {
  bool reached = false;
  std::int64_t end = 0;               // the interval end, ticks
  std::vector<float> carried;         // stereo frames from `carried_position` on
  std::int64_t carried_position = 0;  // 48 kHz frame of carried[0]
  FramePtr pending;                   // decoded past the end, not yet resampled; may be null
  std::int64_t time = 0;              // the decode's clock for the frame after the last one handled
};

// How a call positions the decoder before decoding.
struct AudioPositioning {
  enum class Kind : std::uint8_t {
    from_start,  // a fresh decoder and an interval within 2 s of the container start
    seek,        // to `target_us`; a failed seek reopens instead
    reopen,      // the decoder repositions by reopening
  };
  Kind kind = Kind::from_start;
  std::int64_t target_us = 0;  // 2 s before the start on the input's own timeline, never before its start
};

[[nodiscard]] AudioPositioning plan_audio_positioning(const AudioDecoder& decoder, std::int64_t start) noexcept;

// Decodes [start, end) ticks of media time (the container's start is tick 0) as exactly
// ticks_to_48k_frames(end) − ticks_to_48k_frames(start) frames: holes are filled with silence,
// overlaps dropped, a short stream padded. A sink's stop ends the call with success and what was
// counted so far. A first pass that failed before the sink was offered anything is run once more
// from the beginning of the file on a reopened decoder (unless the decoder repositions by
// reopening). Texts: "invalid audio decode interval", "no decodable audio samples in the
// requested interval", "audio stream index overflow", the pipeline's texts, the opener's texts.
// With `keep`, a decode that stops at the interval's end leaves there what reading on needs.
[[nodiscard]] AudioResult<DecodedAudioInterval> decode_audio_interval(AudioDecoder& decoder, std::int64_t start,
                                                                      std::int64_t end, PcmSink& sink,
                                                                      AudioIntervalOptions options = {},
                                                                      AudioReadOnPoint* keep = nullptr);

// The interval [start, end) read on from `point` (where the last decode of this decoder stopped,
// at `start`): no reopen, no seek, no lead-in; the frames past the last end come first. The same
// frame count and texts as `decode_audio_interval`, and `point` kept the same way. "audio decoder
// cannot read on from here" when the point is not at `start` (nothing is decoded then); after any
// failure the decoder stands nowhere certain and is decoded afresh.
[[nodiscard]] AudioResult<DecodedAudioInterval> read_audio_interval_on(AudioDecoder& decoder, std::int64_t start,
                                                                       std::int64_t end, PcmSink& sink,
                                                                       AudioReadOnPoint& point);

struct AudioMeasurement {
  std::int64_t first_time = 0;  // clock time of the first frame handed over
  std::uint64_t frames = 0;     // 48 kHz frames, counted silence included
  std::uint32_t stream_index = 0;
  std::uint32_t sample_rate = kEngineSampleRate;
  std::uint16_t channels = static_cast<std::uint16_t>(kEngineChannels);
};

// Decodes the whole stream from the beginning of the file and counts its 48 kHz frames, gaps
// included, with constant memory. Output starts with the first decoded sample, never with silence.
[[nodiscard]] AudioResult<AudioMeasurement> measure_untimed_audio(const std::filesystem::path& path,
                                                                  std::int64_t stream_index);
// The same run handing every placed frame, and the silence before it, to `sink`.
[[nodiscard]] AudioResult<AudioMeasurement> measure_untimed_audio(const std::filesystem::path& path,
                                                                  std::int64_t stream_index, PcmSink& sink);

}  // namespace velmor::ffmpeg
