/*
 * Runs apply_layer_masks on uploaded pictures and compares the result, read back as RGBA, with
 * values worked out independently. For masks, the reference is a double-precision model: distance
 * gives a signed distance to one shape, and mask_value turns distances into coverage and combines
 * the entries in order. Mosaic and blur are checked against the input picture directly. The
 * remaining tests cover refused input, the limit on outputs in use, and equal bytes across thread
 * counts and processor targets.
 */
#include <velmor_graphics/mask_pass.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/image_upload.hpp>

namespace velmor::graphics::mask_pass_test {
namespace {

using testing::make_canvas;

// Packed R, G, B, A rows, the common form for inputs and results here. The pointer from at() is
// good only while bytes is not resized.
struct Rgba {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
  [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &bytes[(std::size_t{y} * width + x) * 4];
  }
};

Rgba read(const CanvasTexture& picture) {
  const auto& texture = *picture.picture->texture();
  auto size = picture.picture->GetPixelSize();
  // A texture may be stored in either channel order, so red and blue are swapped only for the BGRA
  // format.
  auto bgr = texture.GetDesc().format == gpu::Format::B8G8R8A8_UNORM;
  Rgba out{size.width, size.height, {}};
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const auto* p = texture.pixels().data() + std::size_t{y} * texture.row_pitch() + std::size_t{x} * 4;
      out.bytes.insert(out.bytes.end(), {p[bgr ? 2 : 0], p[1], p[bgr ? 0 : 2], p[3]});
    }
  }
  return out;
}

CanvasTexture upload(Canvas& canvas, const Rgba& image) {
  return *upload_rgba_image(canvas, image.width, image.height, image.bytes);
}

Rgba white(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)};
}

Rgba random_picture(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  Rgba out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < out.bytes.size(); i += 4) {
    out.bytes[i + 3] = std::uint8_t(rng());
    // Alpha is drawn first and each colour is kept at or below it, as premultiplied pixels
    // require. Alpha 0 gives modulo 1, so the colour is 0; the added 1 also avoids a division by
    // zero.
    for (int c = 0; c < 3; ++c) out.bytes[i + std::size_t(c)] = std::uint8_t(rng() % (out.bytes[i + 3] + 1U));
  }
  return out;
}

// Centre and size are fractions of the picture. The options hold the kind (0 here), the rotation,
// the feather and the inverted flag, and the zero operation matters only for entries after the
// first.
ClipMaskEntry rectangle(float cx, float cy, float w, float h, float feather = 0, bool inverted = false) {
  return {{cx, cy, w, h}, {0, 0, feather, inverted ? 1.0f : 0.0f}, {}};
}

// ---- the per-pixel rules in double --------------------------------------------------------------

double box(double px, double py, double hx, double hy, double r) {
  double ex = std::abs(px) - hx + r, ey = std::abs(py) - hy + r;
  return std::hypot(std::max(ex, 0.0), std::max(ey, 0.0)) + std::min(std::max(ex, ey), 0.0) - r;
}

