/*
 * Translates the native assessment's summary and tracks into the contract's media description.
 * `media_info_from_summary` converts the container-level facts and passes each track through
 * `media_track_from_native`, keeping the track order. Tick counts from both become reduced
 * fractions of a second by way of `media_time_from_ticks`.
 */
#include <velmor_media/media_info.hpp>

#include <velmor_playback_contract/engine_rates.hpp>

namespace velmor::media {
namespace {

using playback_contract::kTicksPerSecond;

MediaTrackKind track_kind(TrackKind kind) noexcept {
  switch (kind) {
    case TrackKind::Video:
      return MediaTrackKind::video;
    case TrackKind::Audio:
      return MediaTrackKind::audio;
    case TrackKind::Subtitle:
      return MediaTrackKind::caption;
    case TrackKind::Binary:
      return MediaTrackKind::metadata;
    // Leaves the switch for the shared return, which also covers values outside the enumerators.
    case TrackKind::Other:
      break;
  }
  return MediaTrackKind::other;
}

// Negative times become 0, so a track that starts at -5 ticks is reported as starting at 0.
std::uint64_t ticks_of(std::int64_t signed_ticks) noexcept {
  return signed_ticks > 0 ? static_cast<std::uint64_t>(signed_ticks) : 0;
}

}  // namespace

// A count equal to `kTicksPerSecond` comes out as 1/1.
MediaRational media_time_from_ticks(std::uint64_t ticks) noexcept {
  // A non-zero timescale cannot fail.
  return *reduced_media_rational(ticks, static_cast<std::uint32_t>(kTicksPerSecond));
}

MediaTrack media_track_from_native(const NativeTrack& track) {
  MediaTrack out;
  out.id = static_cast<std::int32_t>(track.stream_index);
  out.kind = track_kind(track.kind);
  out.codec = track.codec;
  out.start = media_time_from_ticks(ticks_of(track.start));
  out.duration = media_time_from_ticks(ticks_of(track.duration));
  out.width = track.display_width;
  out.height = track.display_height;
  out.rotation = track.rotation;
  out.nominal_frame_rate = track.frame_rate;
  // Without a known rate the field keeps its default and is not filled with a made-up number.
  if (track.sample_rate) out.sample_rate = static_cast<double>(*track.sample_rate);
  out.channel_count = track.channels;
  out.language_code = track.language;
  out.color_primaries = track.primaries;
  out.transfer_function = track.transfer;
  out.ycbcr_matrix = track.matrix;
  out.is_hdr = track.hdr;
  out.has_alpha = track.has_alpha;
  return out;
}

MediaInfo media_info_from_summary(const MediaSummary& summary) {
  MediaInfo info;
  info.source = summary.source.native();
  // The summary's duration is already unsigned, so it skips the clamp that track times need.
  info.duration = media_time_from_ticks(summary.duration);
  info.container = summary.container;
  info.is_playable = summary.is_playable;
  info.is_protected = summary.is_protected;
  info.tracks.reserve(summary.tracks.size());
  for (const NativeTrack& track : summary.tracks) info.tracks.push_back(media_track_from_native(track));
  return info;
}

}  // namespace velmor::media
