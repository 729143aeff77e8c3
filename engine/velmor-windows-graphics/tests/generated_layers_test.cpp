/*
 * Renders text and shapes into textures on a fixture canvas and checks the outcome in one of three
 * ways: the error code, the text draws the device context recorded, or the raw pixels. Pixel
 * checks go through bytes_of, which yields packed premultiplied B, G, R, A bytes that the tests
 * index by hand. The last test repeats the same drawing at several band thread counts and compares
 * the bytes, then sets the thread count again because it is not tied to one canvas.
 */
#include <velmor_graphics/generated_layers.hpp>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_gpu/band_pool.hpp>

namespace velmor::graphics {
namespace {

using testing::make_canvas;

// Fonts are pinned before anything asks fontconfig.
const bool kFontsPinned = [] {
  // The final 1 replaces a value already in the environment, so a developer's own font setup
  // cannot change the ink. This runs while the constant is initialised, before any test body.
  setenv("FONTCONFIG_FILE", (std::string(VELMOR_TEST_DATA_DIR) + "/fonts.conf").c_str(), 1);
  return true;
}();

constexpr gpu::ColorF kWhite{1, 1, 1, 1};
constexpr gpu::ColorF kNone{0, 0, 0, 0};

// B, G, R, A bytes of a picture, rows packed.
std::vector<std::uint8_t> bytes_of(const CanvasTexture& picture) {
  const auto& texture = *picture.picture->texture();
  auto size = picture.picture->GetPixelSize();
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    // Rows are found by the pitch, which may be larger than width * 4, so one copy of the whole
    // buffer could carry padding bytes into the result.
    const auto* row = texture.pixels().data() + std::size_t{y} * texture.row_pitch();
    out.insert(out.end(), row, row + std::size_t{size.width} * 4);
  }
  return out;
}

std::uint8_t alpha_at(const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  // Works only on packed rows. For a 60x40 picture, (59, 39) gives (39 * 60 + 59) * 4 + 3 = 9599,
  // the last of its 9600 bytes.
  return bytes[(std::size_t{y} * width + x) * 4 + 3];
}

// A valid style from which each test changes a field or two. White text over a red stroke lets the
// green channel tell them apart, and the clear background means that any alpha found is ink.
TextStyle style(std::string_view alignment = "center") {
  TextStyle s;
  s.font_size = 20;
  s.alignment = alignment;
  s.color = kWhite;
  s.background = kNone;
  s.stroke_color = {1, 0, 0, 1};
  return s;
}

TEST(TextTexture, RejectsEmptyTextUnknownAlignmentAndBadNumbers) {
  ASSERT_TRUE(kFontsPinned);
  auto canvas = make_canvas();
  struct Case {
    const char* name;
    std::string_view text;
    TextStyle style;
    std::uint32_t width;
  };
  auto bad_size = style();
  bad_size.font_size = 0;
  auto nan_stroke = style();
  // NaN compares false with everything, so a plain "less than zero" check would let it through.
  nan_stroke.stroke_width = NAN;
  auto inf_padding = style();
  inf_padding.padding = INFINITY;
  // Each case breaks a single argument of an otherwise valid call, so a failure points at one
  // rule. "Left" shows that alignment names are case-sensitive, as "left" is accepted further
  // down.
  for (const auto& c : {Case{"empty", "", style(), 200}, Case{"Left", "Hi", style("Left"), 200},
                        Case{"justified", "Hi", style("justified"), 200}, Case{"font size 0", "Hi", bad_size, 200},
                        Case{"NaN stroke", "Hi", nan_stroke, 200}, Case{"infinite padding", "Hi", inf_padding, 200},
                        Case{"width 0", "Hi", style(), 0}}) {
    auto result = render_text_texture(*canvas, c.width, 100, c.text, c.style);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, com::E_INVALIDARG) << c.name;
  }
  auto negative = style();
  negative.stroke_width = -3;
  negative.padding = -5;
  EXPECT_TRUE(render_text_texture(*canvas, 200, 100, "Hi", negative)) << "negative stroke and padding are accepted";
}

TEST(TextTexture, StrokeDrawsEightOutlineCopiesUnderTheText) {
  auto canvas = make_canvas();
  // Nine calls are eight outline copies plus the text. A zero or negative width draws the text
  // alone.
  for (auto [stroke, calls] : {std::pair{2.0f, 9U}, std::pair{0.0f, 1U}, std::pair{-1.0f, 1U}}) {
    auto s = style();
    s.stroke_width = stroke;
    // The counter keeps growing over the life of the canvas, so only the difference belongs to
    // this call.
    auto before = canvas->d2d_context->text_draws().calls;
    ASSERT_TRUE(render_text_texture(*canvas, 200, 100, "Hello", s));
    EXPECT_EQ(canvas->d2d_context->text_draws().calls - before, calls) << "stroke " << stroke;
    // The stroke colour has green 0 and the text has green 1, so this value identifies which was
    // drawn last.
    EXPECT_EQ(canvas->d2d_context->text_draws().last_color.g, 1.0f) << "the text itself is drawn last";
  }
}

