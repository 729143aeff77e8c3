// Native assessment: the track table, the decoding rules, and a small native decode of every
// track the rules leave to Media Foundation.

#include <velmor_media/native_assessment.hpp>

#include <cmath>
#include <limits>

#include <velmor_base/checked.hpp>
#include <velmor_graphics/canvas.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>
#include <velmor_windows_media_foundation/rgb_frames.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

namespace wmf = windows_media_foundation;
using NativeOutcome = std::expected<void, MediaError>;

// Sorts a file's audio and video tracks into those Media Foundation decodes, those handed to
// FFmpeg and those that end in an error, and stores the result under the signed stream index.
// Control runs from assess_native_tracks, which builds the table, through assess_track_table to
// assess_track, where the rules settle some tracks and the rest get a trial decode. Conclude turns
// the outcome of that trial into the stored entry. The trial decodes come in as a
// NativeVerification, so the table walk can run with other ones. A track's failure stays in its
// own entry, while an interruption ends the whole run.
std::int32_t track_key(const NativeTrack& track) { return static_cast<std::int32_t>(track.stream_index); }

// Accepts a decoded frame whose time lies within the tolerance of the track's start. At 25 frames
// per second the tolerance is 200,000 ticks, so with a start of 0 a frame at 200,000 passes and
// one at 200,001 fails.
NativeOutcome check_frame_time(std::int64_t frame_time, const NativeTrack& track) {
  // Widening to 128 bits keeps the subtraction from overflowing when the two times have opposite
  // signs. Taking the smaller from the larger then gives a distance that fits 64 unsigned bits.
  const auto distance =
      static_cast<std::uint64_t>(frame_time >= track.start ? static_cast<__int128>(frame_time) - track.start
                                                           : static_cast<__int128>(track.start) - frame_time);
  if (distance > timestamp_tolerance(track.frame_rate))
    return std::unexpected(MediaError::invalid_decoded_media("native video samples have a shifted timestamp"));
  return {};
}

// Asks for a small frame at position 0 and judges it by the time it reports back. No interruption
// check goes in here; conclude makes one once this returns.
NativeOutcome verify_sdr_video(const NativeTrackTable& table, const NativeTrack& track) {
  auto frame =
      wmf::read_rgb_frame_at(table.probe.path, track.stream_index, 0, kVerificationFrameSize, kVerificationFrameSize);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return check_frame_time(frame->actual_time_100ns, track);
}

// Decodes the first frame through the preview reader, on the device of a canvas made for this
// check. The runtime is declared first so that it is destroyed last, after the canvas, the manager
// and the reader.
NativeOutcome verify_hdr_video(const NativeTrackTable& table, const NativeTrack& track,
                               const InterruptionCheck& check) {
  auto runtime = wmf::start_media_foundation();
  if (!runtime) return std::unexpected(wmf::media_error_from_startup(std::move(runtime.error())));
  auto canvas = graphics::create_default_canvas();
  if (!canvas)
    return std::unexpected(MediaError::backend_assessment(playback_contract::windows_error_text(canvas.error())));
  auto manager = wmf::create_decode_device_manager((*canvas)->device);
  if (!manager) return std::unexpected(std::move(manager.error()));
  // The track selector takes a position among the video tracks, not a stream index. With audio at
  // stream 0 and video at 1 and 3, stream 3 becomes ordinal 1.
  std::uint64_t ordinal = 0;
  bool found = false;
  for (const NativeTrack& t : table.probe.tracks) {
    if (t.kind != TrackKind::Video) continue;
    if (t.stream_index == track.stream_index) {
      found = true;
      break;
    }
    ++ordinal;
  }
  // A position beyond 16 bits is reported as a missing track, because the cast below would cut it
  // down to another track's number.
  if (!found || ordinal > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(MediaError::missing_video_track(track.stream_index));
  auto selected = wmf::select_native_video_track(table, static_cast<std::uint16_t>(ordinal));
  if (!selected) return std::unexpected(std::move(selected.error()));
  auto reader = wmf::open_preview_source(*selected, *manager);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto frame = wmf::decode_first_preview_frame(*reader, check);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return check_frame_time(frame->get().time, track);
}

// Passes when a short stretch from the track's start decodes without error; the samples are
// dropped and, unlike for video, no time is compared. The track is found again in a fresh probe,
// which supplies its start.
NativeOutcome verify_audio(const NativeTrackTable& table, const NativeTrack& track, const InterruptionCheck& check) {
  auto probe = wmf::probe_native_media(table.probe.path);
  if (!probe) return std::unexpected(std::move(probe.error()));
  const NativeTrack* native = nullptr;
  for (const NativeTrack& t : probe->tracks)
    if (t.kind == TrackKind::Audio && t.stream_index == track.stream_index) native = &t;
  if (native == nullptr) return std::unexpected(MediaError::missing_audio_track(track.stream_index));
  // Times are unsigned here: a start before the time line's origin counts from 0.
  const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(native->start, 0));
  wmf::NativePcmRequest request;
  request.path = table.probe.path;
  request.stream_index = native->stream_index;
  request.declared_start = start;
  // Saturating keeps the end from wrapping round below a start near the top of the range.
  request.interval = wmf::PcmInterval{start, checked::saturating_add(start, kAudioVerificationTicks)};
  request.output = wmf::PcmLayout{playback_contract::kEngineSampleRate, playback_contract::kEngineChannels};
  auto pcm = wmf::decode_native_pcm(request, check, {});
  if (!pcm) return std::unexpected(std::move(pcm.error()));
  return {};
}