// Distances are in picture heights: v runs from 0 to 1 and u is stretched by the aspect ratio a,
// so that circles and rotations are not distorted.
double distance(const ClipMaskEntry& m, double u, double v, double a) {
  auto kind = m.options[0];
  // Kinds are floats, so the tests sit halfway between whole numbers: 4 is the corner clip, 2 the
  // ellipse, 3 the rounded rectangle, and 0 and 1 share the plain rectangle.
  if (kind > 3.5) {
    double qx = u * a, qy = v, b[4];
    for (int i = 0; i < 4; ++i) b[i] = std::max(0.0, double(m.bounds[std::size_t(i)]));
    auto s = [](double x, double y) { return std::max(x + y, 1e-6); };
    // One factor shrinks all four radii until each neighbouring pair fits its side. With a = 1 and
    // every radius 0.8, f is 1 / 1.6 = 0.625 and each radius becomes 0.5. The floor in s avoids
    // dividing by zero when both radii are 0.
    auto f = std::min({1.0, a / s(b[0], b[1]), a / s(b[2], b[3]), 1 / s(b[3], b[0]), 1 / s(b[1], b[2])});
    double tl = b[0] * f, tr = b[1] * f, br = b[2] * f, bl = b[3] * f;
    if (qx < tl && qy < tl) return std::hypot(qx - tl, qy - tl) - tl;
    if (qx > a - tr && qy < tr) return std::hypot(qx - (a - tr), qy - tr) - tr;
    if (qx > a - br && qy > 1 - br) return std::hypot(qx - (a - br), qy - (1 - br)) - br;
    if (qx < bl && qy > 1 - bl) return std::hypot(qx - bl, qy - (1 - bl)) - bl;
    return box(qx - a / 2, qy - 0.5, a / 2, 0.5, 0);
  }
  double dx = (u - m.bounds[0]) * a, dy = v - m.bounds[1], t = m.options[1];
  // Turns the point back by the entry's angle so that the shape can be treated as axis-aligned. A
  // quarter turn gives px = dy and py = -dx.
  double px = std::sin(t) * dy + std::cos(t) * dx, py = -std::sin(t) * dx + std::cos(t) * dy;
  // The smallest half size keeps the ellipse division below finite when an entry has no width or
  // height.
  double hx = std::max(m.bounds[2] * a * 0.5, 0.0005), hy = std::max(m.bounds[3] * 0.5, 0.0005);
  // Exact for a circle; for other ellipses it is a scaled approximation. A true distance would
  // give different feathered edges.
  if (kind > 1.5 && kind < 2.5) return (std::hypot(px / hx, py / hy) - 1) * std::min(hx, hy);
  double r = kind > 2.5 ? std::min(std::max(0.0, double(m.options[2])), std::min(hx, hy)) : 0.0;
  return box(px, py, hx, hy, r);
}

double mask_value(std::span<const ClipMaskEntry> masks, double u, double v, double W, double H) {
  double a = W / H, m = 1;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const auto& e = masks[i];
    double d = distance(e, u, v, a);
    // Estimates the edge width from how much the distance changes one pixel right and one pixel
    // down. The floor keeps the division by band valid where neither step changes it.
    double w = std::max(std::abs(distance(e, u + 1 / W, v, a) - d) + std::abs(distance(e, u, v + 1 / H, a) - d), 1e-5);
    // Feather applies to kinds up to 2 and scales with the shorter picture side. Kind 3 uses the
    // same option as its corner radius, so it must not widen the edge too.
    double band = e.options[0] > 2.5 ? w : std::max(w, std::min(a, 1.0) * e.options[2]);
    double t = std::clamp((d + band / 2) / band, 0.0, 1.0);
    // Smoothstep fade centred on the edge: distance 0 gives t = 0.5 and coverage 0.5, and half a
    // band inside gives 1.
    double c = 1 - t * t * (3 - 2 * t);
    if (e.options[3] > 0.5) c = 1 - c;
    // The first entry sets the mask whatever its operation says. Later ones add with the maximum
    // (0), intersect with the minimum (1) or subtract through the complement (2).
    if (i == 0) {
      m = c;
    } else if (e.operation[0] < 0.5) {
      m = std::max(m, c);
    } else if (e.operation[0] < 1.5) {
      m = std::min(m, c);
    } else {
      m = std::min(m, 1 - c);
    }
  }
  return m;
}

TEST(MaskPass, HalfWidthRectangleWithFeatherFadesAroundColumns480And1440) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, white(1920, 1080));
  // The width of 0.5 puts the edges at columns 480 and 1440. The height of 2 keeps the top and
  // bottom edges far outside the picture, so rows cannot differ.
  std::array masks{rectangle(0.5f, 0.5f, 0.5f, 2.0f, 0.1f)};
  auto result = apply_layer_masks(*canvas, picture, 1920, 1080, masks, {});
  ASSERT_TRUE(result);
  auto out = read(*result);
  for (std::uint32_t y : {0U, 1U, 540U, 1079U}) {
    // A feather of 0.1 is 108 pixels here. The centre of column 480 is half a pixel inside, giving
    // coverage of about 0.507 and alpha 129; column 479 mirrors it at about 0.493 and alpha 126.
    EXPECT_GT(out.at(480, y)[3], 127) << y;
    EXPECT_LT(out.at(479, y)[3], 128) << y;
    EXPECT_GT(out.at(1439, y)[3], 127) << y;
    EXPECT_LT(out.at(1440, y)[3], 128) << y;
    EXPECT_EQ(out.at(960, y)[3], 255) << y;
    EXPECT_EQ(out.at(300, y)[3], 0) << y;
    EXPECT_EQ(out.at(960, y)[0], 255) << "colour keeps its premultiplied value";
  }
  for (std::uint32_t x = 0; x < 1920; x += 7) {
    for (std::uint32_t y = 1; y < 1080; y += 97) ASSERT_EQ(out.at(x, y)[3], out.at(x, 0)[3]) << "rows alike at " << x;
  }
}

