// One interval of a PCM source: Media Foundation first, FFmpeg when Media Foundation fails in a
// way FFmpeg may cure, and the joined failure texts of both.

#include <optional>

#include <fmt/format.h>

#include <velmor_media/track_mapping.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/pcm_source.hpp>
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::runtime {
namespace {

namespace wmf = windows_media_foundation;
using playback_contract::kEngineChannels;
using playback_contract::kEngineSampleRate;

// The FFmpeg side of `append_pcm_samples`.
class AppendingSink final : public ffmpeg::PcmSink {
 public:
  // Holds a reference only, so the wrapped sink must outlive this object.
  explicit AppendingSink(PcmSampleSink& sink) noexcept : sink_(sink) {}
  [[nodiscard]] ffmpeg::SinkAnswer offer(std::span<const float> samples) override {
    // Appending is refused only on cancellation, so `stop` here means cancelled, not that enough
    // samples have arrived.
    return append_pcm_samples(sink_, samples) ? ffmpeg::SinkAnswer::take : ffmpeg::SinkAnswer::stop;
  }

 private:
  PcmSampleSink& sink_;
};

// With `keep`, on a reader that stays open for the interval after this one.
std::expected<wmf::NativePcm, MediaError> decode_with_media_foundation(const PcmSource& source,
                                                                       std::int64_t first_frame, std::int64_t end_frame,
                                                                       PcmSampleSink& sink,
                                                                       wmf::NativePcmStream* keep) {
  const auto interval = wmf::native_pcm_window_interval(first_frame, end_frame);
  if (!interval || source.track.kind != wmf::TrackKind::Audio)
    return std::unexpected(MediaError::invalid_decoded_media("Invalid prepared audio interval"));
  const wmf::NativePcmRequest request{
      .path = source.assessment->summary.source,
      .stream_index = source.track.stream_index,
      .declared_start = static_cast<std::uint64_t>(source.track.start),  // a negative start refuses a zero stamp
      .interval = *interval,
      .output = wmf::PcmLayout{kEngineSampleRate, kEngineChannels},
  };
  // Cancellation is offered to the decoder in two places: through this test and through the
  // refusal of a chunk in `append`.
  const auto stop = [&sink] { return sink.cancel(); };
  const auto append = [&sink](const wmf::NativePcmChunk& chunk) {
    return append_pcm_samples(sink, chunk.samples) ? wmf::PcmSinkAnswer::Continue : wmf::PcmSinkAnswer::Stop;
  };
  // The request is the same either way; the difference is whether the reader survives in `keep`
  // for `read_on` or ends with the call.
  if (keep != nullptr) return keep->read(request, stop, append);
  return wmf::decode_native_pcm(request, stop, append);
}

// Keeps the reader for the window after `end_frame` with the frames the decode delivered from
// there on, or drops it.
void remember_end(PcmDecoderState& state, const DecodedPcm& decoded, std::int64_t end_frame) {
  // Cleared first, so each early return below leaves no resume position and the next window is
  // decoded afresh.
  state.carry.clear();
  state.resume_frame = -1;
  if (!state.reading.resume_point()) return;
  // The decoded samples span [first, next); two floats make one frame.
  const std::int64_t first = ffmpeg::signed_ticks_to_48k_frames(decoded.start);
  const std::int64_t next = first + static_cast<std::int64_t>(decoded.samples.size() / 2);
  // Reading on needs the delivered frames to reach up to `end_frame` without starting after it.
  // Otherwise there would be a gap at the join, so the reader is dropped.
  if (first > end_frame || next < end_frame) {
    state.reading = {};
    return;
  }
  // Frames past the end are already consumed from the reader and would be lost if not carried.
  // With first 0, 1,200 frames decoded and end_frame 1,000, the last 200 frames (400 floats) are
  // carried and resume_frame becomes 1,000.
  state.carry.assign(decoded.samples.begin() + (end_frame - first) * 2, decoded.samples.end());
  state.resume_frame = end_frame;
}

// The window [first, end) read on from the kept reader, after the frames carried from the last
// one; any failure leaves the window to a fresh decode, which gives the failure its proper form.
std::optional<DecodedPcm> read_on(const PcmSource& source, PcmDecoderState& state, std::int64_t first_frame,
                                  std::int64_t end_frame, CancelTest cancel) {
  // The frame at which the reader itself has to go on, behind the carried ones.
  const std::int64_t next = first_frame + static_cast<std::int64_t>(state.carry.size() / 2);
  const auto interval = wmf::native_pcm_window_interval(first_frame, end_frame);
  // Withdrawn before the attempt; only `remember_end` after a full success sets it again, so a
  // failed read cannot be resumed.
  state.resume_frame = -1;
  // If the carried frames alone reach the window's end there is nothing to ask the reader for, and
  // the window goes to a fresh decode.
  if (!interval || next >= end_frame) return std::nullopt;
  DecodedPcm out;
  out.samples = std::move(state.carry);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  state.carry.clear();
  out.samples.reserve(static_cast<std::size_t>(end_frame - first_frame + 1) * 2);
  // The sink appends to the same vector, so new samples land directly behind the carried ones.
  PcmSampleSink sink{out.samples, cancel};
  auto pcm = state.reading.read_on(
      interval->end, [&sink] { return sink.cancel(); },
      [&sink](const wmf::NativePcmChunk& chunk) {
        return append_pcm_samples(sink, chunk.samples) ? wmf::PcmSinkAnswer::Continue : wmf::PcmSinkAnswer::Stop;
      });
  if (!pcm || pcm->layout != wmf::PcmLayout{kEngineSampleRate, kEngineChannels} || pcm->frames == 0)
    return std::nullopt;
  // The stream must go on right after the carried frames.
  auto start = wmf::native_pcm_start_time(*pcm, source.track.start);
  // With first_frame 1,000 and 200 carried frames the reader must deliver from 1,200. Any other
  // start would leave a gap or repeat frames inside the window.
  if (!start || ffmpeg::signed_ticks_to_48k_frames(*start) != next) return std::nullopt;
  // The carried frames begin at the window's start, so that is the start of the whole block, not
  // the one the reader reported.
  out.start = ffmpeg::frames_48k_to_ticks(first_frame);
  remember_end(state, out, end_frame);
  return out;
}

// The decode's start in ticks, or FFmpeg's failure text. With `keep`, a decoder that stopped at
// the window's end is kept there for the next window.
std::expected<std::int64_t, std::string> decode_with_ffmpeg(const PcmSource& source, std::uint32_t stream,
                                                            std::int64_t first_frame, std::int64_t end_frame,
                                                            PcmSampleSink& sink, PcmDecoderState* keep) {
  const std::int64_t start = ffmpeg::frames_48k_to_ticks(first_frame);
  const std::int64_t end = ffmpeg::frames_48k_to_ticks(end_frame);
  // Negative starts and empty or reversed intervals are refused before a decoder is opened.
  if (start < 0 || end <= start) return std::unexpected("invalid audio decode interval");
  auto decoder = ffmpeg::open_audio_decoder(source.assessment->summary.source, true, stream);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  AppendingSink appending(sink);
  ffmpeg::AudioReadOnPoint point;
  auto decoded = ffmpeg::decode_audio_interval(*decoder, start, end, appending, {}, keep ? &point : nullptr);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The decoder and its point belong together and are kept only as a pair. Without a reached point
  // the decoder is closed on return.
  if (keep != nullptr && point.reached) {
    keep->ffmpeg = std::move(*decoder);
    keep->ffmpeg_point = std::move(point);
  }
  return decoded->start;
}

// The window [first, end) read on from the FFmpeg decoder the last window left at `first`; none when
// that fails, and the window is decoded afresh (which gives a failure its proper form).
std::optional<DecodedPcm> read_on_with_ffmpeg(PcmDecoderState& state, std::int64_t first_frame, std::int64_t end_frame,
                                              CancelTest cancel) {
  DecodedPcm out;
  // The clamp keeps a reversed interval from turning into a huge unsigned size.
  out.samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(end_frame - first_frame, 0)) * 2);
  PcmSampleSink sink{out.samples, cancel};
  AppendingSink appending(sink);
  auto read = ffmpeg::read_audio_interval_on(*state.ffmpeg, ffmpeg::frames_48k_to_ticks(first_frame),
                                             ffmpeg::frames_48k_to_ticks(end_frame), appending, state.ffmpeg_point);
  // The decoder is dropped once it no longer stands at a window's end, even if this read
  // succeeded; the samples are still returned and the next window opens a new decoder.
  if (!state.ffmpeg_point.reached) state.ffmpeg.reset();
  if (!read) return std::nullopt;
  out.start = read->start;
  return out;
}

}  // namespace