using Entry = std::variant<TrackAssessment, MediaError>;

// The outer error stops the whole assessment. An error inside the Entry belongs to this one track
// and is kept beside the verdicts of the others.
std::expected<Entry, MediaError> conclude(const NativeTrack& track, NativeOutcome outcome,
                                          const InterruptionCheck& check) {
  // This comes before the outcome is read, since a decode cut short by an interruption could
  // otherwise be stored as the track's own failure.
  if (auto interrupted = check_interrupted(check); !interrupted) return std::unexpected(std::move(interrupted.error()));
  if (outcome) return TrackAssessment{false, {AssessmentReason::Kind::NativeVerified, {}}};
  const bool video = track.kind == TrackKind::Video;
  // HDR video without Dolby Vision keeps its native error and gets no FFmpeg fallback.
  // allows_ffmpeg_fallback applies the same limits when a decoder is opened, so the two need to
  // change together.
  const bool may_fall_back = !track.is_protected && !(video && track.hdr && !track.dolby_vision);
  if (may_fall_back && wmf::is_native_fallback_error(outcome.error()))
    return TrackAssessment{true, {AssessmentReason::Kind::NativeFailed, outcome.error().message()}};
  return Entry(std::move(outcome.error()));
}

// Protection is tested before the decoding rules, so a protected track is not routed to FFmpeg. An
// empty result means a kind that gets no verdict; a later lookup of its ID reports an unknown
// track.
std::expected<std::optional<Entry>, MediaError> assess_track(const NativeTrackTable& table, const NativeTrack& track,
                                                             const InterruptionCheck& check,
                                                             const NativeVerification& verify) {
  const TrackAssessment protected_track{false, {AssessmentReason::Kind::Protected, {}}};
  const TrackAssessment ffmpeg{true, {AssessmentReason::Kind::FfmpegRequired, {}}};
  switch (track.kind) {
    case TrackKind::Video: {
      if (track.is_protected) return Entry(protected_track);
      auto use_ffmpeg = wmf::choose_video_decode_path(track);
      // An error from the rules becomes this track's entry, so the remaining tracks are still
      // assessed.
      if (!use_ffmpeg) return Entry(std::move(use_ffmpeg.error()));
      if (*use_ffmpeg) return Entry(ffmpeg);
      return conclude(track, verify.video(table, track, check), check);
    }
    case TrackKind::Audio:
      if (track.is_protected) return Entry(protected_track);
      if (wmf::requires_ffmpeg_audio(track)) return Entry(ffmpeg);
      return conclude(track, verify.audio(table, track, check), check);
    default:
      return std::optional<Entry>();
  }
}

}  // namespace

// Half a frame in 100 ns ticks, rounded up: 30 frames per second gives 5,000,000 / 30 = 166,666.7,
// hence 166,667. A missing, zero, negative or non-finite rate gets 500,000 ticks, which is 50 ms.
std::uint64_t timestamp_tolerance(std::optional<double> frame_rate) noexcept {
  if (!frame_rate || !std::isfinite(*frame_rate) || *frame_rate <= 0) return 500'000;
  const double ticks = std::ceil(5'000'000.0 / *frame_rate);
  if (!(ticks >= 0)) return 0;
  // Casting a double beyond the target's range is undefined, so tiny rates saturate: a rate of
  // 1e-13 gives 5e19, which is above 2^64.
  if (ticks >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ticks);
}

NativeVerification media_foundation_verification() {
  return NativeVerification{
      .video =
          [](const NativeTrackTable& table, const NativeTrack& track, const InterruptionCheck& check) {
            return track.hdr ? verify_hdr_video(table, track, check) : verify_sdr_video(table, track);
          },
      .audio = verify_audio,
  };
}

std::expected<AssessedMedia, MediaError> assess_track_table(const NativeTrackTable& table,
                                                            const InterruptionCheck& check,
                                                            const NativeVerification& verify) {
  AssessedMedia assessed;
  const auto& probe = table.probe;
  assessed.summary = MediaSummary{std::filesystem::path(probe.path),
                                  probe.container,
                                  probe.tracks,
                                  probe.duration,
                                  probe.has_timed_media,
                                  probe.is_protected};
  // Kept for error texts: open_software_frame_reader quotes it when the track has no native
  // failure text of its own.
  if (table.software_reason) assessed.native_probe_error = table.software_reason->message();
  for (const NativeTrack& track : probe.tracks) {
    if (auto interrupted = check_interrupted(check); !interrupted)
      return std::unexpected(std::move(interrupted.error()));
    auto entry = assess_track(table, track, check, verify);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // If two tracks share a stream index, the later entry replaces the earlier one.
    if (*entry) assessed.track_assessments.insert_or_assign(track_key(track), std::move(**entry));
  }
  return assessed;
}

std::expected<AssessedMedia, MediaError> assess_native_tracks(const std::filesystem::path& path,
                                                              const InterruptionCheck& check) {
  if (auto interrupted = check_interrupted(check); !interrupted) return std::unexpected(std::move(interrupted.error()));
  auto table = windows_media_foundation::build_native_track_table(path);
  if (!table) return std::unexpected(std::move(table.error()));
  return assess_track_table(*table, check, media_foundation_verification());
}

}  // namespace velmor::media