TEST(MaskPass, FullPictureRectangleKeepsEverythingAndInvertedClearsAll) {
  auto canvas = make_canvas();
  std::mt19937 rng(4);
  auto input = random_picture(64, 36, rng);
  auto picture = upload(*canvas, input);
  // The edge width is a forward difference: at the bottom-right pixel both steps leave the
  // rectangle, so the band there is two pixels wide and that one pixel keeps 0.84 of itself.
  auto corner = std::size_t{35} * 64 + 63;
  // The distance is -0.5 pixel and the band 2 pixels, so t = (-0.5 + 1) / 2 = 0.25 and coverage is
  // 1 - 0.0625 * 2.5 = 0.84375.
  auto corner_cover = mask_value(std::array{rectangle(0.5f, 0.5f, 1, 1)}, 63.5 / 64, 35.5 / 36, 64, 36);
  EXPECT_NEAR(corner_cover, 0.84375, 1e-3);
  for (auto inverted : {false, true}) {
    std::array masks{rectangle(0.5f, 0.5f, 1, 1, 0, inverted)};
    auto out = read(*apply_layer_masks(*canvas, picture, 64, 36, masks, {}));
    for (std::size_t i = 0; i < out.bytes.size(); ++i) {
      double cover = i / 4 == corner ? corner_cover : 1.0;
      if (inverted) cover = 1 - cover;
      // Rounding to the nearest byte can be off by at most 0.5; the small excess absorbs
      // floating-point error.
      ASSERT_NEAR(out.bytes[i], input.bytes[i] * cover, 0.5001)
          << (inverted ? "inverted " : "") << "pixel " << i / 4 % 64 << "," << i / 4 / 64 << " channel " << i % 4;
    }
  }
  auto same = apply_layer_masks(*canvas, picture, 64, 36, {}, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->picture, picture.picture) << "nothing to do: the picture itself";
}

TEST(MaskPass, CornerClipOfHalfRadiiOnASquareIsACircle) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, white(80, 80));
  // For kind 4 the bounds are four corner radii in picture heights. Each pair adds up to the full
  // side, so nothing is shrunk and the arcs meet as a circle of radius 40 pixels.
  std::array masks{ClipMaskEntry{{0.5f, 0.5f, 0.5f, 0.5f}, {4, 0, 0, 0}, {}}};
  auto out = read(*apply_layer_masks(*canvas, picture, 80, 80, masks, {}));
  for (std::uint32_t y = 0; y < 80; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      auto r = std::hypot(x + 0.5 - 40, y + 0.5 - 40);
      // The -1 skips a ring one pixel to each side of the edge, where coverage is partial.
      auto expected = r < 39 ? 255 : r > 41 ? 0 : -1;
      if (expected >= 0) {
        ASSERT_EQ(out.at(x, y)[3], expected) << x << "," << y;
      }
    }
  }
}

