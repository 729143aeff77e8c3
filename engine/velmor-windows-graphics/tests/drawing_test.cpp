/*
 * Draws lists of pictures into frames and compares the bytes read back with a double-precision
 * bilinear reference or with values worked out by hand. Pictures are uploaded or wrapped, put into
 * draw items, and mostly go through draw_and_read, which takes a frame from acquisition to
 * readback. The random inputs come from generators with fixed seeds, so a failing case number can
 * be repeated. The last tests draw into float targets and separate pictures instead of output
 * frames.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_gpu/band_pool.hpp>
#include <velmor_gpu/pixel_passes.hpp>
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/output_composition.hpp>

namespace velmor::graphics {
namespace {

using testing::make_canvas;
// The frame size shared by draw_and_read, reference_draw and the pixel lookups; their buffers must
// all match it.
constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 54;

// Premultiplied RGBA in [0, 1].
using Pixel = std::array<double, 4>;

struct Picture {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;  // premultiplied, rows packed
  [[nodiscard]] Pixel at(std::int64_t x, std::int64_t y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0, 0};  // outside: transparent
    const auto* p = &rgba[(std::size_t(y) * width + std::size_t(x)) * 4];
    return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
  }
};

// Smooth random content (a coarse random grid, bilinearly enlarged) with varying alpha.
Picture random_picture(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr int kGrid = 6;
  // The two extra columns and rows give the last pixels a right and lower neighbour. At width 48
  // there are 10 columns, and pixel 47 lies at 7.83, so it reads columns 7 and 8.
  std::vector<std::array<double, 4>> grid((width / kGrid + 2) * (height / kGrid + 2));
  for (auto& g : grid) g = {unit(rng), unit(rng), unit(rng), unit(rng)};
  auto cols = width / kGrid + 2;
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double gx = double(x) / kGrid, gy = double(y) / kGrid;
      auto ix = std::size_t(gx), iy = std::size_t(gy);
      double fx = gx - ix, fy = gy - iy;
      auto* p = &picture.rgba[(std::size_t{y} * width + x) * 4];
      double v[4];
      for (int k = 0; k < 4; ++k) {
        auto g = [&](std::size_t cx, std::size_t cy) { return grid[cy * cols + cx][k]; };
        v[k] = (g(ix, iy) * (1 - fx) + g(ix + 1, iy) * fx) * (1 - fy) +
               (g(ix, iy + 1) * (1 - fx) + g(ix + 1, iy + 1) * fx) * fy;
      }
      // Alpha is rounded first and the colours are scaled by the rounded byte, so no colour can
      // exceed its alpha and the pixel stays validly premultiplied.
      p[3] = static_cast<std::uint8_t>(std::lround(v[3] * 255));
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::lround(v[k] * p[3]));
    }
  }
  return picture;
}

// One drawing to check. Without a source the whole picture is used; without a destination the
// source keeps its size and starts at the origin.
struct Case {
  gpu::Matrix3x2F transform;
  float opacity;
  std::optional<gpu::RectF> source;
  std::optional<gpu::RectF> destination;
  bool additive;
};

// The scalar reference: bilinear taps at the pixel centre mapped back, outside the source
// rectangle transparent, then OVER or ADD, all in double.
void reference_draw(std::vector<Pixel>& target, const Picture& picture, const Case& c) {
  gpu::RectF src = c.source.value_or(gpu::RectF{0, 0, float(picture.width), float(picture.height)});
  gpu::RectF dst = c.destination.value_or(gpu::RectF{0, 0, src.right - src.left, src.bottom - src.top});
  // Scale from source to destination: a source 10 wide drawn 40 wide gives 4. An empty source
  // rectangle would divide by zero.
  double sx = (double(dst.right) - dst.left) / (double(src.right) - src.left);
  double sy = (double(dst.bottom) - dst.top) / (double(src.bottom) - src.top);
  const auto& m = c.transform;
  // source -> drawing space: x' = dst.left + (u - src.left) * sx; then the transform
  double a = m.m11 * sx, b = m.m12 * sx, cc = m.m21 * sy, d = m.m22 * sy;
  // The offset places src.left at dst.left before the transform is applied, and the next line
  // carries it through the transform's matrix and translation.
  double ox = dst.left - src.left * sx, oy = dst.top - src.top * sy;
  double e = ox * m.m11 + oy * m.m21 + m.dx, f = ox * m.m12 + oy * m.m22 + m.dy;
  // The mapping is inverted below, so the determinant must not be zero. The generated cases scale
  // by at least 0.5 and use destinations at least 8 high.
  double det = a * d - b * cc;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Starts from the pixel's centre, undoes the translation and applies the inverse matrix. The
      // final half converts from texel centres to texel indices: under the identity, x = 3 gives
      // 3.5 - 0.5 = 3 and lands on one texel with no blending.
      double px = x + 0.5 - e, py = y + 0.5 - f;
      double u = (d * px - cc * py) / det - 0.5, v = (-b * px + a * py) / det - 0.5;
      double fu = std::floor(u), fv = std::floor(v);
      auto tap = [&](double tx, double ty) {
        // Taps outside the source rectangle are transparent rather than repeated, so edges fade
        // out. Rounding outwards lets a texel that the rectangle only partly covers count in full.
        if (tx < std::floor(src.left) || ty < std::floor(src.top) || tx >= std::ceil(src.right) ||
            ty >= std::ceil(src.bottom)) {
          return Pixel{0, 0, 0, 0};
        }
        return picture.at(std::int64_t(tx), std::int64_t(ty));
      };
      auto p00 = tap(fu, fv), p10 = tap(fu + 1, fv), p01 = tap(fu, fv + 1), p11 = tap(fu + 1, fv + 1);
      double wx = u - fu, wy = v - fv;
      auto& t = target[std::size_t{y} * kWidth + x];
      Pixel s;
      for (int k = 0; k < 4; ++k) {
        // Opacity scales all four channels, alpha included, because the colours are premultiplied.
        s[k] = ((p00[k] * (1 - wx) + p10[k] * wx) * (1 - wy) + (p01[k] * (1 - wx) + p11[k] * wx) * wy) * c.opacity;
      }
      // Adding also sums alpha and stops at 1. Otherwise the target shows through by what the
      // source's alpha leaves free.
      for (int k = 0; k < 4; ++k) t[k] = c.additive ? std::min(1.0, t[k] + s[k]) : s[k] + t[k] * (1 - s[3]);
    }
  }
}

// The frame must be drawn before it is submitted, and submitted before its block is read. A failed
// readback is reported and gives an empty vector.
std::vector<std::uint8_t> draw_and_read(Canvas& canvas, std::span<const BitmapDrawItem> items, float clear_alpha) {
  auto frame = acquire_output_frame(canvas, kWidth, kHeight);
  EXPECT_TRUE(frame.has_value());
  EXPECT_EQ(draw_bitmap_items(canvas, frame->target, items, clear_alpha, 1, 1), com::S_OK);
  EXPECT_TRUE(submit_output_frame(canvas, *frame).has_value());
  auto rgba = read_frame_rgba(*frame->block);
  EXPECT_TRUE(rgba.has_value());
  return rgba.value_or(std::vector<std::uint8_t>{});
}

Case random_case(std::mt19937& rng, bool additive) {
  std::uniform_real_distribution<float> unit(0, 1);
  float angle = unit(rng) * 6.2831853f;
  float scale = 0.5f + unit(rng) * 1.5f;
  // Rotation with uniform scale, then a shift to a point within the frame. Each random value
  // advances the shared generator, so adding or moving one changes all later cases.
  Case c{gpu::Matrix3x2F{scale * std::cos(angle), scale * std::sin(angle), -scale * std::sin(angle),
                         scale * std::cos(angle), unit(rng) * kWidth, unit(rng) * kHeight},
         0.2f + 0.8f * unit(rng), std::nullopt, std::nullopt, additive};
  if (unit(rng) < 0.5f) {
    // The rectangle stays inside the 48 by 32 picture: right is at most 19 + 10 + 19 = 48 and
    // bottom at most 11 + 8 + 11 = 30.
    float l = std::floor(unit(rng) * 20), t = std::floor(unit(rng) * 12);
    c.source = gpu::RectF{l, t, l + 10 + std::floor(unit(rng) * 20), t + 8 + std::floor(unit(rng) * 12)};
  }
  if (unit(rng) < 0.5f) {
    // The destination is not rounded and may start left of or above the origin, so its edges fall
    // between pixels and its two axes scale differently.
    float l = unit(rng) * 10 - 5, t = unit(rng) * 10 - 5;
    c.destination = gpu::RectF{l, t, l + 10 + unit(rng) * 40, t + 8 + unit(rng) * 30};
  }
  return c;
}

TEST(Drawing, RandomTransformsMatchTheBilinearReferenceWithinTwoLevels) {
  auto canvas = make_canvas();
  std::mt19937 rng(29);
  auto background = random_picture(kWidth, kHeight, rng);
  auto picture = random_picture(48, 32, rng);
  auto background_texture = upload_rgba_image(*canvas, kWidth, kHeight, background.rgba);
  auto picture_texture = upload_rgba_image(*canvas, 48, 32, picture.rgba);
  ASSERT_TRUE(background_texture && picture_texture);
  for (int n = 0; n < 60; ++n) {
    // Every third case is additive, 20 of the 60.
    auto c = random_case(rng, n % 3 == 0);
    // Starts as opaque black to match the clear alpha of 1 used for the real frame. The background
    // goes through the same reference, so both sides draw two items in the same order.
    std::vector<Pixel> expected(std::size_t{kWidth} * kHeight, Pixel{0, 0, 0, 1});
    reference_draw(expected, background, Case{{}, 1.0f, std::nullopt, std::nullopt, false});
    reference_draw(expected, picture, c);
    BitmapDrawItem items[2] = {
        BitmapDrawItem{.picture = *background_texture},
        BitmapDrawItem{c.transform, *picture_texture, c.opacity, c.source, c.destination, c.additive}};
    auto rgba = draw_and_read(*canvas, items, 1.0f);
    ASSERT_EQ(rgba.size(), expected.size() * 4);
    int worst = 0;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      auto want = std::lround(expected[i / 4][i % 4] * 255);
      // Keeps the largest difference over all channels, so a failing case gives one message
      // instead of thousands.
      worst = std::max(worst, int(std::abs(rgba[i] - want)));
    }
    EXPECT_LE(worst, 2) << "case " << n << (c.additive ? " additive" : " over");
  }
}

TEST(Drawing, IdentityCopiesAreExactAndBandsNeverChangeTheBytes) {
  auto canvas = make_canvas();
  std::mt19937 rng(7);
  auto picture = random_picture(kWidth, kHeight, rng);
  auto texture = upload_rgba_image(*canvas, kWidth, kHeight, picture.rgba);
  ASSERT_TRUE(texture.has_value());
  BitmapDrawItem copy{.picture = *texture};
  // Over a fully transparent frame the target adds nothing, so even half-transparent pixels must
  // come back byte for byte.
  auto rgba = draw_and_read(*canvas, std::span(&copy, 1), 0.0f);
  EXPECT_EQ(rgba, picture.rgba);

  auto c = random_case(rng, false);
  BitmapDrawItem items[2] = {copy, BitmapDrawItem{c.transform, *texture, 0.7f, c.source, c.destination, false}};
  std::vector<std::vector<std::uint8_t>> results;
  // The results are compared without tolerance: splitting the work into bands must not move a
  // sampling position or a rounding.
  for (std::uint32_t threads : {1U, 2U, 8U}) {
    gpu::set_band_threads(threads);
    results.push_back(draw_and_read(*canvas, items, 1.0f));
  }
  gpu::set_band_threads(std::thread::hardware_concurrency());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(Drawing, ClearAlphaIsClampedAndAdditiveItemsSum) {
  auto canvas = make_canvas();
  // Values outside 0 to 1 are clamped, and 0.5 * 255 = 127.5 rounds up to 128. With no items, only
  // the clear itself is seen.
  for (auto [alpha, expected] : {std::pair{1.5f, 255}, {-1.0f, 0}, {0.5f, 128}}) {
    auto rgba = draw_and_read(*canvas, {}, alpha);
    EXPECT_EQ(rgba[3], expected) << alpha;
    EXPECT_EQ(rgba[0], 0);
  }
  std::vector<std::uint8_t> red(kWidth * kHeight * 4), green(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) {
    red[i] = 200, red[i + 3] = 255;
    green[i + 1] = 100, green[i] = 80, green[i + 3] = 128;
  }
  auto r = upload_rgba_image(*canvas, kWidth, kHeight, red);
  auto g = upload_rgba_image(*canvas, kWidth, kHeight, green);
  BitmapDrawItem items[2] = {BitmapDrawItem{.picture = *r}, BitmapDrawItem{.picture = *g, .additive = true}};
  auto rgba = draw_and_read(*canvas, items, 1.0f);
  // Red sums to 200 + 80 = 280 and alpha to 255 + 128 = 383, and both stop at 255 instead of
  // wrapping; green is 0 + 100.
  EXPECT_EQ((std::vector<int>{rgba[0], rgba[1], rgba[2], rgba[3]}), (std::vector<int>{255, 100, 0, 255}));
}

TEST(Drawing, ScaleHalvesAnIdentityItemAtTheOrigin) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> white(kWidth * kHeight * 4, 255);
  auto picture = upload_rgba_image(*canvas, kWidth, kHeight, white);
  auto frame = acquire_output_frame(*canvas, kWidth, kHeight);
  BitmapDrawItem item{.picture = *picture};
  // The last two arguments scale the whole drawing, so a picture of 96 by 54 should cover only 48
  // by 27.
  ASSERT_EQ(draw_bitmap_items(*canvas, frame->target, std::span(&item, 1), 1.0f, 0.5f, 0.5f), com::S_OK);
  ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
  auto rgba = *read_frame_rgba(*frame->block);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return rgba[(y * kWidth + x) * 4]; };
  EXPECT_EQ(at(10, 10), 255);
  // The probes lie two pixels past the expected edge, clear of any blending there, and must show
  // the black clear.
  EXPECT_EQ(at(kWidth / 2 + 2, 10), 0);
  EXPECT_EQ(at(10, kHeight / 2 + 2), 0);
}

TEST(Drawing, AlphaIgnoredPicturesDrawOpaqueAndFloatPicturesRoundToEightBits) {
  auto canvas = make_canvas();
  // B8G8R8X8 with an alpha byte of 0 in memory still draws opaque.
  std::vector<std::uint8_t> bgrx(4 * 4 * 4);
  // Memory order is blue, green, red, so the bytes 10, 20, 30 must read back as 30, 20, 10.
  for (std::size_t i = 0; i < bgrx.size(); i += 4) bgrx[i] = 10, bgrx[i + 1] = 20, bgrx[i + 2] = 30, bgrx[i + 3] = 0;
  auto texture = testing::make_texture(
      *canvas,
      gpu::TextureDesc{
          .width = 4, .height = 4, .format = gpu::Format::B8G8R8X8_UNORM, .bind_flags = gpu::BIND_SHADER_RESOURCE},
      bgrx);
  auto bitmap = canvas->d2d_context->CreateBitmapFromDxgiSurface(
      texture, gpu::BitmapProperties{.format = gpu::Format::B8G8R8X8_UNORM, .alpha = gpu::AlphaMode::IGNORE});
  ASSERT_TRUE(bitmap.has_value());
  // RGBA16F: 0.5 rounds to 128, values above 1 clamp.
  auto float_texture = create_canvas_texture(*canvas, 4, 4, gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET);
  ASSERT_TRUE(float_texture.has_value());
  auto* halves = reinterpret_cast<std::uint16_t*>((*float_texture)->pixels().data());
  for (int i = 0; i < 16; ++i) {
    halves[i * 4] = gpu::float_to_half(0.5f), halves[i * 4 + 1] = gpu::float_to_half(2.0f);
    halves[i * 4 + 2] = gpu::float_to_half(0.0f), halves[i * 4 + 3] = gpu::float_to_half(1.0f);
  }
  auto float_picture = wrap_float_target_bitmap(*canvas, *float_texture);
  ASSERT_TRUE(float_picture.has_value());
  // The second item is moved 8 pixels right, clear of the 4-wide first one, so the probe at x = 9
  // hits its column 1.
  BitmapDrawItem items[2] = {BitmapDrawItem{.picture = CanvasTexture{*bitmap, {}}},
                             BitmapDrawItem{.transform = {1, 0, 0, 1, 8, 0}, .picture = *float_picture}};
  auto rgba = draw_and_read(*canvas, items, 0.0f);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &rgba[(y * kWidth + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(1, 1), (std::vector<int>{30, 20, 10, 255}));
  EXPECT_EQ(at(9, 1), (std::vector<int>{128, 255, 0, 255}));
}

TEST(Drawing, DrawsIntoFloatTargetsAreExactIdentityCopiesOnly) {
  auto canvas = make_canvas();
  auto source = create_canvas_texture(*canvas, 8, 8, gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET);
  auto target = create_canvas_texture(*canvas, 8, 8, gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET);
  auto* halves = reinterpret_cast<std::uint16_t*>((*source)->pixels().data());
  // Neighbouring values differ by 0.001, less than the 0.0039 between two 8-bit levels, so a
  // detour through bytes would show in the exact comparison.
  for (int i = 0; i < 64 * 4; ++i) halves[i] = gpu::float_to_half(0.001f * float(i));  // finer than 8 bits
  auto picture = wrap_float_target_bitmap(*canvas, *source);
  auto target_picture = wrap_float_target_bitmap(*canvas, *target);
  BitmapDrawItem copy{.picture = *picture};
  ASSERT_EQ(draw_bitmap_items(*canvas, target_picture->picture, std::span(&copy, 1), 0.0f, 1, 1), com::S_OK);
  EXPECT_TRUE(std::equal(halves, halves + 64 * 4, reinterpret_cast<const std::uint16_t*>((*target)->pixels().data())));
  // A quarter turn that maps (x, y) to (8 - y, x) and so stays on the 8 by 8 target. It is refused
  // because of the transform, not because it misses the target.
  BitmapDrawItem rotated{.transform = {0, 1, -1, 0, 8, 0}, .picture = *picture};
  EXPECT_EQ(draw_bitmap_items(*canvas, target_picture->picture, std::span(&rotated, 1), 0.0f, 1, 1), com::E_NOTIMPL);
}

TEST(Drawing, RenderedPicturesRefuseSizesOutsideTheCanvasLimits) {
  auto canvas = make_canvas();
  for (auto [w, h] : {std::pair{0U, 1U}, {8193U, 1U}}) {
    auto picture = render_bitmap_items(*canvas, w, h, {}, 1.0f);
    ASSERT_FALSE(picture.has_value());
    EXPECT_EQ(picture.error().code, com::E_INVALIDARG);
  }
  // An empty item list is accepted at a valid size, which shows that the refusals above come from
  // the size.
  auto picture = render_bitmap_items(*canvas, 4, 4, {}, 1.0f);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->picture->GetPixelSize(), (gpu::SizeU{4, 4}));
}

}  // namespace
}  // namespace velmor::graphics
