/*
 * Draws filled and stroked rectangles, rounded rectangles, ellipses and text onto a bitmap target
 * with Cairo and Pango. The shape methods hand a path callback to draw_shape, which checks the
 * drawing state and pixel format, wraps the target's pixels in a CairoTarget, runs the callback
 * and fills or strokes the result. DrawText makes the same checks itself, lays the text out with
 * Pango and records the colour and boxes of the draw in text_draws_.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <velmor_gpu/d2d.hpp>
#include <velmor_gpu/dwrite.hpp>

namespace velmor::gpu {
namespace {

// A Cairo context over the rows of an 8-bit target (ARGB32 is premultiplied B, G, R, A bytes).
struct CairoTarget {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  CairoTarget(const CairoTarget&) = delete;
  CairoTarget& operator=(const CairoTarget&) = delete;
  CairoTarget(Texture2D& texture, const Matrix3x2F& m) {
    const auto& desc = texture.GetDesc();
    // The surface borrows the texture's own memory, so drawing lands there directly and the
    // texture must outlive this object.
    surface =
        cairo_image_surface_create_for_data(texture.pixels().data(), CAIRO_FORMAT_ARGB32, static_cast<int>(desc.width),
                                            static_cast<int>(desc.height), static_cast<int>(texture.row_pitch()));
    cr = cairo_create(surface);
    // Cairo orders the fields xx, yx, xy, yy, x0, y0, so x' = m11 x + m21 y + dx and y' = m12 x +
    // m22 y + dy.
    cairo_matrix_t matrix{m.m11, m.m12, m.m21, m.m22, m.dx, m.dy};
    cairo_set_matrix(cr, &matrix);
  }
  ~CairoTarget() {
    cairo_destroy(cr);
    // Pending drawing must reach the pixel memory before other code reads it directly.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }
  // Cairo errors stick to the context, and a context made on a failed surface starts out failed,
  // so this one check covers both creation steps.
  [[nodiscard]] bool ok() const noexcept { return cairo_status(cr) == CAIRO_STATUS_SUCCESS; }
};

void set_source(cairo_t* cr, const ColorF& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Adds a closed outline to the current path. A 10 by 4 rectangle with radii 3 and 3 gets rx = 3
// and ry = min(3, 4 / 2) = 2.
void rounded_path(cairo_t* cr, const RoundedRect& r) {
  auto w = r.rect.right - r.rect.left, h = r.rect.bottom - r.rect.top;
  // Radii beyond half the rectangle are limited to it.
  double rx = std::clamp(r.radius_x, 0.0f, std::abs(w) / 2), ry = std::clamp(r.radius_y, 0.0f, std::abs(h) / 2);
  // Without both radii the corners are square; scaling by zero in corner would also put the
  // context into an error state.
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, r.rect.left, r.rect.top, w, h);
    return;
  }
  // A quarter of a unit circle under a scale gives an elliptical arc. The path survives
  // cairo_restore but the scale does not, so a later stroke keeps an even width.
  auto corner = [&](double cx, double cy, double from) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, from + std::numbers::pi / 2);
    cairo_restore(cr);
  };
  // The arcs run clockwise from the top edge, and cairo_arc joins each to the previous end with a
  // straight side. The new sub-path keeps the first arc from being joined to an earlier point;
  // closing adds the top side.
  cairo_new_sub_path(cr);
  corner(r.rect.right - rx, r.rect.top + ry, -std::numbers::pi / 2);
  corner(r.rect.right - rx, r.rect.bottom - ry, 0);
  corner(r.rect.left + rx, r.rect.bottom - ry, std::numbers::pi / 2);
  corner(r.rect.left + rx, r.rect.top + ry, std::numbers::pi);
  cairo_close_path(cr);
}

}  // namespace

Result<std::shared_ptr<SolidColorBrush>> DeviceContext2D::CreateSolidColorBrush(const ColorF& color) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  return std::make_shared<SolidColorBrush>(color);
}

// The path callback receives the cairo_t* as void* and only adds geometry; colour, width and
// painting are applied here. Coordinates and stroke width are both in units before transform_, so
// a scale thickens lines too.
void DeviceContext2D::draw_shape(const SolidColorBrush& brush, ShapeOp op, float stroke_width,
                                 const std::function<void(void*)>& path) {
  if (!drawing_ || target_ == nullptr) return fail(com::D2DERR_WRONG_STATE);
  auto& texture = *target_->texture();
  if (texture.GetDesc().format != Format::B8G8R8A8_UNORM) return fail(com::E_NOTIMPL);
  CairoTarget target(texture, transform_);
  if (!target.ok()) return fail(com::E_OUTOFMEMORY);
  path(target.cr);
  set_source(target.cr, brush.GetColor());
  if (op == ShapeOp::FILL) {
    cairo_fill(target.cr);
  } else {
    cairo_set_line_width(target.cr, stroke_width);
    cairo_stroke(target.cr);
  }
}

void DeviceContext2D::FillRectangle(const RectF& r, const SolidColorBrush& brush) {
  draw_shape(brush, ShapeOp::FILL, 0, [&](void* cr) {
    cairo_rectangle(static_cast<cairo_t*>(cr), r.left, r.top, r.right - r.left, r.bottom - r.top);
  });
}

void DeviceContext2D::DrawRectangle(const RectF& r, const SolidColorBrush& brush, float stroke_width) {
  draw_shape(brush, ShapeOp::STROKE, stroke_width, [&](void* cr) {
    cairo_rectangle(static_cast<cairo_t*>(cr), r.left, r.top, r.right - r.left, r.bottom - r.top);
  });
}

void DeviceContext2D::FillRoundedRectangle(const RoundedRect& r, const SolidColorBrush& brush) {
  draw_shape(brush, ShapeOp::FILL, 0, [&](void* cr) { rounded_path(static_cast<cairo_t*>(cr), r); });
}

void DeviceContext2D::DrawRoundedRectangle(const RoundedRect& r, const SolidColorBrush& brush, float stroke_width) {
  draw_shape(brush, ShapeOp::STROKE, stroke_width, [&](void* cr) { rounded_path(static_cast<cairo_t*>(cr), r); });
}

// The box is exactly two radii wide and high, so rounded_path leaves no straight sides. Centre
// (50, 40) with radii 20 and 10 gives x from 30 to 70 and y from 30 to 50.
void DeviceContext2D::FillEllipse(const Ellipse& e, const SolidColorBrush& brush) {
  RoundedRect r{{e.point.x - e.radius_x, e.point.y - e.radius_y, e.point.x + e.radius_x, e.point.y + e.radius_y},
                e.radius_x,
                e.radius_y};
  draw_shape(brush, ShapeOp::FILL, 0, [&](void* cr) { rounded_path(static_cast<cairo_t*>(cr), r); });
}

void DeviceContext2D::DrawEllipse(const Ellipse& e, const SolidColorBrush& brush, float stroke_width) {
  RoundedRect r{{e.point.x - e.radius_x, e.point.y - e.radius_y, e.point.x + e.radius_x, e.point.y + e.radius_y},
                e.radius_x,
                e.radius_y};
  draw_shape(brush, ShapeOp::STROKE, stroke_width, [&](void* cr) { rounded_path(static_cast<cairo_t*>(cr), r); });
}

void DeviceContext2D::DrawText(std::u16string_view text, const TextFormat& format, const RectF& layout_rect,
                               const SolidColorBrush& brush) {
  if (!drawing_ || target_ == nullptr) return fail(com::D2DERR_WRONG_STATE);
  auto utf8 = utf16_to_utf8(text);
  if (!utf8) return fail(utf8.error());
  auto& texture = *target_->texture();
  if (texture.GetDesc().format != Format::B8G8R8A8_UNORM) return fail(com::E_NOTIMPL);
  CairoTarget target(texture, transform_);
  if (!target.ok()) return fail(com::E_OUTOFMEMORY);

  auto* layout = pango_cairo_create_layout(target.cr);
  // Natural measuring: unhinted outlines and metrics, so positions scale linearly.
  auto* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  cairo_font_options_destroy(options);
  // The layout was created before the options changed, so it has to be told to drop what it
  // cached.
  pango_layout_context_changed(layout);

  auto* font = pango_font_description_new();
  pango_font_description_set_family(font, format.family().c_str());
  pango_font_description_set_weight(font, static_cast<PangoWeight>(format.weight()));
  pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
  pango_font_description_set_stretch(font, PANGO_STRETCH_NORMAL);
  // The absolute size is in Pango units of 1/1024 device unit, without any DPI scaling: size 12
  // becomes 12288.
  pango_font_description_set_absolute_size(font, double(format.size()) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);

  auto width = layout_rect.right - layout_rect.left;
  if (format.word_wrapping() == WordWrapping::WRAP && width > 0) {
    pango_layout_set_width(layout, static_cast<int>(std::lround(double(width) * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  } else {
    pango_layout_set_width(layout, -1);
  }
  switch (format.text_alignment()) {
    case TextAlignment::TRAILING:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
    case TextAlignment::CENTER:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case TextAlignment::JUSTIFIED:
      pango_layout_set_justify(layout, TRUE);
      break;
    case TextAlignment::LEADING:
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      break;
  }
  pango_layout_set_text(layout, utf8->data(), static_cast<int>(utf8->size()));

  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  auto height = layout_rect.bottom - layout_rect.top;
  float top = layout_rect.top;
  if (format.paragraph_alignment() == ParagraphAlignment::FAR) {
    top = layout_rect.bottom - float(logical.height);
  } else if (format.paragraph_alignment() == ParagraphAlignment::CENTER) {
    // A layout 20 high in a rectangle from 100 to 140 starts at 100 + (40 - 20) / 2 = 110; one
    // taller than the rectangle starts above it.
    top = layout_rect.top + (height - float(logical.height)) / 2;
  }
  // With no width the layout's own box is placed by the alignment at the rectangle's left.
  float left = layout_rect.left;
  // Pango draws from the layout's origin, so logical.y is subtracted to put the top of the logical
  // box at top.
  cairo_move_to(target.cr, left, top - float(logical.y));
  set_source(target.cr, brush.GetColor());
  pango_cairo_show_layout(target.cr, layout);
  g_object_unref(layout);

  // The recorded boxes are in the coordinates before transform_ and replace those of the previous
  // draw.
  auto dy = top - float(logical.y);
  text_draws_.calls += 1;
  text_draws_.last_color = brush.GetColor();
  text_draws_.last_logical = {left + float(logical.x), dy + float(logical.y), left + float(logical.x + logical.width),
                              dy + float(logical.y + logical.height)};
  text_draws_.last_ink = {left + float(ink.x), dy + float(ink.y), left + float(ink.x + ink.width),
                          dy + float(ink.y + ink.height)};
}

}  // namespace velmor::gpu