// Puts the Media Foundation failure in front of FFmpeg's text. The track's own recorded failure
// goes before the general probe error, and with neither the FFmpeg text is returned alone. For
// example, "a" and "b" give "MF: a; FFmpeg: b".
std::string join_decoder_errors(const media::AssessedMedia& assessment, std::int32_t track_id,
                                std::string_view ffmpeg_text) {
  std::optional<std::string_view> native;
  if (const auto found = assessment.track_assessments.find(track_id); found != assessment.track_assessments.end()) {
    if (const auto* track = std::get_if<media::TrackAssessment>(&found->second);
        track != nullptr && track->reason.kind == media::AssessmentReason::Kind::NativeFailed) {
      native = track->reason.text;
    }
  }
  if (!native && assessment.native_probe_error) native = *assessment.native_probe_error;
  if (!native) return std::string(ffmpeg_text);
  return fmt::format("MF: {}; FFmpeg: {}", *native, ffmpeg_text);
}

namespace {

// `decode_pcm_interval`, keeping the reader in `keep` when one is given.
AudioResult<DecodedPcm> decode_interval(const PcmSource& source, DecodeBackend& backend, std::int64_t first_frame,
                                        std::int64_t end_frame, CancelTest cancel, PcmDecoderState* keep) {
  DecodedPcm out;
  // Room for what the decoder delivers (pre-roll included), so a window grows without reallocating.
  const auto reserve_from = [&](std::int64_t frame) {
    const std::int64_t span = end_frame - frame;
    // Intervals longer than two windows are left to grow as samples arrive, so a long request does
    // not claim all its memory up front.
    if (span > 0 && span <= 2 * kPcmWindowFrames) out.samples.reserve(static_cast<std::size_t>(span) * 2);
  };
  // Both decoders write through this one sink into `out.samples`.
  PcmSampleSink sink{out.samples, cancel};
  std::optional<std::string> native_text;  // a Media Foundation failure of this call
  if (backend == DecodeBackend::MediaFoundation) {
    // Media Foundation may deliver frames from before the window, so room is made from the
    // pre-roll on, but not from before frame 0.
    reserve_from(std::max<std::int64_t>(first_frame - wmf::kNativePcmPreRollFrames, 0));
    auto native = decode_with_media_foundation(source, first_frame, end_frame, sink, keep ? &keep->reading : nullptr);
    if (native) {
      if (native->layout != wmf::PcmLayout{kEngineSampleRate, kEngineChannels})
        return std::unexpected(playback_contract::runtime_error("Invalid prepared PCM layout"));
      auto start = wmf::native_pcm_start_time(*native, source.track.start);
      if (!start) return std::unexpected(audio_preparation_error(std::move(start.error())));
      // A cancelled sink only stops the decode, which could then look like a short success; the
      // flag is asked again before the result is handed out.
      if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
      out.start = *start;
      return out;
    }
    // Has to come before the fallback: an error caused by cancelling must not switch the source to
    // FFmpeg.
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
    // Protected tracks and errors that are not fallback errors end here and are reported as they
    // are.
    if (source.track.is_protected || !wmf::is_native_fallback_error(native.error()))
      return std::unexpected(audio_preparation_error(std::move(native.error())));
    native_text = native.error().message();
    // `backend` is the caller's variable, so the switch lasts. Through `decode_pcm_window` it is
    // the decoder state's field, and later windows of this source go straight to FFmpeg.
    backend = DecodeBackend::FFmpeg;
    // Media Foundation may have delivered samples before failing; left in, they would sit in front
    // of FFmpeg's.
    out.samples.clear();
  }

  // The track carries Media Foundation's stream index, which has to be mapped to the stream that
  // FFmpeg opens.
  const auto stream = media::map_native_tracks(*source.assessment, source.track.stream_index);
  if (!stream) return std::unexpected(audio_preparation_error(std::move(stream.error())));
  reserve_from(first_frame);
  auto start = decode_with_ffmpeg(source, *stream, first_frame, end_frame, sink, keep);
  if (!start) {
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
    // A Media Foundation failure from this very call is the more exact text. Without one, the
    // source was already on FFmpeg and the reason is looked up in the assessment.
    if (native_text)
      return std::unexpected(failed_runtime_error(fmt::format("MF: {}; FFmpeg: {}", *native_text, start.error())));
    return std::unexpected(failed_runtime_error(
        "FFmpeg: " +
        join_decoder_errors(*source.assessment, static_cast<std::int32_t>(source.track.stream_index), start.error())));
  }
  if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
  out.start = *start;
  return out;
}

}  // namespace

