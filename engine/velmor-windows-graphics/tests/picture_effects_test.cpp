/*
 * Tests picture effects by uploading small synthetic pictures, running colour adjustment, layer
 * shadows or plain morphology on them, and reading the resulting texture bytes back. Expected
 * values come from pixels worked by hand or from slow scalar loops in the tests. Rgba is the
 * common form on both sides: upload sends it to the canvas and read turns a result back into it.
 * Its lookup returns zero outside the picture, so the scalar loops see transparent surroundings.
 */
#include <velmor_graphics/picture_effects.hpp>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/image_upload.hpp>

namespace velmor::graphics::picture_effects_test {
namespace {

using testing::make_canvas;

// R, G, B, A premultiplied bytes, rows packed.
struct Rgba {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
  // Coordinates are signed so that a window or an offset can run past an edge and read 0. Only x
  // and y are checked; c must be 0 to 3.
  [[nodiscard]] std::uint8_t at(std::int64_t x, std::int64_t y, int c) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return bytes[(std::size_t(y) * width + std::size_t(x)) * 4 + std::size_t(c)];
  }
};

// A B8G8R8A8 picture read back as R, G, B, A.
Rgba read(const CanvasTexture& picture) {
  const auto& texture = *picture.picture->texture();
  auto size = picture.picture->GetPixelSize();
  Rgba out{size.width, size.height, std::vector<std::uint8_t>(std::size_t{size.width} * size.height * 4)};
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // Source rows are stepped by the texture's own pitch, which can be larger than width * 4,
      // while the output rows are packed.
      const auto* p = texture.pixels().data() + std::size_t{y} * texture.row_pitch() + std::size_t{x} * 4;
      auto* q = &out.bytes[(std::size_t{y} * size.width + x) * 4];
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
    }
  }
  return out;
}

CanvasTexture upload(Canvas& canvas, const Rgba& image) {
  auto picture = upload_rgba_image(canvas, image.width, image.height, image.bytes);
  EXPECT_TRUE(picture);
  return *picture;
}

Rgba solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  Rgba out{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
    out.bytes.insert(out.bytes.end(), rgba.begin(), rgba.end());
  return out;
}

// An opaque white square at (x0, y0) of `side` on a transparent picture.
Rgba square(std::uint32_t width, std::uint32_t height, std::uint32_t x0, std::uint32_t y0, std::uint32_t side) {
  auto out = solid(width, height, {0, 0, 0, 0});
  // Nothing is clipped, so x0 + side must not exceed width and y0 + side must not exceed height.
  for (auto y = y0; y < y0 + side; ++y) {
    for (auto x = x0; x < x0 + side; ++x) {
      for (int c = 0; c < 4; ++c) out.bytes[(std::size_t{y} * width + x) * 4 + std::size_t(c)] = 255;
    }
  }
  return out;
}

TEST(ColorAdjustment, SaturationAndBrightnessFollowTheMatrix) {
  auto canvas = make_canvas();
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> input;
    float brightness, saturation;
    std::array<int, 4> expected;
  };
  // Worked for the oversaturated row: luma is 0.2126 * 255 + 0.7152 * 128, about 146, and
  // saturation 2 gives 2 * value - luma. Green becomes 256 - 146 = 110, red reaches 364 and clamps
  // to 255, and blue falls below 0 and clamps there. In the half alpha row the colour is
  // premultiplied, so full red at alpha 128 turns into 0.2126 * 128, about 27.
  for (const auto& c : {Case{"grey red", {255, 0, 0, 255}, 0, 0, {54, 54, 54, 255}},
                        Case{"brighter black", {0, 0, 0, 255}, 0.1f, 1, {26, 26, 26, 255}},
                        Case{"clamped white", {255, 255, 255, 255}, 0.1f, 1, {255, 255, 255, 255}},
                        Case{"half alpha keeps alpha", {128, 0, 0, 128}, 0, 0, {27, 27, 27, 128}},
                        Case{"oversaturated", {255, 128, 0, 255}, 0, 2, {255, 110, 0, 255}}}) {
    auto picture = upload(*canvas, solid(4, 3, c.input));
    auto result = adjust_picture_color(*canvas, picture, 4, 3, c.brightness, c.saturation);
    ASSERT_TRUE(result) << c.name;
    auto out = read(*result);
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(out.at(2, 1, k), c.expected[std::size_t(k)], 1) << c.name << " channel " << k;
  }
}

