/*
 * Renders layer shadows and colour adjustments with Direct2D effects, each into a new picture of
 * the requested size. Both renderers validate their numbers first, build their effects, and only
 * then set the target on the shared context and draw. finish_effect_draw closes each draw, so the
 * context does not keep the result as its target.
 */
#include <velmor_graphics/picture_effects.hpp>

#include <cmath>

#include "canvas/windows_error.hpp"

namespace velmor::graphics {
namespace {

bool finite_shadow(const LayerShadow& s) noexcept {
  for (auto v : {s.x, s.y, s.blur, s.spread, s.red, s.green, s.blue, s.opacity}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Ends the draw and leaves the context with no target.
HRESULT finish_effect_draw(gpu::DeviceContext2D& context) {
  // The result is saved first so that the target is released even when EndDraw reports a failure.
  auto hr = context.EndDraw();
  context.SetTarget(nullptr);
  return hr;
}

}  // namespace

// Splits a spread into morphology radii of at most kMaxSpreadStep, dropping the sign. If that
// limit were 10, a spread of -25 would give 10, 10, 5. A spread that rounds to 0 gives no steps.
// The input must be finite, as the cast of NaN or infinity is undefined.
std::vector<std::uint32_t> spread_steps(float spread) {
  std::vector<std::uint32_t> steps;
  auto n = static_cast<std::uint64_t>(std::round(std::abs(double(spread))));  // half away from zero
  while (n > 0) {
    auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxSpreadStep));
    steps.push_back(step);
    n -= step;
  }
  return steps;
}

WinResult<CanvasTexture> render_layer_shadows(Canvas& canvas, const CanvasTexture& picture, std::uint32_t width,
                                              std::uint32_t height, std::span<const LayerShadow> shadows) {
  if (shadows.size() > kMaxLayerShadows) return std::unexpected(windows_error(com::E_INVALIDARG));
  for (const auto& shadow : shadows) {
    if (!finite_shadow(shadow)) return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  // The item list is empty: this call only supplies the picture to draw into.
  auto result = render_bitmap_items(canvas, width, height, {}, 0.0f);
  if (!result) return result;
  auto& context = *canvas.d2d_context;
  struct Layer {
    gpu::Image image;
    gpu::PointF offset;
  };
  std::vector<Layer> layers;
  // Walks the list backwards, so the last shadow is drawn first and the first one ends up on top
  // of the others.
  for (auto entry = shadows.rbegin(); entry != shadows.rend(); ++entry) {
    if (entry->opacity <= 0) continue;
    gpu::Image image{picture.picture, nullptr};
    auto mode = entry->spread >= 0 ? gpu::MorphologyMode::DILATE : gpu::MorphologyMode::ERODE;
    // Each pass takes the previous pass's output as its input, so the radii add up to the full
    // spread. With no steps the picture feeds the shadow effect directly.
    for (auto step : spread_steps(entry->spread)) {
      auto morphology = context.CreateEffect(gpu::EffectKind::MORPHOLOGY);
      if (!morphology) return std::unexpected(windows_error(morphology.error()));
      (*morphology)->SetInput(0, image);
      // The size is a full window, not a radius: a step of 3 needs 2 * 3 + 1 = 7 pixels, three on
      // each side of the centre.
      for (auto hr :
           {(*morphology)->SetMorphologyMode(mode), (*morphology)->SetMorphologySize(2 * step + 1, 2 * step + 1)}) {
        if (com::failed(hr)) return std::unexpected(windows_error(hr));
      }
      image = {nullptr, std::move(*morphology)};
    }
    auto shadow = context.CreateEffect(gpu::EffectKind::SHADOW);
    if (!shadow) return std::unexpected(windows_error(shadow.error()));
    (*shadow)->SetInput(0, image);
    // The effect takes a standard deviation, set to half the blur: a blur of 8 becomes 4.
    for (auto hr : {(*shadow)->SetBlurStandardDeviation(entry->blur * 0.5f),
                    (*shadow)->SetShadowColor({entry->red, entry->green, entry->blue, entry->opacity})}) {
      if (com::failed(hr)) return std::unexpected(windows_error(hr));
    }
    layers.push_back({{nullptr, std::move(*shadow)}, {entry->x, entry->y}});
  }
  context.SetTarget(result->picture);
  context.SetTransform({});
  context.SetPrimitiveBlend(gpu::PrimitiveBlend::SOURCE_OVER);
  context.BeginDraw();
  for (const auto& layer : layers) {
    context.DrawImage(layer.image, layer.offset, gpu::InterpolationMode::LINEAR, gpu::CompositeMode::SOURCE_OVER);
  }
  gpu::RectF whole{0, 0, float(width), float(height)};
  // Drawn after the shadows so that the picture covers them.
  context.DrawBitmap(*picture.picture, &whole, 1.0f, gpu::InterpolationMode::LINEAR, nullptr);
  if (auto hr = finish_effect_draw(context); com::failed(hr)) return std::unexpected(windows_error(hr));
  return result;
}

// Rows are the input channels, columns the outputs, and the last row is the added brightness. s =
// 1 makes k = 0 and leaves the colours alone; s = 0 gives every output the same weighted sum,
// hence grey. The three weights add up to 1, so a grey input keeps its value at any s before b is
// added.
gpu::Matrix5x4F color_adjustment_matrix(float b, float s) noexcept {
  auto k = 1.0f - s;
  return {{{s + 0.2126f * k, 0.2126f * k, 0.2126f * k, 0},
           {0.7152f * k, s + 0.7152f * k, 0.7152f * k, 0},
           {0.0722f * k, 0.0722f * k, s + 0.0722f * k, 0},
           {0, 0, 0, 1},
           {b, b, b, 0}}};
}

WinResult<CanvasTexture> adjust_picture_color(Canvas& canvas, const CanvasTexture& picture, std::uint32_t width,
                                              std::uint32_t height, float brightness, float saturation) {
  // Neutral settings skip the draw and return the input itself. NaN fails both comparisons and
  // reaches the check below.
  if (brightness == 0.0f && saturation == 1.0f) return picture;
  if (!std::isfinite(brightness) || !std::isfinite(saturation) || saturation < 0.0f) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto result = render_bitmap_items(canvas, width, height, {}, 0.0f);
  if (!result) return result;
  auto& context = *canvas.d2d_context;
  auto effect = context.CreateEffect(gpu::EffectKind::COLOR_MATRIX);
  if (!effect) return std::unexpected(windows_error(effect.error()));
  (*effect)->SetInput(0, {picture.picture, nullptr});
  for (auto hr :
       {(*effect)->SetColorMatrix(color_adjustment_matrix(brightness, saturation)), (*effect)->SetClampOutput(true)}) {
    if (com::failed(hr)) return std::unexpected(windows_error(hr));
  }
  context.SetTarget(result->picture);
  context.SetTransform({});
  context.BeginDraw();
  // SOURCE_COPY replaces the target's pixels, alpha included, instead of blending over them.
  context.DrawImage({nullptr, std::move(*effect)}, {0, 0}, gpu::InterpolationMode::LINEAR,
                    gpu::CompositeMode::SOURCE_COPY);
  if (auto hr = finish_effect_draw(context); com::failed(hr)) return std::unexpected(windows_error(hr));
  return result;
}

}  // namespace velmor::graphics
