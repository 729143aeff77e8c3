/*
 * Checks the colour passes pixel by pixel against double-precision formulas. The functions mode0,
 * mode1 and mode2 give the expected colours for convert_texture_color, import_p010_slice and
 * upload_p010_planes, while read turns a half-float result back into numbers for the comparison.
 * Inputs go to the references as the pass receives them, already rounded to halves or 10-bit
 * codes, so input rounding does not count as an error. Other tests cover refused arguments, reuse
 * of result textures and equal output at several thread counts. The thread count outlives the test
 * that changes it, so that test sets it back at its end.
 */
#include <velmor_graphics/color_pass.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_gpu/band_pool.hpp>
#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::graphics {
namespace {

using testing::make_canvas;
using Color = std::array<double, 4>;

// ---- the formulas in double ---------------------------------------------------------------------

double linearise(double v, std::uint32_t code) {
  // The code picks the curve that turns an encoded channel into linear light. Both halves of a
  // split curve meet at the threshold: for code 3 at 0.5, the square gives 0.25 / 3 = 1/12 and the
  // exponential gives the same.
  switch (code) {
    case 0:
      return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
    case 1:
    case 2:
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    case 3:
      return v <= 0.5 ? v * v / 3 : (std::exp((v - 0.55991073) / 0.17883277) + 0.28466892) / 12;
    case 4: {
      // PQ decoding. The floors keep the base of pow from going negative and the divisor above
      // zero. The factor 10000 / 203 makes 1.0 mean 203 nits, so a full-scale input of 1 becomes
      // about 49.26.
      auto p = std::pow(std::max(v, 0.0), 1 / 78.84375);
      return std::pow(std::max(p - 0.8359375, 0.0) / std::max(18.8515625 - 18.6875 * p, 1e-7), 1 / 0.1593017578125) *
             10000 / 203;
    }
    default:
      // Codes 5 and 6 of the sweep end up here: the value is taken as linear already, though mode0
      // still applies the code >= 3 matrix to it.
      return v;
  }
}

// Mode 0 on one premultiplied pixel; `linear` receives the values before tone mapping.
Color mode0(Color in, std::uint32_t code, double S, double T, std::array<double, 3>* linear = nullptr) {
  // The curves are not linear, so they must see the colour without its alpha: 0.2 at alpha 0.5 is
  // decoded as 0.4. A pixel with almost no alpha becomes black instead of being divided by zero.
  std::array<double, 3> c{0, 0, 0};
  if (in[3] > 1e-7) c = {in[0] / in[3], in[1] / in[3], in[2] / in[3]};
  for (auto& v : c) v = linearise(v, code);
  if (code == 3) {
    // Code 3 needs a further gain that depends on luminance. All three channels share it, which
    // keeps their ratios, and white ends at 1000 / 203, about 4.926. The floor keeps the base of
    // pow positive.
    auto ys = std::max(0.2627 * c[0] + 0.678 * c[1] + 0.0593 * c[2], 1e-7);
    for (auto& v : c) v *= 1000.0 / 203 * std::pow(ys, 0.2);
  }
  // Each row of both matrices sums to 1 within rounding, so a grey stays grey. The negative terms
  // can push a saturated colour below zero, which the encoding step later clamps.
  static constexpr double k2020[9] = {1.660491,  -0.587641, -0.07285,  -0.12455, 1.1329,
                                      -0.008349, -0.018151, -0.100579, 1.11873};
  static constexpr double kP3[9] = {1.22494, -0.22494, 0, -0.042057, 1.042057, 0, -0.019638, -0.078636, 1.098274};
  // Codes 0 and 1 skip the matrix, code 2 takes kP3, and everything from 3 up takes k2020. The
  // product goes into a separate array because each output channel needs all three old inputs.
  if (const double* m = code >= 3 ? k2020 : code == 2 ? kP3 : nullptr) {
    std::array<double, 3> t;
    for (int i = 0; i < 3; ++i) t[i] = m[3 * i] * c[0] + m[3 * i + 1] * c[1] + m[3 * i + 2] * c[2];
    c = t;
  }
  if (linear != nullptr) *linear = c;
  auto peak = std::max({c[0], c[1], c[2]});
  // Tone mapping runs only when the target peak T is below the source peak S, so 0/0 and 2/3 leave
  // the colour alone. The test on peak avoids dividing by zero for black.
  if (T < S && peak > 0) {
    auto x = peak / T, w = S / T;
    // The curve takes S exactly to T. With S = 4.926 and T = 1, a peak of 4.926 gives 4.926 * (1 +
    // 1 / 4.926) / 5.926 = 1, and a peak of 2 gives about 0.72. Scaling every channel by mapped /
    // peak keeps the hue.
    auto mapped = T * x * (1 + x / (w * w)) / (1 + x);
    for (auto& v : c) v *= mapped / peak;
  }
  // Encodes with the sRGB curve. Negative values go to zero first, since pow of a negative base
  // would give NaN, but there is no upper clamp, so results above 1 survive.
  for (auto& v : c) {
    v = std::max(v, 0.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
  return {c[0] * in[3], c[1] * in[3], c[2] * in[3], in[3]};
}

// Expected colour of a P010 pixel, with its transfer curve left in place and no clamping, so
// random codes may give channels below 0 or above 1.
Color mode1(std::uint16_t y, std::uint16_t cb, std::uint16_t cr, bool full) {
  // The 10-bit code sits in the top bits of the sample, so dividing by 64 recovers it: 60160
  // becomes 940, and in limited range (940 - 64) / 876 = 1.
  auto code = [](std::uint16_t v) { return v / 65535.0 * 65535.0 / 64.0; };
  double yp = full ? code(y) / 1023 : (code(y) - 64) / 876;
  // Limited-range chroma spans 896 codes and full range 1023. Both are centred on 512, so a
  // neutral sample adds nothing to any channel.
  double div = full ? 1023 : 896;
  double u = (code(cb) - 512) / div, v = (code(cr) - 512) / div;
  return {yp + 1.4746 * v, yp - 0.164553 * u - 0.571353 * v, yp + 1.8814 * u, 1};
}

// PQ to linear with 1.0 as the curve's own maximum. Unlike code 4 in linearise it has no 10000 /
// 203 factor, so it pairs directly with pq_inverse.
double pq_eotf(double e) {
  auto p = std::pow(std::max(e, 0.0), 1 / 78.84375);
  return std::pow(std::max(p - 0.8359375, 0.0) / std::max(18.8515625 - 18.6875 * p, 1e-6), 1 / 0.1593017578125);
}
// Linear back to PQ. Negative light is raised to zero before the power; an input of 1 gives
// 19.6875 / 19.6875 = 1.
double pq_inverse(double g) {
  auto q = std::pow(std::max(g, 0.0), 0.1593017578125);
  return std::pow((0.8359375 + 18.8515625 * q) / (1 + 18.6875 * q), 78.84375);
}

// Mode 2 at (x, y), reading the planes as the kernel does.
Color mode2(const std::vector<std::uint16_t>& luma, const std::vector<std::uint16_t>& chroma, std::uint32_t w,
            std::uint32_t h, const DolbyVisionBlock& block, std::uint32_t x, std::uint32_t y, int* piece = nullptr) {
  // The steps must stay in this order: interpolate chroma, normalise, reshape each channel, then
  // offset and matrix, PQ decode, two matrices in linear light, and PQ encode.
  const auto& rpu = block.rpu;
  // Maps a luma pixel to a position in the half-size chroma plane, shifted by the block's offsets.
  // With rpu[21] = 0.5, x = 3 gives 1.25, so columns 1 and 2 are mixed 0.75 to 0.25.
  auto sx = (x + double(rpu[21])) * 0.5 - 0.5, sy = (y + double(rpu[22])) * 0.5 - 0.5;
  auto fx0 = std::floor(sx), fy0 = std::floor(sy);
  // Taps beyond the plane repeat its edge sample. The weights still come from the unclamped floor,
  // so at x = 0 with offset 0.5 the position -0.25 reads column 0 twice.
  auto tap = [](double v, std::int64_t hi) { return std::clamp<std::int64_t>(std::int64_t(v), 0, hi); };
  auto cw = std::int64_t(w / 2), ch = std::int64_t(h / 2);
  auto x0 = tap(fx0, cw - 1), x1 = tap(fx0 + 1, cw - 1), y0 = tap(fy0, ch - 1), y1 = tap(fy0 + 1, ch - 1);
  // Chroma is stored as interleaved pairs, cw pairs to a row; k picks the member of the pair.
  auto c = [&](std::int64_t cx, std::int64_t cy, int k) {
    return chroma[std::size_t((cy * cw + cx) * 2 + k)] / 65535.0;
  };
  double uv[2];
  for (int k = 0; k < 2; ++k) {
    auto fx = sx - fx0, fy = sy - fy0;
    uv[k] =
        (c(x0, y0, k) * (1 - fx) + c(x1, y0, k) * fx) * (1 - fy) + (c(x0, y1, k) * (1 - fx) + c(x1, y1, k) * fx) * fy;
  }
  // 65472 is 1023 * 64, the largest 10-bit code in the top bits, so code 1023 becomes exactly 1
  // and the clamp catches samples with low bits set above that.
  auto yv = std::clamp(luma[std::size_t{y} * w + x] / 65535.0 * 65535.0 / 65472.0, 0.0, 1.0);
  auto u = std::clamp(uv[0] * 65535.0 / 65472.0, 0.0, 1.0), v = std::clamp(uv[1] * 65535.0 / 65472.0, 0.0, 1.0);
  double in[3] = {yv, u, v}, r[3];
  for (int i = 0; i < 3; ++i) {
    // After 24 leading floats each channel owns 218: a pivot count, room for nine pivots, then
    // eight pieces of 26 floats from offset 10, since 10 + 8 * 26 = 218.
    const float* b = rpu.data() + 24 + 218 * i;
    // With n pivots there are n - 1 pieces. A value equal to an inner pivot belongs to the piece
    // above it: with pivots 0, 0.25, 0.5, 0.75 and 1, an input of 0.5 picks piece 2. An input at
    // the last pivot stays in the last piece.
    int n = int(b[0]), k = 0;
    while (k < n - 2 && in[i] >= b[1 + k + 1]) ++k;
    // Reports the piece chosen for the first channel only, which lets a test check the search
    // itself.
    if (piece != nullptr && i == 0) *piece = k;
    const float* p = b + 10 + 26 * k;
    double value;
    // A zero in p[0] selects a quadratic in the channel's own value. Otherwise all three channels
    // and their products contribute.
    if (p[0] == 0) {
      value = p[2] + p[3] * in[i] + p[4] * in[i] * in[i];
    } else {
      // The terms use the values from before reshaping, so the result does not depend on the order
      // in which the channels are handled.
      double terms[7] = {yv, u, v, yv * u, yv * v, u * v, yv * u * v};
      value = p[2];
      // Each order has seven coefficients, and every term is raised to that order: order 2 reads
      // p[10] to p[16]. The constant p[2] is added once.
      for (int o = 1; o <= int(p[1]); ++o) {
        for (int t = 0; t < 7; ++t) value += p[3 + 7 * (o - 1) + t] * std::pow(terms[t], o);
      }
    }
    // Keeps the reshaped value between the first and last pivot, whatever the coefficients yield.
    r[i] = std::clamp(value, double(b[1]), double(b[n]));
  }
  double d[3], l[3], f[3];
  for (int i = 0; i < 3; ++i) d[i] = r[i] - rpu[9 + i];
  for (int i = 0; i < 3; ++i) l[i] = pq_eotf(rpu[3 * i] * d[0] + rpu[3 * i + 1] * d[1] + rpu[3 * i + 2] * d[2]);
  for (int i = 0; i < 3; ++i) f[i] = rpu[12 + 3 * i] * l[0] + rpu[13 + 3 * i] * l[1] + rpu[14 + 3 * i] * l[2];
  // Rows sum to about 1, so equal inputs stay nearly equal. The result is PQ coded again, which is
  // why a later conversion of this picture uses code 4.
  static constexpr double kK[9] = {3.0644188,   -2.1659768, 0.10155818,  -0.6561211, 1.7855412,
                                   -0.12943749, 0.01736321, -0.04725154, 1.0300425};
  Color out{0, 0, 0, 1};
  for (int i = 0; i < 3; ++i) out[i] = pq_inverse(kK[3 * i] * f[0] + kK[3 * i + 1] * f[1] + kK[3 * i + 2] * f[2]);
  return out;
}

// ---- pictures -----------------------------------------------------------------------------------

std::vector<Color> read(const CanvasTexture& picture) {
  // Reads texture memory directly and finds each row through row_pitch, because a row may take
  // more bytes than its pixels need. The pixels must be four halves each.
  const auto& texture = *picture.picture->texture();
  auto size = picture.picture->GetPixelSize();
  std::vector<Color> out;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint16_t*>(texture.pixels().data() + std::size_t{y} * texture.row_pitch());
    for (std::uint32_t x = 0; x < size.width * 4; x += 4) {
      out.push_back({gpu::half_to_float(row[x]), gpu::half_to_float(row[x + 1]), gpu::half_to_float(row[x + 2]),
                     gpu::half_to_float(row[x + 3])});
    }
  }
  return out;
}

// An RGBA16F picture of premultiplied halves.
CanvasTexture float_picture(Canvas& canvas, std::uint32_t width, const std::vector<Color>& pixels) {
  // The height follows from the pixel count, so the vector must hold whole rows. A source row is
  // width * 8 bytes: four channels of two bytes.
  std::vector<std::uint16_t> halves;
  for (const auto& p : pixels) {
    for (auto v : p) halves.push_back(gpu::float_to_half(float(v)));
  }
  auto height = std::uint32_t(pixels.size() / width);
  gpu::SubresourceData initial{halves.data(), width * 8};
  auto texture = canvas.device->CreateTexture2D(
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = gpu::Format::R16G16B16A16_FLOAT,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET},
      &initial);
  EXPECT_TRUE(texture);
  return *wrap_float_target_bitmap(canvas, *texture);
}

// The input as the kernel sees it: rounded to halves.
Color as_half(Color c) {
  for (auto& v : c) v = gpu::half_to_float(gpu::float_to_half(float(v)));
  return c;
}

// One unit in the last place of a half-float near `v`.
double half_ulp(double v) {
  // A half has 10 fraction bits, so 0.5 has a spacing of 2^-11, about 0.00049. Below 2^-14 the
  // spacing stays at 2^-24, hence the lower bound; zero is handled apart because its logarithm is
  // infinite.
  auto exponent = v == 0 ? -14 : std::max(int(std::floor(std::log2(std::abs(v)))), -14);
  return std::ldexp(1.0, exponent - 10);
}

// Within half-float rounding of the unrounded reference. A primaries matrix that cancels large
// terms into a small channel loses float precision relative to the pixel's brightest channel:
// `cancellation` allows for that share.
void expect_close(const Color& got, const Color& want, const std::string& what, double cancellation = 0) {
  // Alpha is left out of the brightest value. A failed assertion here ends only this helper, so
  // the caller goes on to its next pixel.
  auto brightest = std::max({std::abs(want[0]), std::abs(want[1]), std::abs(want[2])});
  for (int k = 0; k < 4; ++k) {
    auto tolerance = half_ulp(want[k]) + cancellation * brightest;
    ASSERT_NEAR(got[k], want[k], tolerance) << what << " channel " << k;
  }
}

TEST(ColorPass, ModeZeroMatchesTheFormulasForEveryCode) {
  auto canvas = make_canvas();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  constexpr std::uint32_t kWidth = 37, kHeight = 11;  // partial groups on both axes
  std::vector<Color> pixels(kWidth * kHeight);
  for (auto& p : pixels) {
    // About one pixel in ten is fully transparent. Scaling each channel by alpha keeps the input
    // validly premultiplied.
    auto a = unit(rng) < 0.1 ? 0.0 : unit(rng);
    p = {unit(rng) * a, unit(rng) * a, unit(rng) * a, a};
  }
  auto picture = float_picture(*canvas, kWidth, pixels);
  testing::on_every_processor_target([&] {
    for (std::uint32_t code = 0; code <= 6; ++code) {
      // Only the middle pair has a target below its source and so exercises tone mapping; the
      // others must leave brightness unchanged.
      for (auto [S, T] : {std::pair{0.0f, 0.0f}, std::pair{4.926f, 1.0f}, std::pair{2.0f, 3.0f}}) {
        auto result = convert_texture_color(*canvas, picture, kWidth, kHeight, code, S, T);
        ASSERT_TRUE(result);
        auto out = read(*result);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
          expect_close(out[i], (mode0(as_half(pixels[i]), code, S, T)),
                       "code " + std::to_string(code) + " S " + std::to_string(S) + " pixel " + std::to_string(i),
                       code >= 3 ? 1e-4 : 0);
        }
      }
    }
  });
}

