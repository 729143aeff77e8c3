/*
 * Evaluates chains of image effects on the CPU and composites the result onto an 8-bit target.
 * evaluate walks from an Image down to its bitmap, read_bitmap turns the pixels into premultiplied
 * floats, and each effect on the way back yields a FloatImage whose box may have grown. DrawImage
 * then places that box on the target, resamples it if the offset is fractional and blends it. The
 * passes are split by run_bands into bands that write disjoint rows or columns. The Effect setters
 * accept a property only for the kind that uses it.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_gpu/d2d.hpp>
#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::gpu {
namespace {

// Premultiplied R, G, B, A floats over a box of the image's plane.
struct FloatImage {
  // left and top may be negative, as when a blur reaches past the edge of its input.
  std::int64_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<float> rgba;
  [[nodiscard]] float* row(std::uint32_t y) noexcept { return rgba.data() + std::size_t{y} * width * 4; }
  [[nodiscard]] const float* row(std::uint32_t y) const noexcept { return rgba.data() + std::size_t{y} * width * 4; }
};

FloatImage blank(std::int64_t left, std::int64_t top, std::uint32_t width, std::uint32_t height) {
  return {left, top, width, height, std::vector<float>(std::size_t{width} * height * 4, 0.0f)};
}

FloatImage read_bitmap(const Bitmap& bitmap) {
  const auto& texture = *bitmap.texture();
  const auto& desc = texture.GetDesc();
  auto image = blank(0, 0, desc.width, desc.height);
  auto opaque = bitmap.properties().alpha == AlphaMode::IGNORE;
  const auto* base = texture.pixels().data();
  run_bands(desc.height, [&](std::uint32_t begin, std::uint32_t end) {
    for (auto y = begin; y < end; ++y) {
      const auto* src = base + std::size_t{y} * texture.row_pitch();
      auto* dst = image.row(y);
      for (std::uint32_t x = 0; x < desc.width; ++x, dst += 4) {
        if (desc.format == Format::R16G16B16A16_FLOAT) {
          const auto* p = reinterpret_cast<const std::uint16_t*>(src) + std::size_t{x} * 4;
          for (int k = 0; k < 4; ++k) dst[k] = half_to_float(p[k]);
        } else {
          const auto* p = src + std::size_t{x} * 4;
          auto bgr = desc.format != Format::R8G8B8A8_UNORM;
          dst[0] = p[bgr ? 2 : 0] / 255.0f;
          dst[1] = p[1] / 255.0f;
          dst[2] = p[bgr ? 0 : 2] / 255.0f;
          dst[3] = p[3] / 255.0f;
        }
        // With ignored alpha the stored value carries no meaning, so each pixel counts as opaque.
        if (opaque) dst[3] = 1.0f;
      }
    }
  });
  return image;
}

// Multiplies each colour, as a row vector (r, g, b, a, 1), by the 5x4 matrix in straight alpha, so
// row 4 holds the offsets. The image is taken by value and changed in place.
FloatImage color_matrix(FloatImage image, const Effect& effect) {
  const auto& m = effect.color_matrix();
  auto clamp = effect.clamp_output();
  run_bands(image.height, [&](std::uint32_t begin, std::uint32_t end) {
    for (auto y = begin; y < end; ++y) {
      auto* p = image.row(y);
      for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
        float a = p[3];
        // Premultiplied (0.2, 0, 0, 0.5) becomes (0.4, 0, 0, 0.5). With zero alpha the colours
        // count as 0, which avoids the division, though offsets can still make such a pixel
        // visible.
        float s[4] = {a > 0 ? p[0] / a : 0.0f, a > 0 ? p[1] / a : 0.0f, a > 0 ? p[2] / a : 0.0f, a};
        float out[4];
        for (int c = 0; c < 4; ++c) {
          out[c] = s[0] * m[0][c] + s[1] * m[1][c] + s[2] * m[2][c] + s[3] * m[3][c] + m[4][c];
          if (clamp) out[c] = std::clamp(out[c], 0.0f, 1.0f);
        }
        p[0] = out[0] * out[3];
        p[1] = out[1] * out[3];
        p[2] = out[2] * out[3];
        p[3] = out[3];
      }
    }
  });
  return image;
}

// Normalised Gaussian weights over [−r, r], r = ⌈3 σ⌉.
std::vector<float> gaussian(float sigma) {
  // A sigma of 1 gives radius 3 and 7 weights. Dividing by their sum keeps a flat area at its
  // level although the tails are cut.
  auto radius = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<float> weights(std::size_t(2 * radius + 1));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += std::exp(-double(i) * i / (2.0 * sigma * sigma));
  for (int i = -radius; i <= radius; ++i) {
    weights[std::size_t(i + radius)] = float(std::exp(-double(i) * i / (2.0 * sigma * sigma)) / sum);
  }
  return weights;
}

// Keeps only the input's alpha, blurs it in two one-dimensional passes and tints it. The result is
// larger by radius on each side.
FloatImage shadow(const FloatImage& input, const Effect& effect) {
  auto sigma = effect.blur_sigma();
  auto color = effect.shadow_color();
  // A sigma of 0 would divide by zero in gaussian; one weight of 1 gives radius 0 and an unblurred
  // shadow.
  std::vector<float> weights = sigma > 0 ? gaussian(sigma) : std::vector<float>{1.0f};
  auto radius = static_cast<std::uint32_t>(weights.size() / 2);
  auto w = input.width + 2 * radius, h = input.height + 2 * radius;
  // Alpha, widened by the reach, blurred across then down.
  std::vector<float> across(std::size_t{w} * input.height, 0.0f);
  run_bands(input.height, [&](std::uint32_t begin, std::uint32_t end) {
    for (auto y = begin; y < end; ++y) {
      const auto* src = input.row(y);
      auto* dst = across.data() + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < input.width; ++x) {
        auto a = src[std::size_t{x} * 4 + 3];
        if (a == 0.0f) continue;
        // Each input pixel is spread over the 2 r + 1 outputs it reaches. Output x + k stands for
        // input column x + k - r, so the spread is centred.
        for (std::size_t k = 0; k < weights.size(); ++k) dst[x + k] += a * weights[k];
      }
    }
  });
  auto out = blank(input.left - radius, input.top - radius, w, h);
  run_bands(h, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<float> column(w);
    for (auto y = begin; y < end; ++y) {
      std::fill(column.begin(), column.end(), 0.0f);
      for (std::size_t k = 0; k < weights.size(); ++k) {
        // Output row y lies at input row y - r and needs rows y - 2 r to y. With r = 3, output row
        // 0 uses only k = 6, which is input row 0.
        auto sy = std::int64_t(y) + std::int64_t(k) - 2 * std::int64_t(radius);
        if (sy < 0 || sy >= input.height) continue;
        const auto* src = across.data() + std::size_t(sy) * w;
        for (std::uint32_t x = 0; x < w; ++x) column[x] += src[x] * weights[k];
      }
      auto* dst = out.row(y);
      for (std::uint32_t x = 0; x < w; ++x, dst += 4) {
        auto a = column[x] * color.a;
        dst[0] = color.r * a;
        dst[1] = color.g * a;
        dst[2] = color.b * a;
        dst[3] = a;
      }
    }
  });
  return out;
}

// Running extremum over windows of `k` of `line` (length n + k − 1, padded by the caller): van
// Herk's prefix and suffix extrema per block of k, three comparisons per output.
template <class Pick>
void running_extremum(const float* line, std::size_t n, std::size_t k, float* out, std::vector<float>& g,
                      std::vector<float>& h, Pick pick) {
  // With k = 3, n = 3 and input a b c d e, g holds a, ab, abc, d, de and h holds abc, bc, c, de,
  // e. A window spans at most two blocks, so out[1] = pick(h[1], g[3]) joins bc and d.
  auto length = n + k - 1;
  g.resize(length);
  h.resize(length);
  for (std::size_t i = 0; i < length; ++i) g[i] = i % k == 0 ? line[i] : pick(g[i - 1], line[i]);
  for (std::size_t i = length; i-- > 0;) {
    h[i] = (i + 1) % k == 0 || i + 1 == length ? line[i] : pick(h[i + 1], line[i]);
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = pick(h[i], g[i + k - 1]);
}

// Takes the largest or smallest value of each channel over a rectangle of the set size, rows first
// and then columns, which works because a rectangle's extremum is the extremum of its row extrema.
FloatImage morphology(const FloatImage& input, const Effect& effect) {
  auto dilate = effect.morphology_mode() == MorphologyMode::DILATE;
  auto size = effect.morphology_size();
  // Sizes are odd, so size = 2 r + 1 and a padded line of w + 2 rx values has the n + k - 1 that
  // running_extremum expects. Size 5 dilating a width of 10 gives rx = 2, w = 14 and a line of 18.
  auto rx = size.width / 2, ry = size.height / 2;
  // Dilation grows the image by the half-size; erosion keeps its box (outside is transparent).
  auto gx = dilate ? rx : 0, gy = dilate ? ry : 0;
  auto w = input.width + 2 * gx, h = input.height + 2 * gy;
  auto pick = [dilate](float a, float b) { return dilate ? std::max(a, b) : std::min(a, b); };
  // Across: each output column x of the grown box covers input columns x − gx − rx .. + rx.
  std::vector<float> across(std::size_t{w} * input.height * 4);
  run_bands(input.height, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<float> line(w + 2 * rx), result(w), g, hh;
    for (auto y = begin; y < end; ++y) {
      for (int c = 0; c < 4; ++c) {
        // The zero padding is transparent, so erosion eats into the image from its borders.
        std::fill(line.begin(), line.end(), 0.0f);
        for (std::uint32_t x = 0; x < input.width; ++x) line[x + gx + rx] = input.row(y)[std::size_t{x} * 4 + c];
        running_extremum(line.data(), w, size.width, result.data(), g, hh, pick);
        for (std::uint32_t x = 0; x < w; ++x) across[(std::size_t{y} * w + x) * 4 + c] = result[x];
      }
    }
  });
  auto out = blank(input.left - gx, input.top - gy, w, h);
  run_bands(w, [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<float> line(h + 2 * ry), result(h), g, hh;
    for (auto x = begin; x < end; ++x) {
      for (int c = 0; c < 4; ++c) {
        std::fill(line.begin(), line.end(), 0.0f);
        for (std::uint32_t y = 0; y < input.height; ++y) line[y + gy + ry] = across[(std::size_t{y} * w + x) * 4 + c];
        running_extremum(line.data(), h, size.height, result.data(), g, hh, pick);
        for (std::uint32_t y = 0; y < h; ++y) out.row(y)[std::size_t{x} * 4 + c] = result[y];
      }
    }
  });
  return out;
}

FloatImage evaluate(const Image& image) {
  if (image.bitmap != nullptr) return read_bitmap(*image.bitmap);
  // A chain without a bitmap at its end starts from an image of zero size.
  if (image.effect == nullptr) return {};
  const auto& effect = *image.effect;
  auto input = evaluate(effect.input());
  switch (effect.kind()) {
    case EffectKind::COLOR_MATRIX:
      return color_matrix(std::move(input), effect);
    case EffectKind::SHADOW:
      return shadow(input, effect);
    case EffectKind::MORPHOLOGY:
      return morphology(input, effect);
  }
  return {};
}

std::uint8_t effectUnorm8(float v) noexcept {
  // NaN fails the first comparison and becomes 0. Adding 0.5 rounds to nearest, so 0.5 gives 128.
  v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

}  // namespace

HRESULT Effect::SetColorMatrix(const Matrix5x4F& matrix) noexcept {
  if (kind_ != EffectKind::COLOR_MATRIX) return com::E_INVALIDARG;
  matrix_ = matrix;
  return com::S_OK;
}
HRESULT Effect::SetClampOutput(bool clamp) noexcept {
  if (kind_ != EffectKind::COLOR_MATRIX) return com::E_INVALIDARG;
  clamp_ = clamp;
  return com::S_OK;
}
HRESULT Effect::SetBlurStandardDeviation(float sigma) noexcept {
  // At the limit of 250 the blur radius is 750 pixels. The finite check also keeps out NaN.
  if (kind_ != EffectKind::SHADOW || !std::isfinite(sigma) || sigma < 0 || sigma > 250) return com::E_INVALIDARG;
  sigma_ = sigma;
  return com::S_OK;
}
HRESULT Effect::SetShadowColor(const ColorF& color) noexcept {
  if (kind_ != EffectKind::SHADOW) return com::E_INVALIDARG;
  shadow_color_ = color;
  return com::S_OK;
}
HRESULT Effect::SetMorphologyMode(MorphologyMode mode) noexcept {
  if (kind_ != EffectKind::MORPHOLOGY || static_cast<std::uint32_t>(mode) > 1) return com::E_INVALIDARG;
  morphology_mode_ = mode;
  return com::S_OK;
}
HRESULT Effect::SetMorphologySize(std::uint32_t width, std::uint32_t height) noexcept {
  // An odd size has a centre pixel, which morphology needs for its half-size; 99 is thus the
  // largest that passes.
  if (kind_ != EffectKind::MORPHOLOGY || width < 1 || width > 100 || height < 1 || height > 100 || width % 2 == 0 ||
      height % 2 == 0) {
    return com::E_INVALIDARG;
  }
  morphology_size_ = {width, height};
  return com::S_OK;
}

Result<std::shared_ptr<Effect>> DeviceContext2D::CreateEffect(EffectKind kind) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (static_cast<std::uint32_t>(kind) > 2) return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<Effect>(kind);
}

void DeviceContext2D::DrawImage(const Image& image, PointF offset, InterpolationMode mode, CompositeMode composite) {
  if (!drawing_ || target_ == nullptr) return fail(com::D2DERR_WRONG_STATE);
  if (image.bitmap == nullptr && image.effect == nullptr) return fail(com::E_INVALIDARG);
  // Surfaces are compared, not textures, so a second texture over the target's surface is refused
  // too.
  if (image.bitmap != nullptr && image.bitmap->texture()->surface() == target_->texture()->surface()) {
    return fail(com::D2DERR_BITMAP_BOUND_AS_TARGET);
  }
  auto& target = *target_->texture();
  const auto& td = target.GetDesc();
  if (td.format != Format::B8G8R8A8_UNORM && td.format != Format::R8G8B8A8_UNORM) return fail(com::E_NOTIMPL);
  auto source = evaluate(image);
  if (source.width == 0 || source.height == 0) return;
  // Target pixel centre (x + 0.5) samples the image at x + 0.5 − origin; whole offsets copy.
  double ox = double(source.left) + offset.x + transform_.dx;
  double oy = double(source.top) + offset.y + transform_.dy;
  auto whole = ox == std::floor(ox) && oy == std::floor(oy);
  if (!whole && mode == InterpolationMode::NEAREST_NEIGHBOR) {
    // An origin of 2.5 rounds to 3 and -0.5 to 0, after which pixels map one to one.
    ox = std::floor(ox + 0.5);
    oy = std::floor(oy + 0.5);
    whole = true;
  }
  auto reach = whole ? 0 : 1;
  auto x0 = std::max<std::int64_t>(0, std::int64_t(std::floor(ox))),
       y0 = std::max<std::int64_t>(0, std::int64_t(std::floor(oy)));
  auto x1 = std::min<std::int64_t>(td.width, std::int64_t(std::floor(ox)) + source.width + reach);
  auto y1 = std::min<std::int64_t>(td.height, std::int64_t(std::floor(oy)) + source.height + reach);
  if (x0 >= x1 || y0 >= y1) return;
  // Outside the image is transparent, which fades the edges in the fractional case.
  auto at = [&](std::int64_t x, std::int64_t y, int c) {
    if (x < 0 || y < 0 || x >= source.width || y >= source.height) return 0.0f;
    return source.row(std::uint32_t(y))[std::size_t(x) * 4 + std::size_t(c)];
  };
  auto bgr = td.format == Format::B8G8R8A8_UNORM;
  auto copy = composite == CompositeMode::SOURCE_COPY;
  auto* base = target.pixels().data();
  run_bands(std::uint32_t(y1 - y0), [&](std::uint32_t begin, std::uint32_t end) {
    for (auto row = begin; row < end; ++row) {
      auto y = y0 + row;
      auto* t = base + std::size_t(y) * target.row_pitch();
      for (auto x = x0; x < x1; ++x) {
        float s[4];
        if (whole) {
          for (int c = 0; c < 4; ++c) s[c] = at(x - std::int64_t(ox), y - std::int64_t(oy), c);
        } else {
          // At ox = 2.25, pixel x = 2 has sx = -0.25, so ix = -1 and fx = 0.75: it takes 0.75 of
          // column 0 and nothing from outside.
          double sx = x + 0.5 - ox - 0.5, sy = y + 0.5 - oy - 0.5;
          auto ix = std::int64_t(std::floor(sx)), iy = std::int64_t(std::floor(sy));
          auto fx = float(sx - ix), fy = float(sy - iy);
          for (int c = 0; c < 4; ++c) {
            s[c] = (at(ix, iy, c) * (1 - fx) + at(ix + 1, iy, c) * fx) * (1 - fy) +
                   (at(ix, iy + 1, c) * (1 - fx) + at(ix + 1, iy + 1, c) * fx) * fy;
          }
        }
        auto* p = t + std::size_t(x) * 4;
        float d[4] = {p[bgr ? 2 : 0] / 255.0f, p[1] / 255.0f, p[bgr ? 0 : 2] / 255.0f, p[3] / 255.0f};
        // Source over destination in premultiplied form: d = s + d (1 - alpha). SOURCE_COPY drops
        // the old pixel, but only inside the drawn region.
        float keep = copy ? 0.0f : 1.0f - s[3];
        for (int c = 0; c < 4; ++c) d[c] = s[c] + d[c] * keep;
        p[bgr ? 2 : 0] = effectUnorm8(d[0]);
        p[1] = effectUnorm8(d[1]);
        p[bgr ? 0 : 2] = effectUnorm8(d[2]);
        p[3] = effectUnorm8(d[3]);
      }
    }
  });
}

}  // namespace velmor::gpu
