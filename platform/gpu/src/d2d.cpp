/*
 * Draws bitmaps and solid colours into textures on the CPU behind Direct2D-style device, context
 * and bitmap calls. Drawing happens between BeginDraw and EndDraw; drawing calls return nothing
 * and report trouble through fail(), and EndDraw returns result_. DrawBitmap folds the source and
 * destination rectangles and the context's transform into one affine map, then takes one of two
 * paths: pixman composites onto 8-bit targets, while half-float targets get a direct blend that
 * needs unit scale and whole-pixel offsets. Both paths and Clear split the target rows into bands,
 * so a band must write its own rows alone.
 */
#include <velmor_gpu/d2d.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <pixman.h>

#include "surface.hpp"
#include <velmor_gpu/band_pool.hpp>
#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::gpu {
namespace {

// B8G8R8X8 has no alpha to read, so it is accepted just when the bitmap ignores alpha. Formats not
// named here cannot be drawn.
bool drawable_format(Format format, AlphaMode alpha) noexcept {
  switch (format) {
    case Format::B8G8R8A8_UNORM:
    case Format::R8G8B8A8_UNORM:
    case Format::R16G16B16A16_FLOAT:
      return true;
    case Format::B8G8R8X8_UNORM:
      return alpha == AlphaMode::IGNORE;
    default:
      return false;
  }
}

// Adding half before the cast rounds to nearest: 0.5 gives 127.5 + 0.5 = 128. The clamp keeps the
// result within a byte.
std::uint8_t unorm8(float v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// Affine map x' = a x + c y + e, y' = b x + d y + f, in double.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  // This map runs first, next second. A scale by 2 followed by a move of 10 takes x = 3 to 6 and
  // then 16; the other order would give 26.
  [[nodiscard]] Affine then(const Affine& next) const noexcept {
    return {next.a * a + next.c * b, next.b * a + next.d * b,          next.a * c + next.c * d,
            next.b * c + next.d * d, next.a * e + next.c * f + next.e, next.b * e + next.d * f + next.f};
  }
  [[nodiscard]] std::pair<double, double> apply(double x, double y) const noexcept {
    return {a * x + c * y + e, b * x + d * y + f};
  }
};

// An 8-bit source for pixman: the texture's own rows, or B8G8R8A8 rounded from RGBA16F.
struct SourceRows {
  pixman_format_code_t format;
  // Points into the texture or into converted, so this struct must outlive the images made over
  // it. Moving it keeps the pointer valid; a copy would still point at the first one's buffer.
  std::uint8_t* bits;
  int stride;
  std::vector<std::uint8_t> converted;
};

// The returned bits start at (left, top), so pixman sees the rectangle as an image of its own.
// 8-bit textures are used in place with their own pitch; half-float ones are converted into a
// tight buffer of width * 4 bytes per row.
SourceRows source_rows(const Bitmap& bitmap, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                       std::uint32_t height) {
  const auto& texture = *bitmap.texture();
  auto opaque = bitmap.properties().alpha == AlphaMode::IGNORE;
  auto pitch = texture.row_pitch();
  auto format = texture.GetDesc().format;
  auto* base = texture.pixels().data();
  if (format == Format::R16G16B16A16_FLOAT) {
    // These codes mean R, G, B, A byte order on a little-endian machine. The x variant makes
    // pixman take alpha as 1.
    SourceRows rows{opaque ? PIXMAN_x8b8g8r8 : PIXMAN_a8b8g8r8, nullptr, static_cast<int>(width * 4), {}};
    rows.converted.resize(std::size_t{width} * height * 4);
    run_bands(height, [&](std::uint32_t begin, std::uint32_t end) {
      for (auto y = begin; y < end; ++y) {
        halves_to_unorm8(reinterpret_cast<const std::uint16_t*>(base + std::size_t{top + y} * pitch + left * 8),
                         rows.converted.data() + std::size_t{y} * width * 4, std::size_t{width} * 4);
      }
    });
    rows.bits = rows.converted.data();
    return rows;
  }
  auto bgra = format == Format::B8G8R8A8_UNORM || format == Format::B8G8R8X8_UNORM;
  auto code = bgra ? (opaque ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8) : (opaque ? PIXMAN_x8b8g8r8 : PIXMAN_a8b8g8r8);
  return SourceRows{code, base + std::size_t{top} * pitch + std::size_t{left} * 4, static_cast<int>(pitch), {}};
}

// These operators expect premultiplied colour, as does the float path. SOURCE_OVER leaves the
// switch for the shared return.
pixman_op_t pixman_op(PrimitiveBlend blend) noexcept {
  switch (blend) {
    case PrimitiveBlend::ADD:
      return PIXMAN_OP_ADD;
    case PrimitiveBlend::COPY:
      return PIXMAN_OP_SRC;
    case PrimitiveBlend::SOURCE_OVER:
      break;
  }
  return PIXMAN_OP_OVER;
}

// Exact float copy (with opacity and blend) of source pixels onto a float target, pixel for pixel
// at a whole-pixel offset.
void draw_float_identity(const Bitmap& bitmap, Texture2D& target, std::int64_t ox, std::int64_t oy, std::uint32_t sl,
                         std::uint32_t st, std::uint32_t sw, std::uint32_t sh, float opacity, PrimitiveBlend blend) {
  const auto& src = *bitmap.texture();
  auto sformat = src.GetDesc().format;
  auto opaque = bitmap.properties().alpha == AlphaMode::IGNORE;
  const auto& td = target.GetDesc();
  // (ox, oy) is where source pixel (sl, st) lands and may be negative, so the clip to the target
  // is done in signed 64-bit numbers.
  auto x0 = std::max<std::int64_t>(ox, 0), y0 = std::max<std::int64_t>(oy, 0);
  auto x1 = std::min<std::int64_t>(ox + sw, td.width), y1 = std::min<std::int64_t>(oy + sh, td.height);
  if (x0 >= x1 || y0 >= y1) return;
  auto* tbase = target.pixels().data();
  auto* sbase = src.pixels().data();
  auto columns = static_cast<std::size_t>(x1 - x0);
  // Clipping on the left skips as many source pixels: with ox = -10 and sl = 4, x0 is 0 and the
  // first source column is 14.
  auto first = static_cast<std::size_t>(x0 - ox + sl);
  run_bands(static_cast<std::uint32_t>(y1 - y0), [&](std::uint32_t begin, std::uint32_t end) {
    // Whole rows convert at once; the blend runs on floats.
    std::vector<float> source(columns * 4), under(columns * 4);
    for (auto row = begin; row < end; ++row) {
      auto y = y0 + row;
      auto* t = reinterpret_cast<std::uint16_t*>(tbase + std::size_t(y) * target.row_pitch()) + std::size_t(x0) * 4;
      auto sy = static_cast<std::size_t>(y - oy + st);
      const auto* srow = sbase + sy * src.row_pitch();
      if (sformat == Format::R16G16B16A16_FLOAT) {
        halves_to_floats(reinterpret_cast<const std::uint16_t*>(srow) + first * 4, source.data(), columns * 4);
      } else {
        auto bgr = sformat != Format::R8G8B8A8_UNORM;
        for (std::size_t i = 0; i < columns; ++i) {
          const auto* p = srow + (first + i) * 4;
          auto* s = source.data() + i * 4;
          // Whatever the source's byte order, s holds R, G, B, A, the order of the half-float
          // target.
          s[0] = p[bgr ? 2 : 0] / 255.0f;
          s[1] = p[1] / 255.0f;
          s[2] = p[bgr ? 0 : 2] / 255.0f;
          s[3] = p[3] / 255.0f;
        }
      }
      if (opaque) {
        // Must come before the blend, which would otherwise take the ignored fourth channel as
        // coverage.
        for (std::size_t i = 0; i < columns; ++i) source[i * 4 + 3] = 1.0f;
      }
      if (blend == PrimitiveBlend::COPY) {
        // A copy scales all four channels by opacity and takes nothing from the target.
        for (auto& v : source) v *= opacity;
      } else {
        halves_to_floats(t, under.data(), columns * 4);
        auto over = blend == PrimitiveBlend::SOURCE_OVER;
        for (std::size_t i = 0; i < columns * 4; i += 4) {
          // Computed before the inner loop overwrites the source alpha. Alpha 0.5 at opacity 0.5
          // keeps 0.75 of the pixel underneath; ADD keeps all of it.
          float keep = over ? 1.0f - source[i + 3] * opacity : 1.0f;
          for (std::size_t k = 0; k < 4; ++k) source[i + k] = source[i + k] * opacity + under[i + k] * keep;
        }
      }
      floats_to_halves(source.data(), t, columns * 4);
    }
  });
}

}  // namespace

