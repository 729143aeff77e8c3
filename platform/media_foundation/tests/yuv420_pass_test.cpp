/*
 * Checks the 4:2:0 conversions against plain reference arithmetic: RGB32 to NV12 or planar, 10-bit
 * planar to NV12, and the split of NV12 chroma into two planes. The RGB tests go through
 * convert_picture, which sizes the planes, and compare the result with exact_yuv or known levels.
 * Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <velmor_media_foundation/yuv420_pass.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::mf::detail {
namespace {

// The exact BT.709 limited-range values of an RGB colour (components 0..255, maybe fractional).
struct ExactYuv {
  double y, cb, cr;
};
// The divisors are 2 × (1 - 0.0722) and 2 × (1 - 0.2126), which bring the colour differences to
// ±127.5 before scaling to ±112. Pure blue (0, 0, 255) has luma 18.41, so y is 16 + 15.81 = 31.81,
// cb is 128 + 112 = 240 and cr is about 117.7.
ExactYuv exact_yuv(double r, double g, double b) {
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219.0 / 255.0 * luma, 128 + 224.0 / 255.0 * (b - luma) / 1.8556,
          128 + 224.0 / 255.0 * (r - luma) / 1.5748};
}

// For an interleaved picture `cb` holds the Cb and Cr pairs together and `cr` stays empty. The
// chroma sizes count pairs, not bytes.
struct Yuv420Picture {
  std::vector<std::uint8_t> luma, cb, cr;
  std::uint32_t chroma_width, chroma_height;
};

Yuv420Picture convert_picture(const std::vector<std::uint8_t>& rgb32, std::uint32_t width, std::uint32_t height,
                              bool interleaved) {
  Yuv420Picture p;
  // Rounds up so that an odd last column or row still gets a chroma sample: 71 × 5 pixels give 36
  // × 3.
  p.chroma_width = (width + 1) / 2;
  p.chroma_height = (height + 1) / 2;
  p.luma.assign(std::size_t{width} * height, 0);
  // The pitch is in bytes, and an interleaved row has two for each pair: 72 for a width of 71,
  // against 36 in a planar row.
  const std::size_t chroma_pitch = interleaved ? std::size_t{p.chroma_width} * 2 : p.chroma_width;
  p.cb.assign(chroma_pitch * p.chroma_height, 0);
  p.cr.assign(interleaved ? 0 : chroma_pitch * p.chroma_height, 0);
  rgb32_to_yuv420({rgb32.data(), std::int64_t{width} * 4, width, height},
                  {p.luma.data(), width, p.cb.data(), interleaved ? nullptr : p.cr.data(),
                   static_cast<std::int64_t>(chroma_pitch), interleaved});
  return p;
}

// Every sample of random pictures against the exact conversion: luma of each pixel, chroma of the
// mean of each 2 × 2 block (an odd last column or row pairing with itself), NV12 and planar alike.
// The sizes cover the vector body, its scalar tail, odd widths and heights, and one 1080p row pair.
TEST(Yuv420Pass, EverySampleIsWithinHalfALevelOfTheExactConversion) {
  std::mt19937 random(7);
  for (const auto& [width, height] :
       {std::pair{64U, 4U}, std::pair{71U, 5U}, std::pair{1U, 1U}, std::pair{1920U, 2U}, std::pair{2U, 3U}}) {
    std::vector<std::uint8_t> rgb32(std::size_t{width} * height * 4);
    // The fourth byte of each pixel is random too, though the expected values never read it, so a
    // conversion that let it leak in would fail.
    for (auto& byte : rgb32) byte = static_cast<std::uint8_t>(random());
    // Clamping the coordinates repeats the last column or row. At width 71 the last block asks for
    // columns 70 and 71, and both read column 70. Channels are in memory order: 0 is blue, 1
    // green, 2 red.
    const auto at = [&](std::uint32_t x, std::uint32_t y, int channel) {
      return double(rgb32[(std::size_t{std::min(y, height - 1)} * width + std::min(x, width - 1)) * 4 + channel]);
    };
    for (const bool interleaved : {true, false}) {
      SCOPED_TRACE(::testing::Message() << width << "x" << height << (interleaved ? " NV12" : " planar"));
      const Yuv420Picture p = convert_picture(rgb32, width, height, interleaved);
      double worst = 0;
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
          worst = std::max(
              worst, std::abs(p.luma[std::size_t{y} * width + x] - exact_yuv(at(x, y, 2), at(x, y, 1), at(x, y, 0)).y));
      for (std::uint32_t j = 0; j < p.chroma_height; ++j) {
        for (std::uint32_t i = 0; i < p.chroma_width; ++i) {
          // Averages the RGB values first and converts the mean, still as fractions, so the
          // reference has no rounding of its own beyond floating point.
          double mean[3] = {};
          for (int c = 0; c < 3; ++c)
            mean[c] = (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                       at(2 * i + 1, 2 * j + 1, c)) /
                      4;
          const ExactYuv want = exact_yuv(mean[2], mean[1], mean[0]);
          // With 36 pairs a row, pair 2 of row 1 is at byte 76 when interleaved, its Cr at 77, and
          // at byte 38 of both planes when planar.
          const std::size_t cb =
              interleaved ? (std::size_t{j} * p.chroma_width + i) * 2 : std::size_t{j} * p.chroma_width + i;
          const double got_cr = interleaved ? p.cb[cb + 1] : p.cr[cb];
          worst = std::max({worst, std::abs(p.cb[cb] - want.cb), std::abs(got_cr - want.cr)});
        }
      }
      // Rounding to whole levels alone can be off by 0.5; the other 0.01 is room for the
      // converter's arithmetic.
      EXPECT_LT(worst, 0.51);
    }
  }
}

// Black, white and grey reach the nominal levels exactly, and grey has no colour.
TEST(Yuv420Pass, NeutralsMapToTheNominalLevels) {
  // The luma weights add up to 1, so a grey's luma is its own level: 128 gives 16 + 219 × 128 /
  // 255 = 125.93, rounded to 126, and 1 gives 16.86, rounded to 17.
  for (const auto& [level, luma] : {std::pair{0, 16}, std::pair{255, 235}, std::pair{128, 126}, std::pair{1, 17}}) {
    const std::vector<std::uint8_t> rgb32(40 * 2 * 4, static_cast<std::uint8_t>(level));
    const Yuv420Picture p = convert_picture(rgb32, 40, 2, false);
    EXPECT_TRUE(std::ranges::all_of(p.luma, [&](std::uint8_t v) { return v == luma; })) << level;
    EXPECT_TRUE(std::ranges::all_of(p.cb, [](std::uint8_t v) { return v == 128; })) << level;
    EXPECT_TRUE(std::ranges::all_of(p.cr, [](std::uint8_t v) { return v == 128; })) << level;
  }
}

// 10-bit samples reach the nearest 8-bit level (a quarter of the value, within half a level; the
// top values stop at 255), luma and chroma alike, through the vector body and its tail.
TEST(Yuv420Pass, TenBitSamplesRoundToTheNearestEightBitLevel) {
  std::mt19937 random(5);
  for (const auto& [width, height] : {std::pair{70U, 5U}, std::pair{3840U, 2U}, std::pair{1U, 1U}}) {
    const std::uint32_t pairs = (width + 1) / 2, chroma_rows = (height + 1) / 2;
    // Source rows are longer than the picture and their padding is random as well, so stepping by
    // width instead of pitch would pick up wrong samples.
    const std::uint32_t luma_pitch = width + 3, chroma_pitch = pairs + 5;  // in samples, with padding
    std::vector<std::uint16_t> luma(std::size_t{luma_pitch} * height), cb(std::size_t{chroma_pitch} * chroma_rows),
        cr(cb.size());
    for (auto* plane : {&luma, &cb, &cr})
      for (auto& v : *plane) v = static_cast<std::uint16_t>(random() % 1024);
    luma[0] = 1023;
    luma.back() = 1;
    std::vector<std::uint8_t> y8(std::size_t{width} * height), uv(std::size_t{pairs} * 2 * chroma_rows);
    const auto bytes = [](const std::vector<std::uint16_t>& v) {
      return reinterpret_cast<const std::uint8_t*>(v.data());
    };
    // Source pitches are passed in bytes, hence twice the count of 16-bit samples; the output rows
    // are packed without padding.
    yuv420p10_to_nv12({bytes(luma), luma_pitch * 2, bytes(cb), bytes(cr), chroma_pitch * 2, width, height}, y8.data(),
                      width, uv.data(), pairs * 2);
    // A tie may go either way: 2 is 0.5 in 8 bits, and both 0 and 1 pass. At the top, 1023 would
    // be 255.75 and is held to 255.
    const auto near = [](std::uint8_t got, std::uint16_t ten) {
      return std::abs(got - std::min(ten / 4.0, 255.0)) <= 0.5 || (ten >= 1020 && got == 255);
    };
    // Counts the misses and reports once per size, which keeps a broken conversion from printing
    // thousands of failures.
    int wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        wrong += !near(y8[std::size_t{y} * width + x], luma[std::size_t{y} * luma_pitch + x]);
    for (std::uint32_t j = 0; j < chroma_rows; ++j) {
      for (std::uint32_t i = 0; i < pairs; ++i) {
        wrong += !near(uv[(std::size_t{j} * pairs + i) * 2], cb[std::size_t{j} * chroma_pitch + i]);
        wrong += !near(uv[(std::size_t{j} * pairs + i) * 2 + 1], cr[std::size_t{j} * chroma_pitch + i]);
      }
    }
    EXPECT_EQ(wrong, 0) << width << "x" << height;
  }
}

TEST(Yuv420Pass, Nv12ChromaSplitsIntoItsTwoPlanes) {
  std::mt19937 random(3);
  // 45 pairs fill 90 of the 96 bytes in a row, so the test covers padding between rows and an odd
  // pair count.
  constexpr std::uint32_t kPairs = 45, kRows = 3, kPitch = 96;
  std::vector<std::uint8_t> interleaved(std::size_t{kPitch} * kRows);
  for (auto& byte : interleaved) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> cb(std::size_t{kPairs} * kRows), cr(cb.size());
  split_nv12_chroma(interleaved.data(), kPitch, kPairs, kRows, cb.data(), cr.data(), kPairs);
  for (std::uint32_t y = 0; y < kRows; ++y) {
    for (std::uint32_t x = 0; x < kPairs; ++x) {
      // Cb is the even byte of each pair and Cr the odd one.
      EXPECT_EQ(cb[y * kPairs + x], interleaved[y * kPitch + 2 * x]);
      EXPECT_EQ(cr[y * kPairs + x], interleaved[y * kPitch + 2 * x + 1]);
    }
  }
}

}  // namespace
}  // namespace velmor::mf::detail
