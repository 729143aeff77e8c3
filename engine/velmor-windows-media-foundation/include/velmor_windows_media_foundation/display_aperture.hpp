#pragma once
// The visible rectangle of a video media type, and RGB32 pictures copied into packed RGBA rows.
//
// Stateless; every call runs on the caller's thread. RGBA output is width × 4 × height bytes, rows
// top to bottom, alpha always 255.

#include <cstdint>
#include <expected>
#include <vector>

#include <velmor_media_foundation/core.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {

struct DisplayAperture {
  double x = 0;  // whole pixels plus 1/65536 fractions
  double y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  friend bool operator==(const DisplayAperture&, const DisplayAperture&) = default;
};

// The pan-scan aperture (while pan-scan is enabled), else the minimum display aperture, else the
// geometric aperture; the whole coded frame when the type has none. It must lie inside the frame.
[[nodiscard]] std::expected<DisplayAperture, playback_contract::MediaError> read_display_aperture(
    const mf::MediaType& type, std::uint32_t coded_width, std::uint32_t coded_height);

// `stride` < 0 is a bottom-up picture whose first row is the last in memory.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, playback_contract::MediaError> copy_rgb32_buffer(
    mf::MediaBuffer& buffer, std::int32_t stride, std::uint32_t width, std::uint32_t height);

// Rows start at `first_row + pitch × i`; each BGRX pixel becomes RGBA with alpha 255.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, playback_contract::MediaError> copy_rgb32_rows(
    const std::uint8_t* first_row, std::int64_t pitch, std::uint32_t width, std::uint32_t height);

// The stride of an RGB32 picture of `width` whose media type states none.
[[nodiscard]] std::expected<std::int32_t, com::WindowsError> rgb32_default_stride(std::uint32_t width);

}  // namespace velmor::windows_media_foundation
