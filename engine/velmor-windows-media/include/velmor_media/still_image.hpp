#pragma once
// The engine's one still-image decoder: PNG, JPEG, GIF, WebP, TIFF and BMP by FFmpeg's image
// decoders, converted to 8-bit RGBA, an embedded RGB or grey ICC profile applied towards sRGB.
//
// The format comes from the first 16 bytes when they carry one of the six signatures, else from
// the file name's extension. The file is read through FFmpeg's buffered input, never whole into
// memory first. Pictures larger than 8,192 pixels on a side or needing more than 256 MiB of
// decoder buffers are refused when the decoder asks for its buffers, before any pixel is decoded.
// Runs on the caller's thread; nothing is kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <velmor_media/media_service_error.hpp>

namespace velmor::media {

enum class StillImageFormat : std::uint8_t { png, jpeg, gif, webp, tiff, bmp };

struct StillImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4, rows top to bottom, no padding
};

inline constexpr std::uint32_t kStillImageSideLimit = 8'192;
inline constexpr std::uint64_t kStillImageAllocationLimit = 268'435'456;

// The format whose signature the bytes start with.
[[nodiscard]] std::optional<StillImageFormat> sniff_still_image(std::string_view first_bytes) noexcept;
// The format a file name's extension names (any letter case).
[[nodiscard]] std::optional<StillImageFormat> still_image_format_from_name(const std::filesystem::path& path);

// How the format is decided: bytes then extension, or (`bytes_only`) the bytes alone, for callers
// that must never take a movie for a picture.
enum class StillImageRecognition : std::uint8_t { bytes_then_extension, bytes_only };

// None: the file is no still image. Failures: invalidArgument "Cannot decode still image: <text>"
// (the system's text when the file cannot be opened, the decoder's otherwise, "Unsupported
// embedded ICC color model" for an ICC profile that is neither RGB nor grey).
[[nodiscard]] MediaResult<std::optional<StillImage>> decode_still_image(
    const std::filesystem::path& path, StillImageRecognition recognition = StillImageRecognition::bytes_then_extension);

// Whether some pixel's alpha byte is not 255.
[[nodiscard]] bool has_translucent_pixel(const StillImage& image) noexcept;

}  // namespace velmor::media
