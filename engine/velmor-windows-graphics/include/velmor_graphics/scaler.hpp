#pragma once
// The output scaler of the direct video path: an 8-bit picture drawn into an output frame of
// another size through a 256-entry transfer table per channel, the lookup before filtering.
// Table 0 re-encodes BT.709-transfer codes as sRGB; table 1 keeps sRGB codes as they are.

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

[[nodiscard]] double bt709_decode(double v) noexcept;
[[nodiscard]] double srgb_decode(double v) noexcept;
[[nodiscard]] double srgb_encode(double v) noexcept;

// Builds both tables on the device (a kernel over the 8-bit ramp); any failure leaves nothing.
[[nodiscard]] WinResult<Scaler> create_scaler(Canvas& canvas);

// Draws `source` (8-bit BGRA, alpha ignored) into the whole of `target` (8-bit BGRA): same size
// copies pixel for pixel through the table; other sizes blend the four table-converted taps
// around (pixel centre × source per output − 0.5), clamped at the edges. Alpha is 1.
void scale_through_table(Canvas& canvas, const Scaler& scaler, std::uint32_t table, const gpu::Texture2D& source,
                         std::uint32_t source_width, std::uint32_t source_height, const gpu::Texture2D& target);

}  // namespace velmor::graphics
