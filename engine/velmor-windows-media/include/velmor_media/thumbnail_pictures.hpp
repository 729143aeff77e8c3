#pragma once
// The pictures of thumbnails: their size within the request's bounds, the tick of a requested
// time, shrinking a still picture, and the JPEG and PNG encodings.

#include <cstdint>
#include <utility>
#include <vector>

#include <velmor_media/media_info.hpp>
#include <velmor_media/media_records.hpp>

namespace velmor::media {

// The source size when it fits the bounds (never enlarged); else scaled by the smaller of the two
// ratios, each side floored, at least 1.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_thumbnail_size(std::uint32_t source_width,
                                                                         std::uint32_t source_height,
                                                                         std::uint32_t maximum_width,
                                                                         std::uint32_t maximum_height) noexcept;

// value × 10^7 / timescale rounded half up; "thumbnail time exceeds the supported range"
// (invalidArgument) past 64 bits.
[[nodiscard]] MediaResult<std::uint64_t> thumbnail_time_ticks(MediaRational time);

// JPEG quality: quality × 100 rounded half away from zero, limited to 1..100.
[[nodiscard]] int jpeg_quality_from(double quality) noexcept;

// RGBA (rows top to bottom, no padding) resized with a separable triangle filter widened by the
// reduction ratio when shrinking.
[[nodiscard]] std::vector<std::uint8_t> resize_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t new_width,
                                                    std::uint32_t new_height);

// PNG: 8-bit RGBA, fast compression, mixed row filters; quality ignored. JPEG: baseline 4:4:4
// with the standard tables scaled for `jpeg_quality_from(quality)`, alpha dropped, sides at most
// 65,535. Failures (kind failed): "thumbnail pixel count overflowed", "decoded thumbnail bytes do
// not match their dimensions", "cannot encode thumbnail" with the encoder's text as detail.
[[nodiscard]] MediaResult<std::vector<std::uint8_t>> encode_thumbnail(const std::vector<std::uint8_t>& rgba,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      ThumbnailFormat format, double quality);

}  // namespace velmor::media