TEST(ColorPass, ModeZeroEdgeCases) {
  auto canvas = make_canvas();
  // 4.926 / 49.26 is 0.1, so this is the PQ code for a tenth of the curve's maximum. Decoding it
  // with code 4 returns 4.926, the source peak passed below.
  auto peak = pq_inverse(4.926 / (10000.0 / 203));  // linear 4.926 after the PQ EOTF
  auto bright = pq_inverse(2.0 / (10000.0 / 203));
  std::vector<Color> pixels{
      {0.25, 0.5, 0.75, 1}, {0.2, 0.1, 0.05, 0.5}, {0.3, 0.3, 0.3, 0}, {peak, peak, peak, 1}, {peak, bright, 0.3, 1}};
  auto picture = float_picture(*canvas, 5, pixels);
  // Code 1 decodes and encodes with the same curve and has no matrix, so the input must come back
  // unchanged with tone mapping off.
  auto same = read(*convert_texture_color(*canvas, picture, 5, 1, 1, 0, 0));
  for (int i = 0; i < 2; ++i) expect_close(same[i], as_half(pixels[i]), "sRGB unchanged, premultiplied");
  EXPECT_EQ(same[2], (Color{0, 0, 0, 0})) << "transparent stays transparent black";

  auto mapped = read(*convert_texture_color(*canvas, picture, 5, 1, 4, 4.926f, 1.0f));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(mapped[3][k], 1.0, 2.0 / 1024) << "the source peak maps to the target's";
  // One factor for all three channels: decoded output ratios equal the linear ratios.
  std::array<double, 3> linear;
  // Called only for the linear values; the returned colour is not needed.
  mode0(as_half(pixels[4]), 4, 4.926, 1.0, &linear);
  auto decode = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  auto top = std::max_element(linear.begin(), linear.end()) - linear.begin();
  for (int k = 0; k < 3; ++k) {
    // A channel at or below zero is clamped in the output, so its ratio is lost. Blue of this
    // pixel is about -0.24 after the matrix and is skipped.
    if (linear[k] <= 0) continue;
    EXPECT_NEAR(decode(mapped[4][k]) / decode(mapped[4][top]), linear[k] / linear[top], 0.004) << "channel " << k;
  }
}

