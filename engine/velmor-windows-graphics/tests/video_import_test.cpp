/*
 * Checks the conversion of decoder textures into canvas pictures against a scalar reference, and
 * the limits of the picture pool behind it. Tests build a source texture from known bytes, pass it
 * in a VideoImport naming slice, visible size, matrix and range, and then read the resulting
 * picture's texture back as packed BGRA. The pool tests count the entries in the canvas's
 * import_textures, or fill them by holding the returned pictures. Each test makes its own canvas,
 * so those counts start from nothing.
 */
#include <velmor_graphics/video_import.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::graphics {
namespace {

using testing::make_canvas;
using testing::make_texture;

// The defaults describe a valid source, so a test passes or alters just the property it is about.
gpu::TextureDesc decoder_desc(std::uint32_t width, std::uint32_t height, gpu::Format format = gpu::Format::NV12,
                              std::uint32_t slices = 1) {
  return gpu::TextureDesc{.width = width,
                          .height = height,
                          .array_size = slices,
                          .format = format,
                          .bind_flags = gpu::BIND_DECODER | gpu::BIND_SHADER_RESOURCE};
}

// Copies width × 4 bytes from the start of each row and steps by the row pitch, which may be
// larger. The result has no padding, so pixel (x, y) starts at (y × width + x) × 4 whatever the
// texture's pitch.
std::vector<std::uint8_t> picture_bgra(const CanvasTexture& picture) {
  const auto& texture = *picture.picture->texture();
  auto size = picture.picture->GetPixelSize();
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    auto row = texture.pixels().subspan(std::size_t{y} * texture.row_pitch(), std::size_t{size.width} * 4);
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
  return bytes;
}

TEST(VideoImport, PaddedNv12SurfacesImportAtTheirVisibleSize) {
  const test_folder::TemporaryFolder folder("velmor-canvas");
  const auto raw = (folder / "frame.nv12").string();
  // Decoders store 1080 rows as 1088, the next multiple of 16. The raw file is therefore 1920 ×
  // 1088 luma bytes followed by 544 rows of interleaved chroma.
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i testsrc2=size=1920x1088 -frames:v 1 -pix_fmt nv12 -f rawvideo " + raw));
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto canvas = make_canvas();
  auto texture = make_texture(*canvas, decoder_desc(1920, 1088), bytes);
  auto picture = import_video_texture(*canvas, VideoImport{texture, 0, 1920, 1080, true, false});
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->picture->GetPixelSize(), (gpu::SizeU{1920, 1080}));
  EXPECT_EQ(picture->picture->properties().alpha, gpu::AlphaMode::IGNORE);
  // The last visible row is converted from luma row 1079, not the padding below it.
  auto bgra = picture_bgra(*picture);
  auto y = bytes[std::size_t{1079} * 1920 + 7];
  // Chroma begins after all 1088 stored luma rows, not after the 1080 visible ones. Luma row 1079
  // uses chroma row 1079 / 2 = 539, and column 7 shares the pair at bytes 6 (Cb) and 7 (Cr).
  auto cb = bytes[std::size_t{1088 + 539} * 1920 + 6], cr = bytes[std::size_t{1088 + 539} * 1920 + 7];
  auto expected = testing::ycbcr_to_rgb(y, cb, cr, true, false);
  const auto* p = &bgra[(std::size_t{1079} * 1920 + 7) * 4];
  // The picture stores B, G, R, A while the reference gives R, G, B, hence the reversed indices.
  // One level of difference is allowed for rounding.
  EXPECT_NEAR(p[2], expected[0], 1);
  EXPECT_NEAR(p[1], expected[1], 1);
  EXPECT_NEAR(p[0], expected[2], 1);
}