TEST(MaskPass, MasksMatchTheScalarRules) {
  auto canvas = make_canvas();
  std::mt19937 rng(8);
  constexpr std::uint32_t kW = 61, kH = 35;
  auto input = random_picture(kW, kH, rng);
  auto picture = upload(*canvas, input);
  std::vector<ClipMaskEntry> masks{
      {{0.45f, 0.5f, 0.6f, 0.7f}, {2, 0.3f, 0.05f, 0}, {}},            // ellipse, rotated
      {{0.6f, 0.4f, 0.3f, 0.5f}, {0, -0.7f, 0.02f, 0}, {2, 0, 0, 0}},  // minus a rectangle
      {{0.3f, 0.7f, 0.35f, 0.4f}, {3, 0.2f, 0.08f, 0}, {0, 0, 0, 0}},  // plus a rounded rectangle
      {{0.5f, 0.5f, 0.9f, 0.9f}, {1, 0, 0, 1}, {1, 0, 0, 0}},          // intersect an inverted one
      {{0.1f, 0.2f, 0.05f, 0.3f}, {4, 0, 0, 0}, {1, 0, 0, 0}},         // intersect a corner clip
  };
  testing::on_every_processor_target([&] {
    // Growing the list one entry at a time means the first count that fails points to the entry or
    // operation just added.
    for (std::size_t count = 1; count <= masks.size(); ++count) {
      std::span<const ClipMaskEntry> used(masks.data(), count);
      auto out = read(*apply_layer_masks(*canvas, picture, kW, kH, used, {}));
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          auto m = mask_value(used, (x + 0.5) / kW, (y + 0.5) / kH, kW, kH);
          for (int c = 0; c < 4; ++c) {
            // Colour is premultiplied, so all four channels scale by the same coverage.
            ASSERT_NEAR(out.at(x, y)[c], input.at(x, y)[c] * m, 1.0) << count << " masks at " << x << "," << y;
          }
        }
      }
    }
  });
}

TEST(MaskPass, MosaicCellsAreUniformAndBlurAveragesTheirNeighbourhood) {
  auto canvas = make_canvas();
  std::mt19937 rng(2);
  constexpr std::uint32_t kW = 150, kH = 125;  // cells of 5 pixels at strength 1
  auto input = random_picture(kW, kH, rng);
  auto picture = upload(*canvas, input);
  ObscureParameters mosaic{{0.5f, 0.5f, 0.6f, 0.6f}, {1, 1, 1, 0}};
  auto out = read(*apply_layer_masks(*canvas, picture, kW, kH, {}, mosaic));
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      auto u = (x + 0.5) / kW, v = (y + 0.5) / kH;
      // The obscured rectangle covers 0.5 +/- 0.3 on both axes; pixels beyond it must come back
      // byte for byte.
      if (std::abs(u - 0.5) > 0.3 || std::abs(v - 0.5) > 0.3) {
        ASSERT_EQ(std::memcmp(out.at(x, y), input.at(x, y), 4), 0) << "outside at " << x << "," << y;
        continue;
      }
      // Integer division drops the remainder, so x = 37 gives 35. Cells whose first pixel lies
      // outside the rectangle are skipped, because that pixel keeps its original colour and cannot
      // stand for the cell.
      auto cx = x / 5 * 5, cy = y / 5 * 5;  // the cell's first pixel, also inside
      if (std::abs((cx + 0.5) / kW - 0.5) <= 0.3 && std::abs((cy + 0.5) / kH - 0.5) <= 0.3) {
        ASSERT_EQ(std::memcmp(out.at(x, y), out.at(cx, cy), 4), 0) << "cell at " << x << "," << y;
      }
    }
  }
  // Blur: the 81-tap Gaussian in double.
  ObscureParameters blur{{0.5f, 0.5f, 1, 1}, {1, 2, 0.5f, 0}};
  auto blurred = read(*apply_layer_masks(*canvas, picture, kW, kH, {}, blur));
  // At strength 0.5 the cell is 0.0215 of the height, about 2.7 pixels. The horizontal offset is
  // divided by a below so that it covers the same distance in pixels.
  double cell = 0.5 * 0.037 + 0.003, a = double(kW) / kH;
  for (std::uint32_t y = 0; y < kH; y += 3) {
    for (std::uint32_t x = 0; x < kW; x += 3) {
      double sum[4] = {0, 0, 0, 0}, weights = 0, u = (x + 0.5) / kW, v = (y + 0.5) / kH;
      for (int j = -4; j <= 4; ++j) {
        for (int i = -4; i <= 4; ++i) {
          // Nine steps of a quarter cell reach one cell each way. The weight falls from 1 at the
          // centre to exp(-2), about 0.135, one cell away along an axis.
          double ox = i * 0.25, oy = j * 0.25, w = std::exp(-2 * (ox * ox + oy * oy));
          // Clamping repeats the border pixels for taps that fall outside. A coordinate of exactly
          // 1.0 would index one past the end, hence the limit of kW - 1.
          auto tx = std::min<std::uint32_t>(std::uint32_t(std::clamp(u + cell / a * ox, 0.0, 1.0) * kW), kW - 1);
          auto ty = std::min<std::uint32_t>(std::uint32_t(std::clamp(v + cell * oy, 0.0, 1.0) * kH), kH - 1);
          for (int c = 0; c < 4; ++c) sum[c] += input.at(tx, ty)[c] * w;
          weights += w;
        }
      }
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(blurred.at(x, y)[c], sum[c] / weights, 1.0) << x << "," << y;
    }
  }
}

