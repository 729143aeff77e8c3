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
[[nodiscard]] AudioResult<DecodedAudioInterval> decode_audio_interval(AudioDecoder& decoder, std::int64_t start,
                                                                      std::int64_t end, PcmSink& sink,
                                                                      AudioIntervalOptions options = {});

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