// Keeps no reader, so each call decodes from scratch, but a switch to FFmpeg still reaches the
// caller through `backend`.
AudioResult<DecodedPcm> decode_pcm_interval(const PcmSource& source, DecodeBackend& backend, std::int64_t first_frame,
                                            std::int64_t end_frame, CancelTest cancel) {
  return decode_interval(source, backend, first_frame, end_frame, cancel, nullptr);
}

// Reads on from the kept reader or decoder when the window begins exactly where the last one
// ended, and otherwise, or when that fails, decodes afresh. Windows read in sequence therefore
// avoid reopening the source.
AudioResult<DecodedPcm> decode_pcm_window(const PcmSource& source, PcmDecoderState& state, std::int64_t first_frame,
                                          std::int64_t end_frame, CancelTest cancel) {
  if (state.backend == DecodeBackend::MediaFoundation && state.resume_frame == first_frame) {
    if (auto continued = read_on(source, state, first_frame, end_frame, cancel)) {
      if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
      return std::move(*continued);
    }
    // A cancelled read also comes back empty; without this test it would start a fresh decode.
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
  }
  // The kept decoder is usable only if its stopping point, in ticks, is this window's start; a
  // jump elsewhere fails the test.
  if (state.backend == DecodeBackend::FFmpeg && state.ffmpeg &&
      state.ffmpeg_point.end == ffmpeg::frames_48k_to_ticks(first_frame)) {
    if (auto continued = read_on_with_ffmpeg(state, first_frame, end_frame, cancel)) {
      if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
      return std::move(*continued);
    }
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
  }
  // Everything kept is discarded before the fresh decode, so neither a jump nor a failure can
  // leave a reader that stands at the wrong place.
  state.reading = {};
  state.resume_frame = -1;
  state.carry.clear();
  state.ffmpeg.reset();
  state.ffmpeg_point = {};
  auto decoded = decode_interval(source, state.backend, first_frame, end_frame, cancel, &state);
  if (decoded) remember_end(state, *decoded, end_frame);
  return decoded;
}

}  // namespace velmor::runtime