TEST(VideoImport, Nv12ConvertsWithinOneLevelOfTheReferenceForEachMatrixAndRange) {
  constexpr std::uint32_t kW = 64, kH = 32;
  std::mt19937 rng(11);
  auto canvas = make_canvas();
  auto bytes = testing::random_nv12(kW, kH, rng);
  auto texture = make_texture(*canvas, decoder_desc(kW, kH), bytes);
  for (bool bt709 : {false, true}) {
    for (bool full : {false, true}) {
      auto picture = import_video_texture(*canvas, VideoImport{texture, 0, kW, kH, bt709, full});
      ASSERT_TRUE(picture.has_value());
      auto bgra = picture_bgra(*picture);
      int worst = 0;
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          // Clearing the lowest bit of x gives the Cb byte of the pixel's 2 × 2 block, with Cr
          // right after it. For x = 7, y = 5 that is row 32 + 2 = 34 and column 6, so byte 34 × 64
          // + 6 = 2182.
          auto chroma = std::size_t{kH + y / 2} * kW + (x & ~1U);
          auto expected =
              testing::ycbcr_to_rgb(bytes[std::size_t{y} * kW + x], bytes[chroma], bytes[chroma + 1], bt709, full);
          const auto* p = &bgra[(std::size_t{y} * kW + x) * 4];
          for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(p[2 - k]) - int(expected[k])));
          // NV12 carries no alpha, so the conversion has to write an opaque one itself.
          ASSERT_EQ(p[3], 255);
        }
      }
      EXPECT_LE(worst, 1) << (bt709 ? "BT.709" : "BT.601") << (full ? " full" : " limited");
    }
  }
}

// The pool hands out an entry again only once nobody holds its picture. Keeping all sixteen
// results in a vector makes the next request of that size fail, and dropping one makes room for
// exactly that picture to come back.
TEST(VideoImport, SixteenHeldPicturesOfASizeExhaustItsEntriesAndADroppedOneIsReused) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> bytes(16 * 16 * 3 / 2, 128);
  auto texture = make_texture(*canvas, decoder_desc(16, 16), bytes);
  VideoImport frame{texture, 0, 16, 16, true, false};
  std::vector<CanvasTexture> held;
  for (int i = 0; i < 16; ++i) held.push_back(*blit_with_video_processor(*canvas, frame));
  auto refused = blit_with_video_processor(*canvas, frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, com::E_OUTOFMEMORY);
  // A raw pointer remembers which picture it was without holding it, since a further owner would
  // keep the entry in use.
  auto* reused = held[5].picture.get();
  held.erase(held.begin() + 5);
  auto again = blit_with_video_processor(*canvas, frame);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->picture.get(), reused);
}

TEST(VideoImport, TheSeventeenthTrackedImportFlushesFirst) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> bytes(8 * 8 * 3 / 2, 100);
  auto texture = make_texture(*canvas, decoder_desc(8, 8), bytes);
  for (int i = 0; i < 17; ++i) {
    auto picture = import_video_texture_tracked(*canvas, VideoImport{texture, 0, 8, 8, false, false},
                                                keep_alive(std::make_shared<int>(i)));
    ASSERT_TRUE(picture.has_value()) << i;
    // The list grows from 1 to 16 over the first sixteen imports. At i = 16 it is emptied before
    // the new object is added, which leaves 1 rather than 17.
    EXPECT_EQ(canvas->keep_alive.borrow()->size(), i < 16 ? std::size_t(i + 1) : 1U) << i;
  }
}

TEST(VideoImport, BgraAndBgrxSourcesAreCopiedIntoPoolsOfTheirOwnFormat) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> pixels(4 * 4 * 4 * 2);
  // Each byte holds its own index, so a copied value tells where it came from. The 128 bytes are
  // two slices of 4 × 4 × 4 = 64.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  auto bgra = make_texture(*canvas, decoder_desc(4, 4, gpu::Format::B8G8R8A8_UNORM, 2), pixels);
  auto bgrx = make_texture(*canvas, decoder_desc(4, 4, gpu::Format::B8G8R8X8_UNORM, 2), pixels);
  auto a = blit_with_video_processor(*canvas, VideoImport{bgra, 1, 3, 2, false, false});
  auto x = blit_with_video_processor(*canvas, VideoImport{bgrx, 1, 3, 2, false, false});
  ASSERT_TRUE(a && x);
  EXPECT_EQ(a->picture->texture()->GetDesc().format, gpu::Format::B8G8R8A8_UNORM);
  EXPECT_EQ(x->picture->texture()->GetDesc().format, gpu::Format::B8G8R8X8_UNORM);
  // Both pictures are 3 × 2, so two entries show that the format separates them as well as the
  // size.
  EXPECT_EQ(canvas->import_textures.borrow()->size(), 2U);
  // Slice 1's top-left 3 × 2 pixels.
  auto copied = picture_bgra(*a);
  EXPECT_EQ(copied[0], pixels[64]);
  // The second copied row starts at byte 3 × 4 = 12, but in the source it lies a full four-pixel
  // row further on, at 64 + 16 = 80. A copy that ignored the differing widths would fail here.
  EXPECT_EQ(copied[3 * 4], pixels[64 + 16]);
}

