#pragma once
// Thumbnails: making the pictures of a "thumbnail" or "thumbnails" request (`generate_thumbnails`)
// and the request flow over the memory and disk caches (`request_thumbnails`).
//
// Generation runs on the caller's thread and keeps nothing: a still image is decoded, scaled and
// encoded once for every requested time; a video track is read by the decoder its assessment
// chose (an FFmpeg reader, a Media Foundation preview reader drawn on a canvas, or one Media
// Foundation RGB read a time), each distinct time once, in ascending order.

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_records.hpp>
#include <velmor_media/thumbnail_cache.hpp>

namespace velmor::media {

// invalidArgument "invalid thumbnail dimensions, times, or quality" for no time, a zero bound or
// a quality that is not finite within 0..1.
[[nodiscard]] MediaResult<void> validate_thumbnail_request(const ThumbnailParameters& request);

// Whether the selection names a video track, and its position among the video tracks.
[[nodiscard]] std::pair<bool, std::uint32_t> select_video_ordinal(const WireSelection& selection,
                                                                  const std::vector<NativeTrack>& tracks) noexcept;

// One picture per requested time, in request order.
[[nodiscard]] MediaResult<std::vector<ThumbnailResult>> generate_thumbnails(const AssessmentRegistryRef& registry,
                                                                            const ThumbnailParameters& request);

// Memory cache, then disk cache, then one generation for every miss; new pictures are stored in
// both unless the file changed while they were made.
[[nodiscard]] MediaResult<std::vector<ThumbnailResult>> request_thumbnails(const AssessmentRegistryRef& registry,
                                                                           const ThumbnailMemoryCache& cache,
                                                                           const ThumbnailParameters& request);

}  // namespace velmor::media