TEST(TextTexture, PaddingKeepsInkInsideAndBottomAlignmentSitsOnTheEdge) {
  auto canvas = make_canvas();
  auto s = style("left");
  s.padding = 10;
  auto picture = render_text_texture(*canvas, 200, 100, "Short", s);
  ASSERT_TRUE(picture);
  auto bytes = bytes_of(*picture);
  bool inked = false;
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      if (alpha_at(bytes, 200, x, y) == 0) continue;
      inked = true;
      // Padding of 10 on a 200x100 picture leaves columns 10 to 189 and rows 10 to 89 for ink.
      EXPECT_TRUE(x >= 10 && x < 190 && y >= 10 && y < 90) << "ink at " << x << "," << y;
    }
  }
  // Without this check a blank picture would pass the loop above.
  EXPECT_TRUE(inked);
  const auto& centred = canvas->d2d_context->text_draws().last_logical;
  EXPECT_NEAR((centred.top + centred.bottom) / 2, 50.0f, 0.5f) << "centred in the layout rectangle";

  s.bottom_aligned = true;
  ASSERT_TRUE(render_text_texture(*canvas, 200, 100, "two words wrapped onto several lines of text", s));
  const auto& bottom = canvas->d2d_context->text_draws().last_logical;
  // The layout rectangle ends at 100 - 10 = 90, and the text block must touch that edge exactly.
  EXPECT_FLOAT_EQ(bottom.bottom, 90.0f);
  EXPECT_LT(bottom.top, 60.0f) << "the text wrapped onto more than one line";
  EXPECT_LE(bottom.right, 190.5f) << "wrapped at the layout width";
}

TEST(TextTexture, BackgroundFillsTheWholePictureOnlyWhenVisible) {
  auto canvas = make_canvas();
  auto s = style();
  s.padding = 10;
  // With invisible text, only the background can put colour into the picture.
  s.color = kNone;
  auto clear = render_text_texture(*canvas, 60, 40, "x", s);
  ASSERT_TRUE(clear);
  for (auto b : bytes_of(*clear)) ASSERT_EQ(b, 0) << "alpha 0 draws nothing";
  s.background = {0, 0, 1, 0.5f};
  auto filled = render_text_texture(*canvas, 60, 40, "x", s);
  ASSERT_TRUE(filled);
  auto bytes = bytes_of(*filled);
  // Two opposite corners and a point in the left band, all outside the padded layout area of
  // columns 10 to 49 and rows 10 to 29.
  for (auto [x, y] : {std::pair{0U, 0U}, std::pair{59U, 39U}, std::pair{5U, 20U}}) {
    EXPECT_NEAR(alpha_at(bytes, 60, x, y), 128, 1) << "padding band at " << x << "," << y;
    // Byte 0 is blue. Full blue at alpha 0.5 is stored as 127.5 before rounding; unpremultiplied
    // it would be 255.
    EXPECT_NEAR(bytes[(std::size_t{y} * 60 + x) * 4], 128, 1) << "premultiplied blue";
  }
}

TEST(ShapeTexture, RejectsBadKindsRadiiStrokesAndColours) {
  auto canvas = make_canvas();
  struct Case {
    const char* name;
    std::string_view kind;
    float radius, stroke;
    gpu::ColorF fill;
  };
  // A non-zero radius is valid only for a rounded rectangle, the stroke must lie in 0 to 50, and
  // colour components must lie in 0 to 1. Kind names are case-sensitive too.
  for (const auto& c :
       {Case{"rectangle radius 4", "rectangle", 4, 0, kWhite}, Case{"ellipse radius 1", "ellipse", 1, 0, kWhite},
        Case{"negative rounded radius", "roundedRectangle", -1, 0, kWhite},
        Case{"Rectangle", "Rectangle", 0, 0, kWhite}, Case{"stroke 51", "rectangle", 0, 51, kWhite},
        Case{"negative stroke", "rectangle", 0, -1, kWhite}, Case{"colour 1.5", "rectangle", 0, 0, {1.5f, 0, 0, 1}},
        Case{"colour -0.1", "ellipse", 0, 0, {0, -0.1f, 0, 1}}}) {
    auto result = render_shape_texture(*canvas, 100, 50, c.kind, c.radius, c.fill, kWhite, c.stroke);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, com::E_INVALIDARG) << c.name;
  }
  // Negative zero equals zero, so it counts as no radius. The stroke of 50 is the largest accepted
  // value, next to the rejected 51.
  EXPECT_TRUE(render_shape_texture(*canvas, 100, 50, "rectangle", -0.0f, kWhite, kWhite, 50));
  // A radius far larger than the shape is accepted, not treated as an error.
  EXPECT_TRUE(render_shape_texture(*canvas, 100, 50, "roundedRectangle", 400, kWhite, kWhite, 0));
}