TEST(VideoImport, InvalidFramesAreRefusedBeforeAnythingIsMade) {
  auto canvas = make_canvas();
  auto other = make_canvas();
  std::vector<std::uint8_t> bytes(16 * 16 * 3 / 2, 0);
  auto texture = make_texture(*canvas, decoder_desc(16, 16), bytes);
  // Same description and bytes as the accepted kind of texture; only the device that owns it
  // differs.
  auto foreign = make_texture(*other, decoder_desc(16, 16), bytes);
  auto two_mips = decoder_desc(16, 16);
  two_mips.mip_levels = 2;
  auto mipped = make_texture(*canvas, two_mips, bytes);
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  auto wrong_format = make_texture(*canvas, decoder_desc(16, 16, gpu::Format::R8G8B8A8_UNORM), rgba);
  const std::pair<const char*, VideoImport> cases[] = {
      {"width 0", {texture, 0, 0, 16}},
      {"width 8193", {texture, 0, 8193, 16}},
      {"larger than the texture", {texture, 0, 16, 18}},
      {"slice = array size", {texture, 1, 16, 16}},
      {"two mip levels", {mipped, 0, 16, 16}},
      {"other format", {wrong_format, 0, 16, 16}},
      {"other device", {foreign, 0, 16, 16}},
  };
  for (const auto& [name, frame] : cases) {
    auto picture = blit_with_video_processor(*canvas, frame);
    ASSERT_FALSE(picture.has_value()) << name;
    EXPECT_EQ(picture.error().code, com::E_INVALIDARG) << name;
  }
  // A refused frame must leave no pool entry behind.
  EXPECT_TRUE(canvas->import_textures.borrow()->empty());
}

TEST(VideoImport, ASeventeenthSizeEmptiesThePoolWhileEarlierPicturesStayValid) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> bytes(64 * 64 * 3 / 2, 128);
  // The chroma bytes stay at 128, which is neutral, so the picture is a pure grey set by luma
  // alone.
  std::fill(bytes.begin(), bytes.begin() + 64 * 64, std::uint8_t{90});  // grey luma 90
  auto texture = make_texture(*canvas, decoder_desc(64, 64), bytes);
  auto first = blit_with_video_processor(*canvas, VideoImport{texture, 0, 2, 2, false, true});
  ASSERT_TRUE(first.has_value());
  // Widths 4 to 32 in steps of 2 add fifteen sizes to the 2 × 2 one, which fills the pool's
  // sixteen.
  for (std::uint32_t n = 2; n <= 16; ++n) {
    ASSERT_TRUE(blit_with_video_processor(*canvas, VideoImport{texture, 0, 2 * n, 2, false, true}).has_value());
  }
  EXPECT_EQ(canvas->import_textures.borrow()->size(), 16U);
  ASSERT_TRUE(blit_with_video_processor(*canvas, VideoImport{texture, 0, 40, 2, false, true}).has_value());
  EXPECT_EQ(canvas->import_textures.borrow()->size(), 1U);
  EXPECT_EQ(first->picture->GetPixelSize(), (gpu::SizeU{2, 2}));
  // Full range keeps 90 as it is, whereas limited range would give (90 − 16) × 255 / 219, about
  // 86. Reading it after the pool was emptied shows that the held picture keeps its own pixels.
  EXPECT_EQ(picture_bgra(*first)[0], 90);  // full-range 90 grey
}

}  // namespace
}  // namespace velmor::graphics
