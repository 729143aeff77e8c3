#pragma once
// One decode pass over an opened audio decoder, shared by interval decoding and measurement.

#include <atomic>
#include <optional>
#include <string>

#include <velmor_windows_ffmpeg/audio_decoder.hpp>
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::ffmpeg::detail {

struct PassSettings {
  std::optional<TickInterval> interval;  // none: the whole stream, placed from its first sample
  std::int64_t initial_time = 0;         // frame time before the first timestamp
  const std::atomic<bool>* interrupt = nullptr;
  // A pass with an interval that stops at its end leaves what reading on needs here.
  AudioReadOnPoint* keep = nullptr;
  // Go on from `keep`, where the last pass stopped: the resampler and clock stay, the carried
  // frames and the pending frame come first.
  bool resume = false;
};

struct PassState {
  DeliveryState delivery;
  bool end_seen = false;  // a well-formed frame at or after the interval's end was decoded
};

struct PassError {
  std::string text;
  bool retryable = true;  // false for the interrupt checks
};

// Frees any resampler left in the decoder (unless it resumes), marks it used, and decodes from
// wherever the input stands to the interval's end or the end of input (then drains decoder and resampler). A sink's
// stop (`state.delivery.cancelled`) ends the pass at once, without the final flush.
[[nodiscard]] std::expected<void, PassError> run_decode_pass(AudioDecoder& decoder, const PassSettings& settings,
                                                             PcmSink* sink, PassState& state);

}  // namespace velmor::ffmpeg::detail
