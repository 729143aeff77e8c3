#include <velmor_media/image_probe.hpp>
#include <velmor_media/still_image.hpp>
#include <velmor_media/thumbnail_pictures.hpp>

namespace velmor::media {
namespace {

MediaTrackKind kind_of(TrackKind kind) noexcept {
  switch (kind) {
    case TrackKind::Video: return MediaTrackKind::video;
    case TrackKind::Audio: return MediaTrackKind::audio;
    default: return MediaTrackKind::other;
  }
}

std::uint64_t ticks(std::int64_t value) noexcept { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

}  // namespace

MediaTrack media_track_from_native(const NativeTrack& track) {
  return MediaTrack{.kind = kind_of(track.kind),
                    .id = static_cast<std::int32_t>(track.stream_index),
                    .color_primaries = track.primaries,
                    .transfer_function = track.transfer,
                    .width = track.display_width,
                    .height = track.display_height,
                    .start = media_time_from_ticks(ticks(track.start)),
                    .duration = media_time_from_ticks(ticks(track.duration)),
                    .has_alpha = track.has_alpha};
}

MediaResult<ProbedMedia> probe_image(const std::string& path, const AssessmentRegistryRef& registry) {
  auto resolved = resolve_media_source(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto still = decode_still_image(*resolved);
  if (!still) return std::unexpected(std::move(still.error()));
  if (*still) {
    const MediaRational second = *reduced_media_rational(1, 1);
    return ProbedMedia{.path = resolved->string(),
                       .container = "image",
                       .duration = second,
                       .is_playable = true,
                       .is_protected = false,
                       .tracks = {MediaTrack{.kind = MediaTrackKind::video,
                                             .id = 0,
                                             .color_primaries = std::nullopt,
                                             .transfer_function = std::nullopt,
                                             .width = (*still)->width,
                                             .height = (*still)->height,
                                             .start = MediaRational(),
                                             .duration = second,
                                             .has_alpha = has_translucent_pixel(**still)}}};
  }
  auto summary = lookup_backend_assessment(registry, *resolved, [] { return false; });
  if (!summary) return std::unexpected(service_error_from_media_error(summary.error()));
  ProbedMedia probed{.path = summary->source.string(),
                     .container = summary->container,
                     .duration = media_time_from_ticks(summary->duration),
                     .is_playable = summary->is_playable,
                     .is_protected = summary->is_protected,
                     .tracks = {}};
  for (const NativeTrack& track : summary->tracks) probed.tracks.push_back(media_track_from_native(track));
  return probed;
}

}  // namespace velmor::media