TEST(ColorAdjustment, IdentityReturnsThePictureAndBadValuesFail) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, solid(4, 3, {9, 8, 7, 255}));
  // Brightness 0 with saturation 1 changes nothing, and the call hands back the same picture
  // object. The pointer comparison would fail even for an equal copy.
  auto same = adjust_picture_color(*canvas, picture, 4, 3, 0, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->picture, picture.picture);
  for (auto [b, s] : {std::pair{0.0f, -1.0f}, std::pair{NAN, 1.0f}, std::pair{0.0f, INFINITY}}) {
    auto result = adjust_picture_color(*canvas, picture, 4, 3, b, s);
    ASSERT_FALSE(result) << b << " " << s;
    EXPECT_EQ(result.error().code, com::E_INVALIDARG);
  }
  // Negative zero compares equal to zero, so a check for values below 0 lets it through, unlike
  // the -1 above.
  EXPECT_TRUE(adjust_picture_color(*canvas, picture, 4, 3, 0, -0.0f)) << "-0 is a valid saturation";
}

TEST(LayerShadows, SpreadRoundsAndChainsPassesOf49) {
  struct Case {
    float spread;
    std::vector<std::uint32_t> steps;
  };
  // The spread is rounded to whole pixels, halves away from zero, so 0.4 needs no pass and -0.5
  // needs one. Steps hold sizes without the sign: 49.5 rounds to 50 = 49 + 1, and 120 = 49 + 49 +
  // 22. Growing by n pixels takes a window of side 2n + 1, so 49 means 99, a side the morphology
  // test below uses, while it sees 101 refused.
  for (const auto& c : {Case{0, {}}, Case{0.4f, {}}, Case{-0.5f, {1}}, Case{49.5f, {49, 1}}, Case{120, {49, 49, 22}}}) {
    EXPECT_EQ(spread_steps(c.spread), c.steps) << c.spread;
  }
}

TEST(LayerShadows, RejectsFiveEntriesAndNonFiniteValues) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, square(20, 20, 5, 5, 4));
  // Either list is refused as a whole, this one for its length and the next for a single
  // non-finite blur.
  std::vector<LayerShadow> five(5, LayerShadow{.opacity = 1});
  EXPECT_EQ(render_layer_shadows(*canvas, picture, 20, 20, five).error().code, com::E_INVALIDARG);
  std::vector<LayerShadow> nan{LayerShadow{.blur = NAN, .opacity = 1}};
  EXPECT_EQ(render_layer_shadows(*canvas, picture, 20, 20, nan).error().code, com::E_INVALIDARG);
  auto none = render_layer_shadows(*canvas, picture, 20, 20, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(read(*none).bytes, square(20, 20, 5, 5, 4).bytes) << "no shadows: the picture redrawn";
  // The offset would make this shadow visible beside the square, so equal bytes show that opacity
  // 0 draws nothing.
  std::vector<LayerShadow> invisible{LayerShadow{.x = 8, .opacity = 0}};
  EXPECT_EQ(read(*render_layer_shadows(*canvas, picture, 20, 20, invisible)).bytes, square(20, 20, 5, 5, 4).bytes);
}