// Results come from a pool: a texture is reused only once no picture holds it, and a pass past
// the pool's limit still gets a texture of its own.
TEST(ColorPass, ResultsReuseOnlyTexturesNoPictureHolds) {
  auto canvas = make_canvas();
  auto dark = float_picture(*canvas, 4, std::vector<Color>(8, Color{0.1, 0.1, 0.1, 1}));
  auto light = float_picture(*canvas, 4, std::vector<Color>(8, Color{0.9, 0.9, 0.9, 1}));
  auto first = convert_texture_color(*canvas, dark, 4, 2, 1, 0, 0);
  ASSERT_TRUE(first);
  auto before = read(*first);
  auto* first_texture = first->picture->texture().get();
  // Holding every result keeps its texture in use, so each further conversion has to come back
  // with a different one.
  std::vector<CanvasTexture> held;
  for (int i = 0; i < 12; ++i) {
    auto result = convert_texture_color(*canvas, light, 4, 2, 1, 0, 0);
    ASSERT_TRUE(result) << i;
    for (const auto& other : held) ASSERT_NE(other.picture->texture(), result->picture->texture()) << i;
    ASSERT_NE(result->picture->texture().get(), first_texture) << i;
    held.push_back(std::move(*result));
  }
  EXPECT_EQ(read(*first), before) << "a held result keeps its pixels";
  // The addresses are noted while the pictures are still held, and are only compared later, never
  // followed.
  std::vector<const gpu::Texture2D*> seen{first_texture};
  for (const auto& picture : held) seen.push_back(picture.picture->texture().get());
  *first = CanvasTexture{};
  // Both the first result and the held ones must be let go before the next conversion, or no
  // earlier texture would be free for it.
  held.clear();
  auto again = convert_texture_color(*canvas, dark, 4, 2, 1, 0, 0);
  ASSERT_TRUE(again);
  EXPECT_NE(std::find(seen.begin(), seen.end(), again->picture->texture().get()), seen.end()) << "reused";
  // The reused texture may last have held the light picture, so any pixel left unwritten would
  // show up as 0.9 instead of 0.1.
  EXPECT_EQ(read(*again), before) << "a reused texture is written whole";
}