HRESULT Bitmap::CopyFromMemory(const void* data, std::uint32_t pitch) {
  auto& device = *texture_->GetDevice();
  if (auto lost = device.GetDeviceRemovedReason(); com::failed(lost)) return lost;
  const auto& desc = texture_->GetDesc();
  // The pitch may exceed a row's bytes but not fall short of them: a half-float bitmap 100 pixels
  // wide needs at least 800.
  if (data == nullptr || pitch < desc.width * bytes_per_pixel(desc.format)) return com::E_INVALIDARG;
  device.GetImmediateContext().UpdateSubresource(*texture_, 0, nullptr, data, pitch);
  return com::S_OK;
}

Result<std::shared_ptr<D2DDevice>> D2D1CreateDevice(const std::shared_ptr<Device>& device) {
  if (device == nullptr) return std::unexpected(com::E_INVALIDARG);
  if (auto failure = device_defaults().create_2d_failure; com::failed(failure)) return std::unexpected(failure);
  if (auto lost = device->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  return std::make_shared<D2DDevice>(device);
}

Result<std::shared_ptr<DeviceContext2D>> D2DDevice::CreateDeviceContext() {
  return std::make_shared<DeviceContext2D>(device_);
}

Result<std::shared_ptr<Bitmap>> DeviceContext2D::CreateBitmapFromDxgiSurface(std::shared_ptr<Texture2D> surface,
                                                                             const BitmapProperties& properties) {
  if (surface == nullptr) return std::unexpected(com::E_INVALIDARG);
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  const auto& desc = surface->GetDesc();
  if (surface->device_identity() != device_.get()) return std::unexpected(com::E_INVALIDARG);
  // The format in properties must equal the surface's exactly; nothing is converted or filled in.
  if (desc.format != properties.format || !drawable_format(desc.format, properties.alpha)) {
    return std::unexpected(com::D2DERR_UNSUPPORTED_PIXEL_FORMAT);
  }
  // A surface brings its own bind flags, so a target bitmap needs this check. CreateBitmap has no
  // need of it, as it sets the render-target flag itself.
  if ((properties.options & BITMAP_OPTIONS_TARGET) != 0 && (desc.bind_flags & BIND_RENDER_TARGET) == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<Bitmap>(std::move(surface), properties);
}

Result<std::shared_ptr<Bitmap>> DeviceContext2D::CreateBitmap(SizeU size, const BitmapProperties& properties) {
  if (!drawable_format(properties.format, properties.alpha)) {
    return std::unexpected(com::D2DERR_UNSUPPORTED_PIXEL_FORMAT);
  }
  TextureDesc desc{.width = size.width,
                   .height = size.height,
                   .format = properties.format,
                   .bind_flags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET};
  auto texture = device_->CreateTexture2D(desc);
  if (!texture) return std::unexpected(texture.error());
  return std::make_shared<Bitmap>(std::move(*texture), properties);
}

void DeviceContext2D::BeginDraw() noexcept {
  drawing_ = true;
  // Drops a result left over from an earlier batch.
  result_ = com::S_OK;
}

HRESULT DeviceContext2D::EndDraw() noexcept {
  if (!drawing_) return com::D2DERR_WRONG_STATE;
  drawing_ = false;
  // A lost device takes precedence over result_; Direct2D callers answer this code by recreating
  // their device resources.
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return com::D2DERR_RECREATE_TARGET;
  return std::exchange(result_, com::S_OK);
}

void DeviceContext2D::Clear(const ColorF& color) {
  if (!drawing_ || target_ == nullptr) return fail(com::D2DERR_WRONG_STATE);
  auto& texture = *target_->texture();
  const auto& desc = texture.GetDesc();
  auto a = std::clamp(color.a, 0.0f, 1.0f);
  // Done before the multiplication below, so an alpha-ignoring target stores the colour at full
  // strength.
  if (target_->properties().alpha == AlphaMode::IGNORE) a = 1.0f;
  // The given colour is straight, the stored one premultiplied: (1, 0.5, 0, 0.5) becomes (0.5,
  // 0.25, 0, 0.5), or bytes 0, 64, 128, 128 in a BGRA target.
  float rgba[4] = {std::clamp(color.r, 0.0f, 1.0f) * a, std::clamp(color.g, 0.0f, 1.0f) * a,
                   std::clamp(color.b, 0.0f, 1.0f) * a, a};
  auto pitch = texture.row_pitch();
  // Every row is filled whole: a recycled block need not be zeroed first.
  const std::uint32_t pixel_bytes = desc.format == Format::R16G16B16A16_FLOAT ? 8 : 4;
  // The fill covers the whole block just when there is no row padding and no further slice; those
  // bytes would keep old contents.
  if (desc.array_size == 1 && pitch == desc.width * pixel_bytes) texture.surface()->overwrite_all();
  auto* base = texture.pixels().data();
  if (desc.format == Format::R16G16B16A16_FLOAT) {
    std::uint16_t h[4];
    for (int k = 0; k < 4; ++k) h[k] = float_to_half(rgba[k]);
    std::uint64_t pixel;
    std::memcpy(&pixel, h, sizeof pixel);
    run_bands(desc.height, [&](std::uint32_t begin, std::uint32_t end) {
      for (auto y = begin; y < end; ++y) {
        auto* row = reinterpret_cast<std::uint64_t*>(base + std::size_t{y} * pitch);
        std::fill(row, row + desc.width, pixel);
      }
    });
    return;
  }
  auto bgr = desc.format != Format::R8G8B8A8_UNORM;
  std::uint8_t px[4] = {unorm8(rgba[bgr ? 2 : 0]), unorm8(rgba[1]), unorm8(rgba[bgr ? 0 : 2]), unorm8(rgba[3])};
  std::uint32_t word;
  std::memcpy(&word, px, 4);
  run_bands(desc.height, [&](std::uint32_t begin, std::uint32_t end) {
    for (auto y = begin; y < end; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(base + std::size_t{y} * pitch);
      std::fill(row, row + desc.width, word);
    }
  });
}

void DeviceContext2D::DrawBitmap(const Bitmap& bitmap, const RectF* destination, float opacity, InterpolationMode mode,
                                 const RectF* source) {
  if (!drawing_ || target_ == nullptr) return fail(com::D2DERR_WRONG_STATE);
  if ((bitmap.properties().options & BITMAP_OPTIONS_CANNOT_DRAW) != 0) return fail(com::D2DERR_BITMAP_CANNOT_DRAW);
  // Compares the storage and not the bitmap objects, so two bitmaps over one surface are caught.
  // Bands would otherwise read rows that others are writing.
  if (bitmap.texture()->surface() == target_->texture()->surface()) return fail(com::D2DERR_BITMAP_BOUND_AS_TARGET);
  if (bitmap.texture()->device_identity() != device_.get()) return fail(com::E_INVALIDARG);
  // The negated form also returns for NaN, as do the rectangle tests below.
  if (!(opacity > 0.0f)) return;
  opacity = std::min(opacity, 1.0f);
  auto size = bitmap.GetPixelSize();
  RectF src = source != nullptr ? *source : RectF{0, 0, float(size.width), float(size.height)};
  src.left = std::max(src.left, 0.0f);
  src.top = std::max(src.top, 0.0f);
  src.right = std::min(src.right, float(size.width));
  src.bottom = std::min(src.bottom, float(size.height));
  if (!(src.right > src.left && src.bottom > src.top)) return;
  // Without a destination the clamped source is placed at the origin in its own size: 10-30 by
  // 10-20 gives 0-20 by 0-10.
  RectF dst = destination != nullptr ? *destination : RectF{0, 0, src.right - src.left, src.bottom - src.top};
  if (!(dst.right > dst.left && dst.bottom > dst.top)) return;

  // Whole pixels of the source rectangle; the pixman image covers exactly these.
  auto sl = static_cast<std::uint32_t>(std::floor(src.left));
  auto st = static_cast<std::uint32_t>(std::floor(src.top));
  auto sr = static_cast<std::uint32_t>(std::ceil(src.right));
  auto sb = static_cast<std::uint32_t>(std::ceil(src.bottom));
  auto sw = sr - sl, sh = sb - st;

  // Source pixel (relative to (sl, st)) to target pixel: rectangle mapping, then the transform.
  double sx = (double(dst.right) - dst.left) / (double(src.right) - src.left);
  double sy = (double(dst.bottom) - dst.top) / (double(src.bottom) - src.top);
  // The offset makes up for the outward rounding. With src.left 10.5, sl 10, scale 2 and dst.left
  // 0, pixel 10 starts at -1 and position 10.5 lands on 0.
  Affine rect{sx, 0, 0, sy, dst.left + (double(sl) - src.left) * sx, dst.top + (double(st) - src.top) * sy};
  const auto& m = transform_;
  auto forward = rect.then(Affine{m.m11, m.m12, m.m21, m.m22, m.dx, m.dy});
  auto det = forward.a * forward.d - forward.b * forward.c;
  // The inverse below divides by det. A map that flattens the bitmap to a line or a point draws
  // nothing.
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return;

  auto& target = *target_->texture();
  const auto& td = target.GetDesc();
  if (td.format == Format::R16G16B16A16_FLOAT) {
    auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
    // The scale must match exactly, while an offset may miss a whole number by less than 1e-6,
    // which llround removes: 12.0000004 draws at 12, but 12.5 fails. Source and target pixels then
    // pair up one to one, so mode plays no part.
    if (forward.a != 1.0 || forward.d != 1.0 || forward.b != 0.0 || forward.c != 0.0 || !whole(forward.e) ||
        !whole(forward.f)) {
      return fail(com::E_NOTIMPL);
    }
    return draw_float_identity(bitmap, target, std::llround(forward.e), std::llround(forward.f), sl, st, sw, sh,
                               opacity, blend_);
  }

  // Target pixels the mapped source can touch: the filter reaches a source pixel beyond the
  // rectangle, which magnification widens, and one target pixel of margin.
  double xs[4], ys[4];
  std::tie(xs[0], ys[0]) = forward.apply(-1, -1);
  std::tie(xs[1], ys[1]) = forward.apply(sw + 1.0, -1);
  std::tie(xs[2], ys[2]) = forward.apply(-1, sh + 1.0);
  std::tie(xs[3], ys[3]) = forward.apply(sw + 1.0, sh + 1.0);
  // Rotation or mirroring can put any corner on any side, hence the minimum and maximum of all
  // four. For sw = 100 at scale 2 from the origin the corners span -2 to 202, and the range is -3
  // to 203 before it is clipped to the target.
  auto x0 = std::max(0.0, std::floor(*std::min_element(xs, xs + 4)) - 1);
  auto y0 = std::max(0.0, std::floor(*std::min_element(ys, ys + 4)) - 1);
  auto x1 = std::min(double(td.width), std::ceil(*std::max_element(xs, xs + 4)) + 1);
  auto y1 = std::min(double(td.height), std::ceil(*std::max_element(ys, ys + 4)) + 1);
  if (!(x1 > x0 && y1 > y0)) return;
  // The values are already clipped to the target, so they fit an int and are not negative.
  auto left = static_cast<int>(x0), top = static_cast<int>(y0);
  auto width = static_cast<int>(x1) - left, height = static_cast<int>(y1) - top;

  // pixman goes through target pixels and looks up where each one samples the source, so it needs
  // the inverse map.
  Affine inverse{forward.d / det,
                 -forward.b / det,
                 -forward.c / det,
                 forward.a / det,
                 (forward.c * forward.f - forward.d * forward.e) / det,
                 (forward.b * forward.e - forward.a * forward.f) / det};
  pixman_transform_t transform;
  pixman_transform_init_identity(&transform);
  // Entries are 16.16 fixed point, so 1/3 is stored as 21845/65536. The rows are (a, c, e) and (b,
  // d, f); the third keeps the 0, 0, 1 of the identity.
  transform.matrix[0][0] = pixman_double_to_fixed(inverse.a);
  transform.matrix[0][1] = pixman_double_to_fixed(inverse.c);
  // pixman truncates a sample position to its 7-bit filter weights; half a weight step turns the
  // truncation into rounding, which halves the error at hard edges.
  constexpr double kHalfWeightStep = 1.0 / 256.0;
  transform.matrix[0][2] = pixman_double_to_fixed(inverse.e + kHalfWeightStep);
  transform.matrix[1][0] = pixman_double_to_fixed(inverse.b);
  transform.matrix[1][1] = pixman_double_to_fixed(inverse.d);
  transform.matrix[1][2] = pixman_double_to_fixed(inverse.f + kHalfWeightStep);
  // A plain whole-pixel move needs neither transform nor filter; its offset goes into the source
  // coordinates of the composite call. The test is exact, so a near miss takes the transformed
  // route.
  auto identity = inverse.a == 1.0 && inverse.d == 1.0 && inverse.b == 0.0 && inverse.c == 0.0 &&
                  inverse.e == std::round(inverse.e) && inverse.f == std::round(inverse.f);

  auto rows = source_rows(bitmap, sl, st, sw, sh);
  auto op = pixman_op(blend_);
  // Any mode other than LINEAR samples the nearest pixel.
  auto filter = mode == InterpolationMode::LINEAR ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST;
  auto target_format = td.format == Format::R8G8B8A8_UNORM ? PIXMAN_a8b8g8r8 : PIXMAN_a8r8g8b8;
  if (target_->properties().alpha == AlphaMode::IGNORE) target_format = PIXMAN_x8r8g8b8;
  // The mask's alpha scales the source: opacity 0.5 gives 32768 of 65535. At full opacity no mask
  // is made.
  pixman_color_t mask_color{0, 0, 0, static_cast<std::uint16_t>(std::lround(opacity * 65535.0f))};
  auto* target_bits = target.pixels().data();
  auto target_pitch = static_cast<int>(target.row_pitch());

  // pixman images keep per-image state, so each band makes its own over the shared rows.
  run_bands(static_cast<std::uint32_t>(height), [&](std::uint32_t begin, std::uint32_t end) {
    // The images wrap this memory without owning it, so the unref calls free the image objects
    // alone. rows stays alive because run_bands returns only after the last band.
    auto* src_image =
        pixman_image_create_bits(rows.format, int(sw), int(sh), reinterpret_cast<uint32_t*>(rows.bits), rows.stride);
    auto* dst_image = pixman_image_create_bits(target_format, int(td.width), int(td.height),
                                               reinterpret_cast<uint32_t*>(target_bits), target_pitch);
    pixman_image_t* mask = opacity < 1.0f ? pixman_image_create_solid_fill(&mask_color) : nullptr;
    if (!identity) {
      pixman_image_set_transform(src_image, &transform);
      pixman_image_set_filter(src_image, filter, nullptr, 0);
    }
    pixman_image_set_repeat(src_image, PIXMAN_REPEAT_NONE);
    auto band_top = top + static_cast<int>(begin);
    // With a transform set, pixman passes the source coordinates through it, so they are given as
    // target positions and the offsets are 0. For a move by 30, inverse.e is -30 and ox is 30, so
    // target column 30 reads source column 0.
    auto ox = identity ? -static_cast<int>(inverse.e) : 0;
    auto oy = identity ? -static_cast<int>(inverse.f) : 0;
    // The height is the band's own, so bands share the target memory but write separate rows.
    pixman_image_composite32(op, src_image, mask, dst_image, left - ox, band_top - oy, 0, 0, left, band_top, width,
                             static_cast<int>(end - begin));
    if (mask != nullptr) pixman_image_unref(mask);
    pixman_image_unref(dst_image);
    pixman_image_unref(src_image);
  });
}

}  // namespace velmor::gpu