TEST(LayerShadows, BlurMatchesAScalarGaussian) {
  auto canvas = make_canvas();
  auto input = square(64, 40, 4, 10, 12);
  auto picture = upload(*canvas, input);
  std::vector<LayerShadow> shadows{{.x = 30, .y = 2, .blur = 8, .red = 0, .green = 0, .blue = 1, .opacity = 0.75f}};
  auto result = render_layer_shadows(*canvas, picture, 64, 40, shadows);
  ASSERT_TRUE(result);
  auto out = read(*result);
  // The standard deviation of the reference is half the blur of 8.
  constexpr double kSigma = 4;
  auto g = [](double d) { return std::exp(-d * d / (2 * kSigma * kSigma)) / (std::sqrt(2 * M_PI) * kSigma); };
  for (std::int64_t y = 0; y < 40; ++y) {
    for (std::int64_t x = 20; x < 64; ++x) {  // right of the picture's square and its own shadow
      double a = 0;
      for (std::int64_t sy = 0; sy < 40; ++sy) {
        // Each output pixel sums the picture's alpha under a Gaussian, written as a product of its
        // x and y parts. Subtracting the offsets 30 and 2 leads from the shadow back to its
        // source: the square at x 4 to 15 casts a shadow centred over x 34 to 45.
        for (std::int64_t sx = 0; sx < 64; ++sx) a += input.at(sx, sy, 3) / 255.0 * g(x - 30 - sx) * g(y - 2 - sy);
      }
      // Opacity scales the blurred alpha. The shadow is pure blue and premultiplied, so blue must
      // match alpha while red stays exactly 0.
      a *= 0.75;
      ASSERT_NEAR(out.at(x, y, 3), a * 255, 2) << x << "," << y;
      ASSERT_NEAR(out.at(x, y, 2), a * 255, 2) << x << "," << y;
      ASSERT_EQ(out.at(x, y, 0), 0);
    }
  }
}

TEST(LayerShadows, SecondShadowLiesUnderTheFirstAndBothUnderThePicture) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, square(40, 20, 2, 2, 10));
  // In row 5 the picture covers x 2 to 11, the red shadow 8 to 17 and the blue one 11 to 20. At x
  // 14 both shadows overlap outside the picture, and at x 20 only the second is left.
  std::vector<LayerShadow> shadows{{.x = 6, .red = 1, .opacity = 1}, {.x = 9, .blue = 1, .opacity = 1}};
  auto out = read(*render_layer_shadows(*canvas, picture, 40, 20, shadows));
  EXPECT_EQ(out.at(5, 5, 0), 255) << "the picture on top";
  EXPECT_EQ(out.at(5, 5, 1), 255);
  EXPECT_EQ(out.at(14, 5, 0), 255) << "first shadow over the second";
  EXPECT_EQ(out.at(14, 5, 2), 0);
  EXPECT_EQ(out.at(20, 5, 2), 255) << "the second shows past the first";
}

TEST(LayerShadows, SpreadGrowsAndShrinksBeforeTheShadow) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, square(60, 30, 2, 8, 10));
  // The offset of 30 moves the 10-wide square to x 32 to 41. Spread 3 widens that to 29 to 44 and
  // spread -2 narrows it to 34 to 39; `to` is exclusive. Without blur the edges are hard, so alpha
  // is exactly 0 or 255. Row 13 lies inside the shadow in both cases.
  for (auto [spread, from, to] : {std::tuple{3.0f, 29, 45}, std::tuple{-2.0f, 34, 40}}) {
    std::vector<LayerShadow> shadows{{.x = 30, .spread = spread, .opacity = 1}};
    auto out = read(*render_layer_shadows(*canvas, picture, 60, 30, shadows));
    for (int x = 24; x < 60; ++x) {
      EXPECT_EQ(out.at(x, 13, 3), x >= from && x < to ? 255 : 0) << "spread " << spread << " x " << x;
    }
  }
}