// 1001 is odd, so a pass that works in groups of an even width is left with a partial group at the
// end of each row.
TEST(ColorPass, WidthOf1001WritesEveryColumn) {
  auto canvas = make_canvas();
  std::vector<Color> pixels(1001 * 2, Color{0.5, 0.25, 0.125, 1});
  auto out = convert_texture_color(*canvas, float_picture(*canvas, 1001, pixels), 1001, 2, 1, 0, 0);
  ASSERT_TRUE(out);
  auto colors = read(*out);
  ASSERT_EQ(colors.size(), 2002U);
  for (std::size_t i = 0; i < colors.size(); ++i) ASSERT_NEAR(colors[i][0], 0.5, 1e-3) << i;
}

// P010 samples: the code in the top 10 bits.
std::uint16_t sample(std::uint32_t code) { return std::uint16_t(code << 6U); }

// The samples hold one slice after another, each with its full luma plane followed by interleaved
// chroma at half height: width * height * 3 / 2 values per slice.
std::shared_ptr<gpu::Texture2D> p010_texture(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t slices, const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return testing::make_texture(canvas,
                               gpu::TextureDesc{.width = width,
                                                .height = height,
                                                .array_size = slices,
                                                .format = gpu::Format::P010,
                                                .bind_flags = gpu::BIND_DECODER},
                               bytes);
}

