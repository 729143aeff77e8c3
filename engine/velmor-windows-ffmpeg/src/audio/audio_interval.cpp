// Interval decoding and untimed measurement over the shared decode pass.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio/decode_pipeline.hpp"
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_ffmpeg/input_seek.hpp>

namespace velmor::ffmpeg {

namespace {

// Decodes a tick interval of an audio stream into a PcmSink, padded with silence, or measures a
// whole stream. decode_audio_interval positions the decoder, runs interval_pass and may repeat it
// once on a reopened decoder. read_audio_interval_on skips positioning and goes on from the
// AudioReadOnPoint an earlier pass filled, so the decoder must not be used for anything else in
// between. Measuring opens a decoder of its own. A tick is a tenth of a microsecond, so this lead
// is 2 seconds.
constexpr std::int64_t kSeekLeadTicks = 20'000'000;
constexpr const char* kNoSamples = "no decodable audio samples in the requested interval";

// Puts the decoder where decoding of [start, …) should begin.
AudioResult<void> position_decoder(AudioDecoder& decoder, std::int64_t start) {
  const AudioPositioning plan = plan_audio_positioning(decoder, start);
  switch (plan.kind) {
    case AudioPositioning::Kind::from_start:
      return {};
    case AudioPositioning::Kind::reopen:
      return open_audio_decoder_for_interval(decoder);
    case AudioPositioning::Kind::seek:
      if (seek_ffmpeg_input(*decoder.input, plan.target_us) >= 0) {
        // The codec still holds state and frames from before the seek, which would otherwise come
        // out ahead of the new position.
        avcodec_flush_buffers(decoder.decoder.get());
        return {};
      }
      // A container that cannot seek is decoded from its beginning.
      return open_audio_decoder_for_interval(decoder);
  }
  return {};
}

std::expected<DecodedAudioInterval, detail::PassError> interval_pass(AudioDecoder& decoder, TickInterval interval,
                                                                     PcmSink& sink, const AudioIntervalOptions& options,
                                                                     detail::PassState& state,
                                                                     AudioReadOnPoint* keep = nullptr,
                                                                     bool resume = false) {
  // The initial time stands until a frame brings a timestamp. Chained files count samples from the
  // beginning instead, so they start at 0.
  const detail::PassSettings settings{interval, decoder.chained_ogg ? 0 : interval.start,
                                      options.prepared_wav_interrupt, keep, resume};
  if (auto ran = detail::run_decode_pass(decoder, settings, &sink, state); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // With nothing delivered and no usable frame at or past the end, the interval fails. A mere gap
  // in the stream sets end_seen and goes on to the silence below.
  if (state.delivery.delivered == 0 && !state.end_seen) return std::unexpected(detail::PassError{kNoSamples});
  if (!state.delivery.cancelled) {
    // Each end is converted on its own, so adjoining intervals share a rounded boundary and their
    // lengths add up. From 10,000,000 to 25,000,000 ticks is 120,000 - 48,000 = 72,000 frames.
    const std::uint64_t frames = ticks_to_48k_frames(interval.end) - ticks_to_48k_frames(interval.start);
    (void)deliver_silence_until(frames, state.delivery, &sink);
  }
  if (decoder.stream_index < 0 || decoder.stream_index >= (std::int64_t{1} << 31)) {
    return std::unexpected(detail::PassError{"audio stream index overflow"});
  }
  return DecodedAudioInterval{interval.start, state.delivery.delivered,
                              static_cast<std::uint32_t>(decoder.stream_index)};
}

}  // namespace

AudioPositioning plan_audio_positioning(const AudioDecoder& decoder, std::int64_t start) noexcept {
  // A start of 50,000,000 ticks gives 30,000,000 / 10 = 3,000,000 microseconds after the
  // container's start; a start within the first 2 seconds gives 0.
  const std::int64_t lead = std::max<std::int64_t>(start - kSeekLeadTicks, 0) / 10;
  const std::int64_t target = checked::saturating_add(decoder.container_start_us, lead);
  if (decoder.reopen_to_seek) return {AudioPositioning::Kind::reopen, target};
  // With a lead of 0 a fresh decoder already stands at the right place, but a used one has to seek
  // back.
  if (target > decoder.container_start_us || decoder.used) return {AudioPositioning::Kind::seek, target};
  return {AudioPositioning::Kind::from_start, target};
}

AudioResult<DecodedAudioInterval> decode_audio_interval(AudioDecoder& decoder, std::int64_t start, std::int64_t end,
                                                        PcmSink& sink, AudioIntervalOptions options,
                                                        AudioReadOnPoint* keep) {
  // Cleared before the checks, so a call that fails early leaves no older point to read on from.
  if (keep != nullptr) *keep = AudioReadOnPoint{};
  if (start < 0 || end <= start) return std::unexpected("invalid audio decode interval");
  if (auto positioned = position_decoder(decoder, start); !positioned) return std::unexpected(positioned.error());

  const TickInterval interval{start, end};
  detail::PassState state;
  auto first = interval_pass(decoder, interval, sink, options, state, keep);
  if (first) return *first;
  const bool interrupted =
      options.prepared_wav_interrupt != nullptr && options.prepared_wav_interrupt->load(std::memory_order_relaxed);
  // A second pass is allowed only while the sink is untouched, or it would get the beginning
  // twice. A decoder marked reopen_to_seek has already been decoded from the beginning, so another
  // try would repeat the same pass.
  if (!first.error().retryable || state.delivery.touched || decoder.reopen_to_seek || interrupted) {
    return std::unexpected(std::move(first.error().text));
  }
  // Nothing reached the sink: decode once more from the beginning of the file, without a seek.
  if (auto reopened = open_audio_decoder_for_interval(decoder); !reopened) return std::unexpected(reopened.error());
  // run_decode_pass resets state and the keep point, so nothing of the first pass remains in them.
  auto retry = interval_pass(decoder, interval, sink, options, state, keep);
  if (!retry) return std::unexpected(std::move(retry.error().text));
  return *retry;
}

AudioResult<DecodedAudioInterval> read_audio_interval_on(AudioDecoder& decoder, std::int64_t start, std::int64_t end,
                                                         PcmSink& sink, AudioReadOnPoint& point) {
  // The point must end exactly where this interval starts, since nothing here moves the decoder. A
  // refusal also empties the point.
  if (!point.reached || point.end != start || decoder.chained_ogg) {
    point = AudioReadOnPoint{};
    return std::unexpected("audio decoder cannot read on from here");
  }
  if (end <= start) return std::unexpected("invalid audio decode interval");
  detail::PassState state;
  // There is no second try as in decode_audio_interval: the pass takes the carried frames out of
  // the point and moves the decoder on.
  auto read = interval_pass(decoder, TickInterval{start, end}, sink, {}, state, &point, true);
  if (!read) return std::unexpected(std::move(read.error().text));
  return *read;
}

namespace {

AudioResult<AudioMeasurement> measure_whole_stream(const std::filesystem::path& path, std::int64_t stream_index,
                                                   PcmSink* sink) {
  auto decoder = open_audio_decoder(path, true, stream_index);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  detail::PassState state;
  // Default settings name no interval, so the pass runs to the end of the stream. The sink is null
  // when just the measurement is wanted.
  if (auto ran = detail::run_decode_pass(*decoder, detail::PassSettings{}, sink, state); !ran) {
    return std::unexpected(std::move(ran.error().text));
  }
  if (!state.delivery.first_time && state.delivery.delivered == 0) return std::unexpected(kNoSamples);
  return AudioMeasurement{state.delivery.first_time.value_or(0), state.delivery.delivered,
                          static_cast<std::uint32_t>(decoder->stream_index)};
}

}  // namespace

AudioResult<AudioMeasurement> measure_untimed_audio(const std::filesystem::path& path, std::int64_t stream_index) {
  return measure_whole_stream(path, stream_index, nullptr);
}

AudioResult<AudioMeasurement> measure_untimed_audio(const std::filesystem::path& path, std::int64_t stream_index,
                                                    PcmSink& sink) {
  return measure_whole_stream(path, stream_index, &sink);
}

}  // namespace velmor::ffmpeg
