#pragma once
// The last step of a frame: layer pictures into one output frame, shrunk to the canvas's preview
// size limit when one is set. The returned frame belongs to the caller and is already submitted.

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The logical size reduced to fit the limit (never enlarged), each side rounded half away from
// zero and at least 1.
[[nodiscard]] OutputSize output_size(const std::optional<PreviewSizeLimit>& limit, std::uint32_t width,
                                     std::uint32_t height) noexcept;

// The items drawn back to front over opaque black; sizes 1..8192 else E_INVALIDARG.
[[nodiscard]] WinResult<CanvasFrame> compose_output_frame(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                          std::span<const BitmapDrawItem> items);

// The fast path for one imported video picture filling the frame: none when it does not apply
// (not an imported picture, a size outside 1..8192, a colour code above 1), which is no failure.
[[nodiscard]] WinResult<std::optional<CanvasFrame>> render_identity_frame(Canvas& canvas, std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          const CanvasTexture& picture,
                                                                          std::uint32_t color_code);

}  // namespace velmor::graphics