TEST(ColorPass, ModeOneMatchesTheFormulasAndKnownCodes) {
  auto canvas = make_canvas();
  std::mt19937 rng(5);
  constexpr std::uint32_t kW = 36, kH = 20, kCropW = 29, kCropH = 17;
  // Two slices; slice 1 random, slice 0 zero.
  std::vector<std::uint16_t> samples(std::size_t{kW} * kH * 3 / 2, 0);
  // The mask clears the low six bits, as P010 keeps its code in the top ten. Slice 0 is all zeros,
  // so reading the wrong slice cannot match the random expectations.
  std::vector<std::uint16_t> slice(std::size_t{kW} * kH * 3 / 2);
  for (auto& s : slice) s = std::uint16_t(rng() & 0xFFC0U);
  samples.insert(samples.end(), slice.begin(), slice.end());
  auto texture = p010_texture(*canvas, kW, kH, 2, samples);
  testing::on_every_processor_target([&] {
    for (auto full : {false, true}) {
      auto result = import_p010_slice(*canvas, texture, 1, kCropW, kCropH, full);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->picture->GetPixelSize(), (gpu::SizeU{kCropW, kCropH}));
      auto out = read(*result);
      for (std::uint32_t y = 0; y < kCropH; ++y) {
        for (std::uint32_t x = 0; x < kCropW; ++x) {
          // Chroma is taken from the nearest pair, without blending. For x = 28, y = 16 the index
          // is 720 + 8 * 36 + 28 = 1036. Rows step by the texture's width of 36, not the crop's
          // 29.
          const auto* c = &slice[std::size_t{kW} * kH + std::size_t{y / 2} * kW + (x / 2) * 2];
          expect_close(out[y * kCropW + x], (mode1(slice[y * kW + x], c[0], c[1], full)),
                       std::string(full ? "full" : "limited") + " at " + std::to_string(x) + "," + std::to_string(y));
        }
      }
    }
    struct Case {
      std::uint32_t y;
      bool full;
      double expected;
    };
    // The ends of each range must give exactly 0 or 1. Chroma is fixed at 512, so all three
    // channels equal the luma, and halves hold both values exactly, which allows a comparison
    // without tolerance.
    for (auto c : {Case{64, false, 0}, Case{940, false, 1}, Case{1023, true, 1}, Case{0, true, 0}}) {
      std::vector<std::uint16_t> flat(4 * 2, sample(c.y));
      flat.insert(flat.end(), 4, sample(512));
      auto out = read(*import_p010_slice(*canvas, p010_texture(*canvas, 4, 2, 1, flat), 0, 4, 2, c.full));
      for (const auto& p : out) EXPECT_EQ(p, (Color{c.expected, c.expected, c.expected, 1})) << "Y " << c.y;
    }
  });
}