TEST(ShapeTexture, StrokedRectangleLiesInsideThePicture) {
  auto canvas = make_canvas();
  auto picture = render_shape_texture(*canvas, 100, 50, "rectangle", 0, {0, 1, 0, 1}, {1, 0, 0, 1}, 10);
  ASSERT_TRUE(picture);
  auto bytes = bytes_of(*picture);
  // Offsets 2 and 1 pick red and green out of B, G, R, A.
  auto red = [&](std::uint32_t x, std::uint32_t y) { return bytes[(std::size_t{y} * 100 + x) * 4 + 2]; };
  auto green = [&](std::uint32_t x, std::uint32_t y) { return bytes[(std::size_t{y} * 100 + x) * 4 + 1]; };
  EXPECT_EQ(red(0, 0), 255) << "the stroke reaches the picture's corner";
  EXPECT_EQ(red(99, 49), 255);
  EXPECT_EQ(red(9, 25), 255);
  EXPECT_EQ(green(10, 25), 255) << "the fill starts where the 10-pixel stroke ends";
  EXPECT_EQ(green(50, 25), 255);
}

TEST(ShapeTexture, EllipseHasTheStrokeInsetCentreAndRadii) {
  auto canvas = make_canvas();
  auto picture = render_shape_texture(*canvas, 100, 50, "ellipse", 0, kNone, kWhite, 4);
  ASSERT_TRUE(picture);
  auto bytes = bytes_of(*picture);
  // Coverage-weighted centre of the stroke band between two sample indices along a line.
  auto band_centre = [&](auto sample, int from, int to) {
    double sum = 0, weighted = 0;
    for (int i = from; i < to; ++i) {
      double a = sample(i);
      sum += a;
      // Weighting pixel centres by alpha places the band more finely than a whole pixel. Full
      // coverage of columns 0 to 3 gives (0.5 + 1.5 + 2.5 + 3.5) / 4 = 2. A line with no ink gives
      // 0 / 0, which fails the checks below.
      weighted += a * (i + 0.5);
    }
    return weighted / sum;
  };
  // The centre of row 25 is half a pixel off the axis. That shortens the measured radius by about
  // 0.01, well within the 0.1 tolerance.
  auto row = [&](int x) { return double(alpha_at(bytes, 100, std::uint32_t(x), 25)); };
  auto column = [&](int y) { return double(alpha_at(bytes, 100, 50, std::uint32_t(y))); };
  // Each half is measured separately, so each range holds one crossing of the stroke.
  auto left = band_centre(row, 0, 50), right = band_centre(row, 50, 100);
  auto top = band_centre(column, 0, 25), bottom = band_centre(column, 25, 50);
  EXPECT_NEAR((left + right) / 2, 50.0, 0.1);
  EXPECT_NEAR((top + bottom) / 2, 25.0, 0.1);
  EXPECT_NEAR((right - left) / 2, 48.0, 0.1);
  EXPECT_NEAR((bottom - top) / 2, 23.0, 0.1);
  EXPECT_EQ(alpha_at(bytes, 100, 50, 25), 0) << "transparent fill";
}

TEST(GeneratedLayers, SameBytesAtAnyPoolThreadCount) {
  auto canvas = make_canvas();
  std::vector<std::vector<std::uint8_t>> results;
  for (auto threads : {1U, 2U, 8U}) {
    gpu::set_band_threads(threads);
    auto s = style();
    s.stroke_width = 2;
    auto text = render_text_texture(*canvas, 120, 60, "Threads", s);
    auto shape = render_shape_texture(*canvas, 80, 40, "roundedRectangle", 9, {0, 0, 1, 1}, kWhite, 3);
    ASSERT_TRUE(text && shape);
    auto bytes = bytes_of(*text);
    auto more = bytes_of(*shape);
    // Text and shape bytes are joined so that one comparison covers both renderers.
    bytes.insert(bytes.end(), more.begin(), more.end());
    results.push_back(std::move(bytes));
  }
  gpu::set_band_threads(std::thread::hardware_concurrency());
  // The single-thread run is the reference for the other two.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

}  // namespace
}  // namespace velmor::graphics