// The effects against brute force, straight on the 2D context.
TEST(Morphology, EqualsBruteForceMinimumAndMaximum) {
  auto canvas = make_canvas();
  std::mt19937 rng(7);
  Rgba input{23, 17, std::vector<std::uint8_t>(23 * 17 * 4)};
  for (std::size_t i = 0; i < input.bytes.size(); i += 4) {
    input.bytes[i + 3] = std::uint8_t(rng() % 256);
    // Colour is drawn from 0 to alpha, which keeps the random pixels valid as premultiplied ones.
    for (int c = 0; c < 3; ++c) input.bytes[i + std::size_t(c)] = std::uint8_t(rng() % (input.bytes[i + 3] + 1));
  }
  auto picture = upload(*canvas, input);
  auto& context = *canvas->d2d_context;
  for (auto [mode, w, h] :
       {std::tuple{gpu::MorphologyMode::DILATE, 5U, 3U}, std::tuple{gpu::MorphologyMode::ERODE, 3U, 7U},
        std::tuple{gpu::MorphologyMode::DILATE, 99U, 1U}}) {
    auto dilate = mode == gpu::MorphologyMode::DILATE;
    // Dilation spreads by half the window on each side, so the target needs a margin: 5x3 gives
    // margins 2 and 1 and a 27x19 target. Erosion does not grow the picture and needs none.
    int gx = dilate ? int(w / 2) : 0, gy = dilate ? int(h / 2) : 0;
    auto target = render_bitmap_items(*canvas, 23 + 2 * gx, 17 + 2 * gy, {}, 0);
    ASSERT_TRUE(target);
    auto effect = *context.CreateEffect(gpu::EffectKind::MORPHOLOGY);
    effect->SetInput(0, {picture.picture, nullptr});
    ASSERT_EQ(effect->SetMorphologyMode(mode), com::S_OK);
    ASSERT_EQ(effect->SetMorphologySize(w, h), com::S_OK);
    context.SetTarget(target->picture);
    context.BeginDraw();
    // Drawing at (gx, gy) keeps the growth to the left and top inside the target. SOURCE_COPY
    // replaces the target's pixels instead of blending with them, so the output can be compared
    // exactly.
    context.DrawImage({nullptr, effect}, {float(gx), float(gy)}, gpu::InterpolationMode::LINEAR,
                      gpu::CompositeMode::SOURCE_COPY);
    ASSERT_EQ(context.EndDraw(), com::S_OK);
    context.SetTarget(nullptr);
    auto out = read(*target);
    for (int y = 0; y < int(out.height); ++y) {
      for (int x = 0; x < int(out.width); ++x) {
        for (int c = 0; c < 4; ++c) {
          int best = dilate ? 0 : 255;
          for (int j = -int(h / 2); j <= int(h / 2); ++j) {
            for (int i = -int(w / 2); i <= int(w / 2); ++i) {
              // Subtracting the margin turns a target position into an input position. Samples
              // outside the input count as 0: they pull the minimum down to 0 near the border and
              // leave the maximum alone.
              int v = input.at(x - gx + i, y - gy + j, c);
              best = dilate ? std::max(best, v) : std::min(best, v);
            }
          }
          ASSERT_EQ(out.at(x, y, c), best) << w << "x" << h << " at " << x << "," << y << " channel " << c;
        }
      }
    }
  }
  auto effect = *context.CreateEffect(gpu::EffectKind::MORPHOLOGY);
  // An even side would leave the window without a centre pixel.
  EXPECT_EQ(effect->SetMorphologySize(4, 3), com::E_INVALIDARG) << "even side";
  EXPECT_EQ(effect->SetMorphologySize(101, 1), com::E_INVALIDARG);
  EXPECT_EQ(effect->SetBlurStandardDeviation(1), com::E_INVALIDARG) << "not a shadow property";
}

TEST(PictureEffects, SameBytesAtAnyPoolThreadCount) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, square(90, 70, 10, 10, 30));
  std::vector<LayerShadow> shadows{{.x = 7.5f, .y = 3, .blur = 6, .spread = 4, .red = 1, .opacity = 0.8f},
                                   {.x = -2, .y = 9, .blur = 3, .spread = -1, .green = 1, .opacity = 0.5f}};
  std::vector<std::vector<std::uint8_t>> results;
  // The single-thread result is the reference for 2 and 8 threads. The bytes are compared without
  // tolerance, so dividing the work among threads must not change even the rounding.
  for (auto threads : {1U, 2U, 8U}) {
    gpu::set_band_threads(threads);
    auto shadowed = render_layer_shadows(*canvas, picture, 90, 70, shadows);
    ASSERT_TRUE(shadowed);
    auto adjusted = adjust_picture_color(*canvas, *shadowed, 90, 70, 0.05f, 0.3f);
    ASSERT_TRUE(adjusted);
    results.push_back(read(*adjusted).bytes);
  }
  // The thread count is set through a free function, not on the canvas, so it is set to the
  // machine's own count for whatever runs afterwards.
  gpu::set_band_threads(std::thread::hardware_concurrency());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

}  // namespace
}  // namespace velmor::graphics::picture_effects_test
