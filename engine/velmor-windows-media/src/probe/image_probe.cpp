/*
 * Describes a media path, trying it first as a still image and then as general media through the
 * assessment registry. Both routes use the resolved path and return the same `MediaInfo` shape.
 */
#include <velmor_media/image_probe.hpp>

#include <velmor_media/media_info.hpp>
#include <velmor_media/still_image.hpp>

namespace velmor::media {

MediaResult<MediaInfo> probe_image(const std::string& path, const AssessmentRegistryRef& registry) {
  auto resolved = resolve_media_source(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto still = decode_still_image(*resolved);
  if (!still) return std::unexpected(std::move(still.error()));
  // Three outcomes are possible: an error, returned above; a decoded image; or an empty value,
  // which sends the path on to the registry.
  if (*still) {
    // A still has no length of its own, so track and container both get a nominal 1/1 second.
    const MediaRational second = *reduced_media_rational(1, 1);
    MediaTrack track;
    track.id = 0;
    track.kind = MediaTrackKind::video;
    track.codec = "image";
    track.duration = second;
    track.width = (*still)->width;
    track.height = (*still)->height;
    track.has_alpha = has_translucent_pixel(**still);
    return MediaInfo{.source = resolved->string(),
                     .duration = second,
                     .container = "image",
                     .is_playable = true,
                     .is_protected = false,
                     .tracks = {std::move(track)}};
  }
  // The callback always answers false, so this lookup is never cancelled from here.
  auto summary = lookup_backend_assessment(registry, *resolved, [] { return false; });
  if (!summary) return std::unexpected(service_error_from_media_error(summary.error()));
  return media_info_from_summary(*summary);
}

}  // namespace velmor::media