TEST(MaskPass, RejectsTooManyEntriesAndNonFiniteValues) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, white(16, 16));
  // 66 entries are refused and 65 accepted, which fixes the limit from both sides.
  std::vector<ClipMaskEntry> masks(66, rectangle(0.5f, 0.5f, 1, 1));
  EXPECT_EQ(apply_layer_masks(*canvas, picture, 16, 16, masks, {}).error().code, com::E_INVALIDARG);
  masks.resize(65);
  EXPECT_TRUE(apply_layer_masks(*canvas, picture, 16, 16, masks, {}));
  std::array nan{rectangle(NAN, 0.5f, 1, 1)};
  EXPECT_EQ(apply_layer_masks(*canvas, picture, 16, 16, nan, {}).error().code, com::E_INVALIDARG);
  ObscureParameters bad{{0.5f, 0.5f, 1, INFINITY}, {1, 1, 1, 0}};
  EXPECT_EQ(apply_layer_masks(*canvas, picture, 16, 16, {}, bad).error().code, com::E_INVALIDARG);
  std::array one{rectangle(0.5f, 0.5f, 1, 1)};
  EXPECT_EQ(apply_layer_masks(*canvas, picture, 0, 16, one, {}).error().code, com::E_INVALIDARG);
}

TEST(MaskPass, OutputsAreReusedOnceFreeAndLimitedTo16) {
  auto canvas = make_canvas();
  auto picture = upload(*canvas, white(8, 8));
  std::array masks{rectangle(0.5f, 0.5f, 0.5f, 0.5f)};
  std::vector<CanvasTexture> held;
  // Every output stays held, so none is free for reuse and the seventeenth request must fail.
  for (int i = 0; i < 16; ++i) held.push_back(*apply_layer_masks(*canvas, picture, 8, 8, masks, {}));
  auto full = apply_layer_masks(*canvas, picture, 8, 8, masks, {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, com::E_OUTOFMEMORY);
  // The address is taken before the handle is dropped and is only compared. Freeing one from the
  // middle shows that reuse does not depend on order.
  const auto* texture = held[3].picture->texture().get();
  held.erase(held.begin() + 3);
  auto reused = apply_layer_masks(*canvas, picture, 8, 8, masks, {});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->picture->texture().get(), texture);
}

// Also across processor targets: the kernel uses only basic IEEE operations per pixel.
TEST(MaskPass, SameBytesAtAnyPoolThreadCountAndProcessorTarget) {
  auto canvas = make_canvas();
  std::mt19937 rng(6);
  auto picture = upload(*canvas, random_picture(120, 70, rng));
  std::array masks{ClipMaskEntry{{0.5f, 0.5f, 0.7f, 0.6f}, {3, 0.4f, 0.1f, 0}, {}}};
  // Masks and mosaic go into the same call, so the comparison covers both effects together.
  ObscureParameters mosaic{{0.4f, 0.5f, 0.4f, 0.5f}, {1, 1, 0.4f, 0}};
  std::vector<std::vector<std::uint8_t>> results;
  testing::on_every_processor_target([&] {
    for (auto threads : {1U, 2U, 8U}) {
      gpu::set_band_threads(threads);
      // Adds three results for each processor target. All are compared with the first, which ran
      // on one thread.
      results.push_back(read(*apply_layer_masks(*canvas, picture, 120, 70, masks, mosaic)).bytes);
    }
  });
  // The thread count outlives this canvas, so it is set to the hardware's count for whatever runs
  // next.
  gpu::set_band_threads(std::thread::hardware_concurrency());
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[0], results[i]) << "run " << i;
}

}  // namespace
}  // namespace velmor::graphics::mask_pass_test
