/*
 * Checks how a canvas turns pictures into output frames by rendering frames, reading them back as
 * RGBA bytes and comparing them with values worked out in the test. Two routes are covered:
 * compose_output_frame draws a list of items, while render_identity_frame passes one imported
 * picture through a conversion table or reports that it does not apply. Both follow the
 * preview_size_limit set on the canvas. Several tests share imported_bgra, which keeps the random
 * source bytes beside the picture made from them, so expected pixels can be looked up directly.
 */
#include <velmor_graphics/output_composition.hpp>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/scaler.hpp>
#include <velmor_graphics/video_import.hpp>

namespace velmor::graphics {
namespace {

using testing::make_canvas;

TEST(OutputComposition, OutputSizeFitsThePreviewLimitWithoutEnlarging) {
  struct Row {
    std::optional<PreviewSizeLimit> limit;
    std::uint32_t width, height;
    OutputSize expected;
  };
  // With the 1000x1000 limit the width governs: 1000 / 1920 scales 1080 to 562.5, hence 563. The
  // last row would scale a height of 2 by 1 / 8192, which rounds to 0, so the expected 1 pins a
  // floor of one pixel per side.
  const Row rows[] = {
      {std::nullopt, 1920, 1080, {1920, 1080}},
      {PreviewSizeLimit{960, 540}, 1920, 1080, {960, 540}},
      {PreviewSizeLimit{1000, 1000}, 1920, 1080, {1000, 563}},  // 562.5 rounds up
      {PreviewSizeLimit{4000, 4000}, 1920, 1080, {1920, 1080}},
      {PreviewSizeLimit{1, 1}, 8192, 2, {1, 1}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(output_size(row.limit, row.width, row.height), row.expected) << row.width << "x" << row.height;
  }
}

TEST(OutputComposition, ComposedFramesStartOpaqueBlackAndFollowThePreviewLimit) {
  auto canvas = make_canvas();
  auto frame = compose_output_frame(*canvas, 32, 16, {});
  ASSERT_TRUE(frame.has_value());
  auto rgba = *read_frame_rgba(*frame->block);
  for (std::size_t i = 0; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i + 3], 255) << i;
  EXPECT_EQ(rgba[0], 0);

  canvas->preview_size_limit = PreviewSizeLimit{16, 16};
  std::vector<std::uint8_t> white(32 * 16 * 4, 255);
  auto picture = upload_rgba_image(*canvas, 32, 16, white);
  // The matrix halves x only, so the 32-wide picture covers frame x 0 to 15. The limit then scales
  // the 32x16 frame to 16x8, leaving the item at x 0 to 7. Of the two samples taken in row 4, x 2
  // is inside and x 12 outside.
  BitmapDrawItem left_half{.transform = {0.5f, 0, 0, 1, 0, 0}, .picture = *picture};
  auto small = compose_output_frame(*canvas, 32, 16, std::span(&left_half, 1));
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->block->width(), 16U);
  ASSERT_EQ(small->block->height(), 8U);
  auto pixels = *read_frame_rgba(*small->block);
  EXPECT_EQ(pixels[(4 * 16 + 2) * 4], 255);  // inside the scaled item
  EXPECT_EQ(pixels[(4 * 16 + 12) * 4], 0);   // beyond its right edge

  for (auto [w, h] : {std::pair{0U, 8U}, {8193U, 8U}}) {
    auto refused = compose_output_frame(*canvas, w, h, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, com::E_INVALIDARG);
  }
}

TEST(OutputComposition, TransferTablesMapEndpointsExactlyAndTableZeroRaisesMidTones) {
  auto canvas = make_canvas();
  auto scaler = create_scaler(*canvas);
  ASSERT_TRUE(scaler.has_value());
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(scaler->entries[t][0], 0.0f) << t;
    EXPECT_EQ(scaler->entries[t][255], 1.0f) << t;
  }
  // 128 / 255 is about 0.502, so table 0 lifts the middle by roughly 0.046 while table 1 stays on
  // the straight line there.
  EXPECT_NEAR(scaler->entries[0][128], 0.548, 0.002);
  EXPECT_NEAR(scaler->entries[1][128], 128.0 / 255.0, 0.001);
}

