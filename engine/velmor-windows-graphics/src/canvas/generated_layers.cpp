/*
 * Draws text and simple shapes into new pictures through the canvas's Direct2D context. Both entry
 * points check their arguments, get a blank picture, create their brushes, and only then set the
 * target and begin drawing. That order matters: no step that returns early sits between BeginDraw
 * and finish_draw, so a failure can't leave a draw open on the shared context. The picture is
 * returned only if the whole draw succeeded.
 */
#include <velmor_graphics/generated_layers.hpp>

#include <cmath>

#include "canvas/windows_error.hpp"
#include <velmor_gpu/dwrite.hpp>

namespace velmor::graphics {
namespace {

bool valid_side(std::uint32_t side) noexcept { return side >= 1 && side <= kMaxPictureSide; }

// Matches exact lowercase names; anything else gives nullopt, which the caller turns into an
// invalid argument error. Leading is the left edge in the default left-to-right reading direction.
std::optional<gpu::TextAlignment> text_alignment(std::string_view value) noexcept {
  if (value == "left" || value == "natural") return gpu::TextAlignment::LEADING;
  if (value == "right") return gpu::TextAlignment::TRAILING;
  if (value == "center") return gpu::TextAlignment::CENTER;
  return std::nullopt;
}

bool unit_color(const gpu::ColorF& c) noexcept {
  auto unit = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
  return unit(c.r) && unit(c.g) && unit(c.b) && unit(c.a);
}

// Ends the draw and leaves the context with no target and the identity transform.
HRESULT finish_draw(gpu::DeviceContext2D& context) {
  // Direct2D draw calls return no result of their own; their errors surface here, so the code is
  // kept while the context is reset.
  auto hr = context.EndDraw();
  context.SetTarget(nullptr);
  context.SetTransform({});
  return hr;
}

// With no items to draw, the result is an empty picture for the callers to draw on.
WinResult<CanvasTexture> blank_picture(Canvas& canvas, std::uint32_t width, std::uint32_t height) {
  return render_bitmap_items(canvas, width, height, {}, 0.0f);
}

}  // namespace

WinResult<CanvasTexture> render_text_texture(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                             std::string_view text, const TextStyle& style) {
  auto alignment = text_alignment(style.alignment);
  if (!valid_side(width) || !valid_side(height) || text.empty() || !std::isfinite(style.font_size) ||
      !(style.font_size > 0) || !std::isfinite(style.stroke_width) || !std::isfinite(style.padding) || !alignment) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto picture = blank_picture(canvas, width, height);
  if (!picture) return picture;
  auto factory = gpu::DWriteCreateFactory(gpu::FactoryType::SHARED);
  if (!factory) return std::unexpected(windows_error(factory.error()));
  auto family = gpu::utf8_to_utf16(style.font_family.value_or(kDefaultFontFamily));
  if (!family) return std::unexpected(windows_error(family.error()));
  // The null collection means the system fonts, and "und" is the language tag for an undetermined
  // language.
  auto format = (*factory)->CreateTextFormat(*family, nullptr, gpu::FONT_WEIGHT_NORMAL, gpu::FONT_STYLE_NORMAL,
                                             gpu::FONT_STRETCH_NORMAL, style.font_size, u"und");
  if (!format) return std::unexpected(windows_error(format.error()));
  auto& f = **format;
  // All three setters run while the list is built; the loop only looks at their results
  // afterwards.
  for (auto hr :
       {f.SetTextAlignment(*alignment),
        f.SetParagraphAlignment(style.bottom_aligned ? gpu::ParagraphAlignment::FAR : gpu::ParagraphAlignment::CENTER),
        f.SetWordWrapping(gpu::WordWrapping::WRAP)}) {
    if (com::failed(hr)) return std::unexpected(windows_error(hr));
  }
  auto& context = *canvas.d2d_context;
  auto text_brush = context.CreateSolidColorBrush(style.color);
  if (!text_brush) return std::unexpected(windows_error(text_brush.error()));
  auto stroke_brush = context.CreateSolidColorBrush(style.stroke_color);
  if (!stroke_brush) return std::unexpected(windows_error(stroke_brush.error()));
  auto background_brush = context.CreateSolidColorBrush(style.background);
  if (!background_brush) return std::unexpected(windows_error(background_brush.error()));
  auto utf16 = gpu::utf8_to_utf16(text);
  if (!utf16) return std::unexpected(windows_error(utf16.error()));

  // Padding insets the layout on all four sides: a width of 100 with padding 8 leaves text from 8
  // to 92. The background ignores it and fills the whole picture.
  auto p = style.padding;
  gpu::RectF layout{p, p, float(width) - p, float(height) - p};
  context.SetTarget(picture->picture);
  context.SetTransform({});
  context.BeginDraw();
  if (style.background.a > 0) context.FillRectangle({0, 0, float(width), float(height)}, **background_brush);
  if (style.stroke_width > 0) {
    // The outline is made of shifted copies of the text. The whole layout rectangle moves, so its
    // size and the line breaks stay the same; a direction of (1, 0) with width 2 would shift it 2
    // pixels right.
    for (auto direction : kTextStrokeDirections) {
      auto dx = direction.x * style.stroke_width, dy = direction.y * style.stroke_width;
      context.DrawText(*utf16, f, {layout.left + dx, layout.top + dy, layout.right + dx, layout.bottom + dy},
                       **stroke_brush);
    }
  }
  // Drawn last, so the text covers the middle of the copies and only their outer rim shows.
  context.DrawText(*utf16, f, layout, **text_brush);
  if (auto hr = finish_draw(context); com::failed(hr)) return std::unexpected(windows_error(hr));
  return picture;
}

WinResult<CanvasTexture> render_shape_texture(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                              std::string_view kind, float radius, const gpu::ColorF& fill,
                                              const gpu::ColorF& stroke, float stroke_width) {
  auto rounded = kind == "roundedRectangle";
  auto known = rounded || kind == "rectangle" || kind == "ellipse";
  // Kinds without corners accept only a radius of 0, so a stray radius is an error instead of
  // being ignored.
  auto radius_ok = rounded ? std::isfinite(radius) && radius >= 0.0f : radius == 0.0f;
  // Limiting the stroke to the shorter side keeps the inset rectangle from turning inside out: at
  // 100 by 40 with stroke 40 its height is exactly 0.
  if (!valid_side(width) || !valid_side(height) || !known || !radius_ok || !std::isfinite(stroke_width) ||
      stroke_width < 0.0f || stroke_width > float(std::min(width, height)) || !unit_color(fill) ||
      !unit_color(stroke)) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto picture = blank_picture(canvas, width, height);
  if (!picture) return picture;
  // Direct2D centres a stroke on the outline, so the outline moves in by half the stroke to stay
  // inside the picture. At width 100 and stroke 10 it runs from 5 to 95 and the stroke reaches 0
  // and 100.
  auto h = stroke_width * 0.5f;
  gpu::RectF rect{h, h, float(width) - h, float(height) - h};
  auto& context = *canvas.d2d_context;
  auto fill_brush = context.CreateSolidColorBrush(fill);
  if (!fill_brush) return std::unexpected(windows_error(fill_brush.error()));
  auto stroke_brush = context.CreateSolidColorBrush(stroke);
  if (!stroke_brush) return std::unexpected(windows_error(stroke_brush.error()));
  context.SetTarget(picture->picture);
  context.SetTransform({});
  context.BeginDraw();
  auto stroked = stroke_width > 0;
  if (rounded) {
    // The radius applies to the middle of the stroke, so the outer edge curves with radius plus
    // half the stroke width.
    gpu::RoundedRect shape{rect, radius, radius};
    context.FillRoundedRectangle(shape, **fill_brush);
    if (stroked) context.DrawRoundedRectangle(shape, **stroke_brush, stroke_width);
  } else if (kind == "rectangle") {
    context.FillRectangle(rect, **fill_brush);
    if (stroked) context.DrawRectangle(rect, **stroke_brush, stroke_width);
  } else {
    gpu::Ellipse shape{{float(width) * 0.5f, float(height) * 0.5f},
                       (float(width) - stroke_width) * 0.5f,
                       (float(height) - stroke_width) * 0.5f};
    context.FillEllipse(shape, **fill_brush);
    if (stroked) context.DrawEllipse(shape, **stroke_brush, stroke_width);
  }
  if (auto hr = finish_draw(context); com::failed(hr)) return std::unexpected(windows_error(hr));
  return picture;
}

}  // namespace velmor::graphics
