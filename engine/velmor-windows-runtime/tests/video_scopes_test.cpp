/*
 * Checks the scope computation and its cache with frames of a single colour, whose bin, row and
 * cell can be worked out by hand. The helpers build such a frame and reduce a count table to its
 * total or its one filled cell. The computation tests hand pixels, size, byte order and
 * configuration to compute_scope_frame and inspect the tables or the error it returns. The last
 * test drives VideoScopes with a hand-made frame; its steps must keep their order, because the
 * expectations build on what earlier calls configured and stored.
 */
#include <velmor_runtime/video_scopes.hpp>

#include <numeric>

#include <gtest/gtest.h>

namespace velmor::runtime::video_scopes_test {
namespace {

// A frame of one colour, four bytes a pixel in BGRA order.
std::vector<std::uint8_t> bgra_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                     std::uint8_t b) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  return pixels;
}

std::uint64_t sum(const std::vector<std::uint32_t>& counts) {
  // The 0ULL start value sets the type that accumulate adds in; a plain 0 would add up in int.
  return std::accumulate(counts.begin(), counts.end(), 0ULL);
}

std::size_t only_nonzero(const std::vector<std::uint32_t>& counts) {
  // The table size means that nothing was found yet and is also the result for an all-zero table,
  // since it can't be a valid index. A second nonzero cell fails the test, but the scan goes on.
  std::size_t found = counts.size();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    EXPECT_EQ(found, counts.size()) << "a second nonzero cell at " << i;
    found = i;
  }
  return found;
}

TEST(VideoScopes, DefaultsOnAFullHdFrameSampleEveryFourthPixel) {
  const auto pixels = bgra_frame(1920, 1080, 10, 200, 30);
  auto frame = compute_scope_frame(pixels, 1920, 1080, PixelOrder::bgra, ScopeConfiguration{});
  ASSERT_TRUE(frame);
  // A step of 4 in both directions gives 480 columns by 270 rows, which is 129,600 samples.
  EXPECT_EQ(frame->sampled_pixel_count, 129600U);
  for (const auto* histogram :
       {&frame->luma_histogram, &frame->red_histogram, &frame->green_histogram, &frame->blue_histogram}) {
    EXPECT_EQ(histogram->size(), 256U);
    EXPECT_EQ(sum(*histogram), 129600U);
  }
  EXPECT_EQ(frame->waveform.size(), 32768U);
  EXPECT_EQ(frame->vectorscope.size(), 16384U);
  EXPECT_EQ(sum(frame->waveform), 129600U);
  EXPECT_EQ(sum(frame->vectorscope), 129600U);
}

TEST(VideoScopes, PureRedLandsInItsBinRowAndCell) {
  const auto pixels = bgra_frame(128, 128, 255, 0, 0);
  auto frame = compute_scope_frame(pixels, 128, 128, PixelOrder::bgra, ScopeConfiguration{});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sampled_pixel_count, 128U * 128U);
  EXPECT_EQ(only_nonzero(frame->luma_histogram), 53U);
  EXPECT_EQ(only_nonzero(frame->red_histogram), 255U);
  EXPECT_EQ(only_nonzero(frame->green_histogram), 0U);
  // Every sample sits in waveform row 101; frame column x falls into waveform column 2x.
  for (std::size_t i = 0; i < frame->waveform.size(); ++i) {
    // Row 101 lies 26 rows above the bottom row 127, which is luma bin 53 of 256 scaled to 128
    // rows. A filled cell counts the 128 pixels of one frame column.
    const bool expected = i / 256 == 101 && i % 2 == 0;
    EXPECT_EQ(frame->waveform[i], expected ? 128U : 0U) << "cell " << i;
  }
  const std::size_t vector_cell = only_nonzero(frame->vectorscope);
  EXPECT_EQ(vector_cell / 128, 127U);
  EXPECT_EQ(vector_cell % 128, 49U);
  // The same bytes read as RGBA are pure blue.
  auto blue = compute_scope_frame(pixels, 128, 128, PixelOrder::rgba, ScopeConfiguration{});
  ASSERT_TRUE(blue);
  EXPECT_EQ(only_nonzero(blue->blue_histogram), 255U);
}

TEST(VideoScopes, ConfigurationIsBoundedIntoItsRanges) {
  const auto bounded = bounded_scope_configuration({8, 5000, 0, 4000, 1});
  EXPECT_EQ(bounded, (ScopeConfiguration{16, 1024, 16, 512, 1024}));
  const auto pixels = bgra_frame(64, 64, 1, 2, 3);
  // The raw values go in here, so this also shows that compute_scope_frame applies the bounds
  // itself.
  auto frame = compute_scope_frame(pixels, 64, 64, PixelOrder::bgra, {8, 5000, 0, 4000, 1});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->luma_histogram.size(), 16U);
  EXPECT_EQ(frame->waveform.size(), 1024U * 16U);
  // 4096 pixels over a budget of 1024: every second pixel of every second row.
  EXPECT_EQ(frame->sampled_pixel_count, 1024U);
}

TEST(VideoScopes, RefusesFramesWhoseBytesDoNotMatchTheirSize) {
  const auto pixels = bgra_frame(4, 4, 0, 0, 0);
  struct Case {
    std::size_t bytes;
    std::uint32_t width, height;
  };
  // Two cases have a zero side, 63 bytes is one short of 4 × 4 × 4, and 4 × 5 would need 80. A
  // byte count here must not exceed 64, the length that first() cuts from.
  for (const Case c : {Case{64, 0, 16}, Case{64, 16, 0}, Case{63, 4, 4}, Case{64, 4, 5}}) {
    auto frame = compute_scope_frame(std::span(pixels).first(c.bytes), c.width, c.height, PixelOrder::bgra, {});
    ASSERT_FALSE(frame) << c.width << "x" << c.height;
    EXPECT_EQ(frame.error().message, "Invalid published frame for video scopes");
    EXPECT_EQ(frame.error().code, playback_contract::ErrorCode::invalidArgument);
  }
}

TEST(VideoScopes, CacheLivesForOneGenerationAndConfiguration) {
  VideoScopes scopes;
  ScopeFrame frame;
  frame.sampled_pixel_count = 7;
  ScopeConfiguration eight_bins;
  eight_bins.histogram_bin_count = 8;
  scopes.store(frame, 1, {});
  EXPECT_FALSE(scopes.cached(1)) << "off: nothing is kept";
  scopes.configure(ScopeConfiguration{});
  scopes.store(frame, 1, scopes.configuration());
  EXPECT_EQ(scopes.cached(1), frame);
  EXPECT_FALSE(scopes.cached(2));
  scopes.configure(ScopeConfiguration{});  // the same values keep it
  EXPECT_EQ(scopes.cached(1), frame);
  scopes.configure(eight_bins);  // bounded to 16: a change
  EXPECT_FALSE(scopes.cached(1));
  scopes.store(frame, 1, scopes.configuration());
  scopes.configure(std::nullopt);
  EXPECT_FALSE(scopes.enabled());
  // These values equal the ones in force before the switch-off, so a miss can't be blamed on a
  // changed configuration.
  scopes.configure(bounded_scope_configuration(eight_bins));
  EXPECT_FALSE(scopes.cached(1)) << "switching off dropped it";
  // The 16-bin configuration is in force, while this frame comes with the default one of 256 bins.
  scopes.store(frame, 1, ScopeConfiguration{});
  EXPECT_FALSE(scopes.cached(1)) << "computed with a configuration no longer in force";
}

}  // namespace
}  // namespace velmor::runtime::video_scopes_test
