#pragma once
// A probe's answer from a back-end assessment: every native track as a `MediaTrack`, times as
// exact fractions of a second.

#include <cstdint>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_records.hpp>

namespace velmor::media {

// Ticks of 100 ns as seconds in lowest terms: 333,667 ticks are 333667/10000000, 0 is 0/1.
[[nodiscard]] MediaRational media_time_from_ticks(std::uint64_t ticks) noexcept;

// The display size as width and height; the coded size, FFmpeg and Dolby Vision needs and
// protection are not carried over.
[[nodiscard]] MediaTrack media_track_from_native(const NativeTrack& track);

[[nodiscard]] MediaInfo media_info_from_summary(const MediaSummary& summary);

}  // namespace velmor::media
