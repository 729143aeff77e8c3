/*
 * Checks the picture cache that upload_rgba_image keeps in each canvas, looking at its entries and
 * byte total through borrow(). Pictures are grouped by size; one that nobody holds is rewritten
 * for the next upload of that size, while a held one is left alone. The tests pin the limits: four
 * pictures a size, 64 MiB in total and eight sizes.
 */
#include <velmor_graphics/image_upload.hpp>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"

namespace velmor::graphics {
namespace {

using testing::make_canvas;

// A size that was never stored counts as 0, the same as an empty list.
std::size_t cached(Canvas& canvas, std::uint32_t width, std::uint32_t height) {
  auto cache = canvas.images.borrow();
  auto found = cache->pictures.find({width, height});
  return found == cache->pictures.end() ? 0 : found->second.size();
}

TEST(ImageUpload, WrongByteCountsAndSizesAreRefused) {
  auto canvas = make_canvas();
  // 2x2 needs 16 bytes, not 15. The other two cases pass the byte count that matches their size,
  // so only the size itself can be refused.
  const std::tuple<std::uint32_t, std::uint32_t, std::size_t> cases[] = {{2, 2, 15}, {0, 2, 0}, {8193, 1, 8193 * 4}};
  for (auto [w, h, bytes] : cases) {
    std::vector<std::uint8_t> pixels(bytes);
    auto picture = upload_rgba_image(*canvas, w, h, pixels);
    ASSERT_FALSE(picture.has_value()) << w << "x" << h;
    EXPECT_EQ(picture.error().code, com::E_INVALIDARG);
  }
  EXPECT_TRUE(canvas->images.borrow()->pictures.empty());
}

TEST(ImageUpload, FiveHeldUploadsOfASizeCacheFour) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> pixels(std::size_t{1920} * 1080 * 4, 7);
  std::vector<CanvasTexture> held;
  // Holding every picture prevents reuse. Four take 33,177,600 bytes, about half of 64 MiB, so the
  // limit met here is the count and not the bytes.
  for (int i = 0; i < 5; ++i) held.push_back(*upload_rgba_image(*canvas, 1920, 1080, pixels));
  EXPECT_EQ(cached(*canvas, 1920, 1080), 4U);
  EXPECT_EQ(canvas->images.borrow()->bytes, 4ULL * 1920 * 1080 * 4);
  for (int i = 1; i < 5; ++i) EXPECT_NE(held[i].picture, held[0].picture);
}

TEST(ImageUpload, AFreeCachedPictureIsRewrittenInPlace) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> first(4 * 4 * 4, 1), second(4 * 4 * 4, 2);
  gpu::Bitmap* bitmap = nullptr;
  {
    auto picture = upload_rgba_image(*canvas, 4, 4, first);
    // The raw pointer outlives the handle on purpose: the cached picture becomes free at the end
    // of the block, and the address is only compared later.
    bitmap = picture->picture.get();
  }
  auto again = upload_rgba_image(*canvas, 4, 4, second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->picture.get(), bitmap);
  EXPECT_EQ(again->picture->texture()->pixels()[0], 2);
  // A held picture keeps its content while the next upload takes another texture.
  auto third = upload_rgba_image(*canvas, 4, 4, first);
  EXPECT_NE(third->picture.get(), bitmap);
  EXPECT_EQ(again->picture->texture()->pixels()[0], 2);
}

TEST(ImageUpload, SixtyFourMebibytesFitButOneColumnMoreEmptiesTheCache) {
  auto canvas = make_canvas();
  std::vector<std::uint8_t> exact(std::size_t{4096} * 4096 * 4);
  ASSERT_TRUE(upload_rgba_image(*canvas, 4096, 4096, exact).has_value());
  EXPECT_EQ(cached(*canvas, 4096, 4096), 1U);
  // One more column adds 4096 * 4 = 16,384 bytes to exactly 64 MiB. The upload still succeeds, but
  // neither it nor the earlier picture stays cached.
  std::vector<std::uint8_t> over(std::size_t{4097} * 4096 * 4);
  auto picture = upload_rgba_image(*canvas, 4097, 4096, over);
  ASSERT_TRUE(picture.has_value());
  EXPECT_TRUE(canvas->images.borrow()->pictures.empty());
  EXPECT_EQ(canvas->images.borrow()->bytes, 0U);
}

TEST(ImageUpload, ANinthSizeEmptiesTheCacheFirst) {
  auto canvas = make_canvas();
  // Sides 1 to 8 fill the eight allowed sizes; side 9 clears them and is then stored alone.
  for (std::uint32_t side = 1; side <= 9; ++side) {
    std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4);
    ASSERT_TRUE(upload_rgba_image(*canvas, side, side, pixels).has_value());
  }
  auto cache = canvas->images.borrow();
  ASSERT_EQ(cache->pictures.size(), 1U);
  EXPECT_EQ(cache->pictures.begin()->first, (std::pair<std::uint32_t, std::uint32_t>{9, 9}));
}

}  // namespace
}  // namespace velmor::graphics