TEST(ColorPass, ImportRejectsOtherFormatsDevicesAndSlices) {
  auto canvas = make_canvas();
  auto other = make_canvas();
  std::vector<std::uint16_t> samples(8 * 4 * 3 / 2, sample(100));
  auto texture = p010_texture(*canvas, 8, 4, 1, samples);
  auto foreign = p010_texture(*other, 8, 4, 1, samples);
  auto nv12 = testing::make_texture(
      *canvas, gpu::TextureDesc{.width = 8, .height = 4, .format = gpu::Format::NV12, .bind_flags = gpu::BIND_DECODER},
      std::vector<std::uint8_t>(48, 16));
  struct Case {
    const char* name;
    std::shared_ptr<gpu::Texture2D> texture;
    std::uint32_t slice, width, height;
  };
  // Each case spoils one argument and keeps the rest valid, so the refusal can only come from that
  // argument.
  for (const auto& c : {Case{"NV12", nv12, 0, 8, 4}, Case{"foreign device", foreign, 0, 8, 4},
                        Case{"slice past the array", texture, 1, 8, 4},
                        Case{"wider than the texture", texture, 0, 9, 4}, Case{"height 0", texture, 0, 8, 0}}) {
    auto result = import_p010_slice(*canvas, c.texture, c.slice, c.width, c.height, false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, com::E_INVALIDARG) << c.name;
  }
}

