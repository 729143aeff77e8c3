#pragma once
// Per-layer picture effects: drop shadows under a picture, and brightness and saturation by a
// colour matrix. Both draw into a new transparent B8G8R8A8 picture of the given size.

#include <span>

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

inline constexpr std::size_t kMaxLayerShadows = 4;
// Morphology passes take kernels of at most 99 × 99; larger spreads chain passes.
inline constexpr std::uint32_t kMaxSpreadStep = 49;

struct LayerShadow {
  float x = 0;       // offset, pixels to the right
  float y = 0;       // offset, pixels down
  float blur = 0;    // the Gaussian's standard deviation is half of it
  float spread = 0;  // grow (positive) or shrink, rounded half away from zero
  float red = 0, green = 0, blue = 0;
  float opacity = 0;  // entries at or below 0 are skipped
};

// The spread's Morphology kernel half-sizes, in order (120 → 49, 49, 22).
[[nodiscard]] std::vector<std::uint32_t> spread_steps(float spread);

// The shadows (the first entry on top), then the picture over them. E_INVALIDARG for more than 4
// entries or a non-finite value.
[[nodiscard]] WinResult<CanvasTexture> render_layer_shadows(Canvas& canvas, const CanvasTexture& picture,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::span<const LayerShadow> shadows);

// Each colour channel becomes s × channel + (1 − s) × Y + b (Y the Rec. 709 luma), clamped; alpha
// is kept. Brightness 0 and saturation 1 return the picture itself. E_INVALIDARG for a non-finite
// brightness or a non-finite or negative saturation.
[[nodiscard]] WinResult<CanvasTexture> adjust_picture_color(Canvas& canvas, const CanvasTexture& picture,
                                                            std::uint32_t width, std::uint32_t height, float brightness,
                                                            float saturation);
[[nodiscard]] gpu::Matrix5x4F color_adjustment_matrix(float brightness, float saturation) noexcept;

}  // namespace velmor::graphics