// Keeps the canvas together with its picture, because a picture can only be rendered by the canvas
// that imported it. With the canvas declared first, the picture is destroyed before it.
struct ImportedPicture {
  std::unique_ptr<Canvas> canvas;
  CanvasTexture picture;
  std::vector<std::uint8_t> bgra;  // what the picture holds
};

ImportedPicture imported_bgra(std::uint32_t width, std::uint32_t height) {
  ImportedPicture result{make_canvas(), {}, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // The fixed seed gives the same bytes on each run. Alpha bytes are random too, yet the tests
  // expect 255 in the output, so they also show that imported alpha is ignored.
  std::mt19937 rng(3);
  for (auto& b : result.bgra) b = static_cast<std::uint8_t>(rng());
  auto texture = testing::make_texture(*result.canvas,
                                       gpu::TextureDesc{.width = width,
                                                        .height = height,
                                                        .format = gpu::Format::B8G8R8A8_UNORM,
                                                        .bind_flags = gpu::BIND_SHADER_RESOURCE},
                                       result.bgra);
  auto picture = import_video_texture(*result.canvas, VideoImport{texture, 0, width, height, true, true});
  EXPECT_TRUE(picture.has_value());
  // EXPECT does not stop the helper, so a failed import leaves an empty picture here instead of
  // reading a missing value.
  result.picture = picture.value_or(CanvasTexture{});
  return result;
}

TEST(OutputComposition, AnIdentityFrameIsThePictureThroughTheTablePixelForPixel) {
  auto imported = imported_bgra(64, 36);
  auto& canvas = *imported.canvas;
  for (std::uint32_t code : {0U, 1U}) {
    // The result has two layers: the outer one carries an error, and the inner one is empty when
    // the identity route does not apply. Both must hold a value before the frame is read.
    auto frame = render_identity_frame(canvas, 64, 36, imported.picture, code);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_value());
    auto rgba = *read_frame_rgba(*(*frame)->block);
    // The scaler is borrowed after rendering because a new canvas has none until an identity frame
    // needs it.
    const auto& table = (*canvas.scaler.borrow())->bytes[code];
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      ASSERT_EQ(rgba[i], table[imported.bgra[i + 2]]) << "code " << code << " pixel " << i / 4;
      ASSERT_EQ(rgba[i + 1], table[imported.bgra[i + 1]]);
      ASSERT_EQ(rgba[i + 2], table[imported.bgra[i]]);
      ASSERT_EQ(rgba[i + 3], 255);
    }
  }
}

TEST(OutputComposition, DownscaledIdentityFramesBlendFourConvertedTaps) {
  auto imported = imported_bgra(64, 36);
  auto& canvas = *imported.canvas;
  canvas.preview_size_limit = PreviewSizeLimit{32, 18};
  auto frame = render_identity_frame(canvas, 64, 36, imported.picture, 1);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  ASSERT_EQ((*frame)->block->width(), 32U);
  auto rgba = *read_frame_rgba(*(*frame)->block);
  const auto& lut = (*canvas.scaler.borrow())->entries[1];
  // Output pixel (5, 3) samples at (10.5, 6.5): taps (10, 6) to (11, 7), each a quarter.
  auto tap = [&](int x, int y) { return lut[imported.bgra[(std::size_t(y) * 64 + x) * 4 + 2]]; };
  // The four taps are averaged as floats from 0 to 1 and scaled to bytes only in the comparison.
  // The tolerance of 0.51 admits rounding to the nearest byte, 0.5 at most, plus a little float
  // error.
  double expected = (tap(10, 6) + tap(11, 6) + tap(10, 7) + tap(11, 7)) / 4.0;
  EXPECT_NEAR(rgba[(3 * 32 + 5) * 4], expected * 255.0, 0.51);
}