// A block with near-identity matrices and random reshaping of every method and order.
DolbyVisionBlock random_block(std::mt19937& rng, int pivots) {
  std::uniform_real_distribution<float> small(-0.2f, 0.2f);
  DolbyVisionBlock block;
  auto& rpu = block.rpu;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The deviation is at most 0.02, which keeps both matrices close to the identity.
      rpu[std::size_t(3 * i + j)] = (i == j ? 1.0f : 0.0f) + small(rng) * 0.1f;
      rpu[std::size_t(12 + 3 * i + j)] = (i == j ? 1.0f : 0.0f) + small(rng) * 0.1f;
    }
  }
  rpu[9] = 0, rpu[10] = 0.5f, rpu[11] = 0.5f;
  rpu[21] = 0.5f, rpu[22] = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    float* b = rpu.data() + 24 + 218 * c;
    b[0] = float(pivots);
    // Pivots are evenly spaced from 0 to 1. The count must be at least 2, or this divides by zero,
    // and at most 9, the room before the pieces start.
    for (int p = 0; p < pivots; ++p) b[1 + p] = float(p) / float(pivots - 1);
    for (int k = 0; k < 8; ++k) {
      float* piece = b + 10 + 26 * k;
      // Methods alternate by piece while orders cycle through 1 to 3. The regression pieces 1, 3,
      // 5 and 7 get orders 2, 1, 3 and 2.
      piece[0] = float(k % 2);
      piece[1] = float(1 + k % 3);
      piece[2] = c == 0 ? 0.3f : 0.5f;
      for (int t = 3; t < 24; ++t) piece[t] = small(rng);
    }
  }
  return block;
}

