#pragma once
// Generated layer pictures: a text or a shape drawn once into a new transparent B8G8R8A8 picture.
// Colours are straight R, G, B, A; text colours reach the brush unchecked, shape colours must lie
// in 0..1.

#include <optional>
#include <string_view>

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

inline constexpr std::string_view kDefaultFontFamily = "Segoe UI";

// The outline: eight copies of the glyphs offset by the stroke width along these unit directions,
// drawn in the stroke colour under the text.
inline constexpr float kStrokeDiagonal = 0.70710677f;
inline constexpr std::array<gpu::PointF, 8> kTextStrokeDirections{{{-1, 0},
                                                                   {1, 0},
                                                                   {0, -1},
                                                                   {0, 1},
                                                                   {-kStrokeDiagonal, -kStrokeDiagonal},
                                                                   {kStrokeDiagonal, -kStrokeDiagonal},
                                                                   {-kStrokeDiagonal, kStrokeDiagonal},
                                                                   {kStrokeDiagonal, kStrokeDiagonal}}};

struct TextStyle {
  float font_size = 0;
  std::optional<std::string_view> font_family;  // absent: "Segoe UI"
  std::string_view alignment;                   // "left", "natural", "right" or "center"
  gpu::ColorF color;
  gpu::ColorF background;
  gpu::ColorF stroke_color;
  float stroke_width = 0;
  float padding = 0;
  bool bottom_aligned = false;
};

// `text` (UTF-8) laid out in the picture inset by the padding, wrapped at word boundaries,
// centred vertically or bottom-aligned; E_INVALIDARG for a size outside 1..8192, empty text, a
// non-positive or non-finite font size, a non-finite stroke width or padding, or another alignment.
[[nodiscard]] WinResult<CanvasTexture> render_text_texture(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                           std::string_view text, const TextStyle& style);

// `kind` "rectangle", "roundedRectangle" or "ellipse", filled and stroked inside the picture.
[[nodiscard]] WinResult<CanvasTexture> render_shape_texture(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                            std::string_view kind, float radius,
                                                            const gpu::ColorF& fill, const gpu::ColorF& stroke,
                                                            float stroke_width);

}  // namespace velmor::graphics