// A full-frame opaque picture is the frame as it is, whatever the recycled frame held before;
// anything that leaves pixels uncovered or shows through is composed over a cleared frame.
TEST(OutputComposition, OnlyAnOpaqueFullFramePictureGoesWithoutTheClear) {
  auto imported = imported_bgra(32, 16);
  auto& canvas = *imported.canvas;
  // Kept only to compare addresses. The braces below end the first frame's life, so its block can
  // be handed out again with the imported picture still in it, and old pixels would then reveal a
  // skipped clear.
  const FrameBlock* block = nullptr;
  {
    // As the scene gives a plain layer: its whole picture onto the whole frame.
    const gpu::RectF whole{0, 0, 32, 16};
    BitmapDrawItem full{.picture = imported.picture, .source = whole, .destination = whole};
    auto frame = compose_output_frame(canvas, 32, 16, std::span(&full, 1));
    ASSERT_TRUE(frame.has_value());
    block = frame->block.get();
    auto rgba = *read_frame_rgba(*frame->block);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      ASSERT_EQ(rgba[i], imported.bgra[i + 2]) << i / 4;
      ASSERT_EQ(rgba[i + 1], imported.bgra[i + 1]) << i / 4;
      ASSERT_EQ(rgba[i + 2], imported.bgra[i]) << i / 4;
      ASSERT_EQ(rgba[i + 3], 255) << i / 4;
    }
  }
  std::vector<std::uint8_t> clear_pixels(32 * 16 * 4, 0);
  auto transparent = upload_rgba_image(canvas, 32, 16, clear_pixels);
  ASSERT_TRUE(transparent.has_value());
  // Three ways of not hiding the old frame: half the width, half the opacity, and a picture whose
  // own alpha is zero.
  const BitmapDrawItem partial[] = {
      {.transform = {0.5f, 0, 0, 1, 0, 0}, .picture = imported.picture},
      {.picture = imported.picture, .opacity = 0.5f},
      {.picture = *transparent},
  };
  for (const auto& item : partial) {
    auto frame = compose_output_frame(canvas, 32, 16, std::span(&item, 1));
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->block.get(), block) << "the frame was not recycled";
    auto rgba = *read_frame_rgba(*frame->block);
    const std::size_t right = (5 * 32 + 28) * 4;  // beyond the half-width picture; under the others
    // Only the half-opacity item leaves colour at this pixel, blended over black: a red of 200
    // gives (200 * 128 + 127) / 255 = 100 in whole numbers. The other two items must leave the
    // cleared 0.
    const std::size_t expected_red = &item == &partial[1] ? (imported.bgra[right + 2] * 128 + 127) / 255 : 0;
    EXPECT_NEAR(rgba[right], expected_red, 1.0) << &item - partial;
    EXPECT_EQ(rgba[right + 3], 255) << &item - partial;
  }
}

TEST(OutputComposition, TheIdentityPathDoesNotApplyToOtherPicturesOrColourCodes) {
  auto imported = imported_bgra(16, 16);
  auto& canvas = *imported.canvas;
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 9);
  auto uploaded = upload_rgba_image(canvas, 16, 16, pixels);
  auto rendered = render_bitmap_items(canvas, 16, 16, {}, 1.0f);
  // Each case breaks one condition: the first two pictures did not come from a video import, and
  // the third did but asks for code 2. The refusal is a success holding no frame, not an error.
  const std::pair<CanvasTexture, std::uint32_t> cases[] = {{*uploaded, 0}, {*rendered, 0}, {imported.picture, 2}};
  for (const auto& [picture, code] : cases) {
    auto frame = render_identity_frame(canvas, 16, 16, picture, code);
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->has_value()) << code;
  }
  EXPECT_FALSE(canvas.scaler.borrow()->has_value());  // nothing was built
  // A picture from another canvas is an error instead of an empty result, even with a size and
  // code that the identity route would otherwise take.
  auto other = make_canvas();
  auto foreign = render_identity_frame(*other, 16, 16, imported.picture, 0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().code, com::E_INVALIDARG);
}

}  // namespace
}  // namespace velmor::graphics
