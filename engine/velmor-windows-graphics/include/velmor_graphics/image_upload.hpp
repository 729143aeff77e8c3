#pragma once
// CPU pixels into layer pictures, through a small cache of textures keyed by size that are
// rewritten in place once nobody uses them. At most 4 pictures a size, 8 sizes and 64 MiB; passing
// a bound empties the whole cache (pictures held elsewhere stay valid).

#include <span>

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

inline constexpr std::size_t kImageCachePerSize = 4;
inline constexpr std::size_t kImageCacheSizes = 8;
inline constexpr std::uint64_t kImageCacheBytes = 64ULL << 20U;

// `pixels`: width × height × 4 bytes, rows packed top to bottom, R, G, B, A premultiplied; copied
// during the call.
[[nodiscard]] WinResult<CanvasTexture> upload_rgba_image(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> pixels);

}  // namespace velmor::graphics
