#pragma once
// Which FFmpeg stream carries a native track of an assessment: the stream index of an audio track,
// the video stream ordinal of a video track. The FFmpeg probe the mapping needs runs at most once
// per assessment, under the assessment's probe lock, so concurrent first callers share one probe.
// Two probes that disagree are never matched by position: the mapping fails instead.

#include <cstdint>
#include <expected>
#include <memory>

#include <velmor_media/backend_assessment.hpp>

namespace velmor::media {

// The assessment's FFmpeg probe, made on first use; a failed probe is not kept.
[[nodiscard]] std::expected<std::shared_ptr<const ffmpeg::FfmpegProbe>, MediaError> assessment_ffmpeg_probe(
    const AssessedMedia& assessed);

[[nodiscard]] std::expected<std::uint16_t, MediaError> resolve_ffmpeg_video_ordinal(const AssessedMedia& assessed,
                                                                                    std::uint32_t track_id);

// The FFmpeg stream index of the audio track with `track_id`.
[[nodiscard]] std::expected<std::uint32_t, MediaError> map_native_tracks(const AssessedMedia& assessed,
                                                                         std::uint32_t track_id);

}  // namespace velmor::media