TEST(ColorPass, ModeTwoMatchesTheFormulas) {
  auto canvas = make_canvas();
  std::mt19937 rng(3);
  constexpr std::uint32_t kW = 18, kH = 10;
  std::vector<std::uint16_t> luma(kW * kH), chroma(kW * kH / 2);
  for (auto& s : luma) s = std::uint16_t(rng() & 0xFFC0U);
  for (auto& s : chroma) s = std::uint16_t(rng() & 0xFFC0U);
  testing::on_every_processor_target([&] {
    // Five pivots use only pieces 0 to 3; nine reach all eight, including piece 5, the only
    // regression piece of order 3.
    for (int pivots : {5, 9}) {
      auto block = random_block(rng, pivots);
      auto result = upload_p010_planes(*canvas, kW, kH, luma, chroma, block);
      ASSERT_TRUE(result);
      auto out = read(*result);
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          auto want = as_half(mode2(luma, chroma, kW, kH, block, x, y));
          for (int k = 0; k < 3; ++k) {
            // The allowance is relative, about 0.001 for a value of 0.5, with a small floor so
            // that values near zero do not need an impossible match.
            ASSERT_NEAR(out[y * kW + x][k], want[k], std::max(std::abs(want[k]) * 2.0 / 1024, 2e-5))
                << pivots << " pivots at " << x << "," << y << " channel " << k;
          }
        }
      }
    }
  });
}

TEST(ColorPass, TwoPivotsAlwaysUsePieceZero) {
  auto canvas = make_canvas();
  std::mt19937 rng(9);
  auto block = random_block(rng, 2);
  // Piece 1 would give a very different constant; the picture must not show it anywhere.
  for (std::size_t c = 0; c < 3; ++c) block.rpu[24 + 218 * c + 10 + 26 + 2] = 0.9f;
  std::vector<std::uint16_t> luma(4 * 2), chroma(4);
  // Luma codes run from 0 to 980 and chroma is at its maximum, so high inputs are covered too.
  // Even an input equal to the last pivot must stay in piece 0.
  for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = sample(std::uint32_t(i * 140));
  for (auto& s : chroma) s = sample(1023);
  auto out = read(*upload_p010_planes(*canvas, 4, 2, luma, chroma, block));
  for (std::uint32_t i = 0; i < 8; ++i) {
    int piece = -1;
    auto want = as_half(mode2(luma, chroma, 4, 2, block, i % 4, i / 4, &piece));
    EXPECT_EQ(piece, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i][k], want[k], std::max(std::abs(want[k]) * 2.0 / 1024, 2e-5));
  }
}

TEST(ColorPass, UploadChecksSizesAndSampleCounts) {
  auto canvas = make_canvas();
  DolbyVisionBlock block{};
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t luma, chroma;
  };
  // Each case breaks a single rule: an odd width with matching counts, one luma sample too few for
  // 16 * 8 = 128, one chroma sample too many for 64, and a zero height.
  for (const auto& c :
       {Case{"width 1919", 1919, 1080, 1919 * 1080, 1919 * 1080 / 2}, Case{"short luma", 16, 8, 127, 64},
        Case{"long chroma", 16, 8, 128, 65}, Case{"height 0", 16, 0, 0, 0}}) {
    std::vector<std::uint16_t> luma(c.luma), chroma(c.chroma);
    auto result = upload_p010_planes(*canvas, c.width, c.height, luma, chroma, block);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, com::E_INVALIDARG) << c.name;
  }
}

TEST(ColorPass, SameBytesAtAnyPoolThreadCount) {
  auto canvas = make_canvas();
  std::mt19937 rng(21);
  constexpr std::uint32_t kW = 64, kH = 50;
  std::vector<std::uint16_t> luma(kW * kH), chroma(kW * kH / 2);
  for (auto& s : luma) s = std::uint16_t(rng() & 0xFFC0U);
  for (auto& s : chroma) s = std::uint16_t(rng() & 0xFFC0U);
  auto block = random_block(rng, 6);
  std::vector<std::vector<Color>> results;
  for (auto threads : {1U, 2U, 8U}) {
    gpu::set_band_threads(threads);
    auto hdr = upload_p010_planes(*canvas, kW, kH, luma, chroma, block);
    ASSERT_TRUE(hdr);
    // Feeds the first pass's PQ output to the second with code 4, so both kinds of pass are
    // compared at every thread count.
    auto sdr = convert_texture_color(*canvas, *hdr, kW, kH, 4, 4.926f, 1.0f);
    ASSERT_TRUE(sdr);
    auto out = read(*hdr);
    auto more = read(*sdr);
    out.insert(out.end(), more.begin(), more.end());
    results.push_back(std::move(out));
  }
  // The setting would otherwise stay at 8 for the tests that run afterwards.
  gpu::set_band_threads(std::thread::hardware_concurrency());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

}  // namespace
}  // namespace velmor::graphics
