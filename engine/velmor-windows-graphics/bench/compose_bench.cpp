// Output composition at 1080p of three pictures (a scaled, rotated 1280 × 720 video picture and
// partly transparent 1600 × 200 text and 400 × 400 shape pictures, opacity 0.8) against the anchor:
// pixman composing the same pictures with the same transforms straight into a 1080p image in
// bands on the same pool.

#include <algorithm>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/output_composition.hpp>

namespace velmor::graphics {
namespace compose_bench {
namespace {

// Builds one fixed scene of premultiplied pictures with affine placements and composes it in two
// ways. The library path uploads the pictures once and times only the composition of the resulting
// draw items. The pixman path first turns each forward transform into a target bounding box and an
// inverse matrix, then times bands of rows that clear and blend their own part of a shared target.
// Picture order is the stacking order there, so later entries in the scene cover earlier ones.
struct Source {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;  // premultiplied
  gpu::Matrix3x2F transform;
};

std::vector<Source> scene() {
  std::mt19937 rng(5);
  auto make = [&](std::uint32_t w, std::uint32_t h, bool transparent) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      // A transparent picture is opaque in the left half of each row and has random alpha from 0
      // to 127 in the right half, so blending meets both cases.
      std::uint8_t a = transparent ? ((i / 4) % w < w / 2 ? 255 : static_cast<std::uint8_t>(rng() % 128)) : 255;
      // Scaling by alpha keeps each channel at or below it, as premultiplied data requires: 200 at
      // alpha 100 becomes 78.
      for (int k = 0; k < 3; ++k) rgba[i + k] = static_cast<std::uint8_t>((rng() % 256) * a / 255);
      rgba[i + 3] = a;
    }
    return rgba;
  };
  float angle = 0.08f, scale = 1.3f;
  return {
      {1280,
       720,
       make(1280, 720, false),
       {scale * std::cos(angle), scale * std::sin(angle), -scale * std::sin(angle), scale * std::cos(angle), 140, 20}},
      {1600, 200, make(1600, 200, true), {1, 0, 0, 1, 160, 840}},
      {400, 400, make(400, 400, true), {1, 0, 0, 1, 1460, 60}},
  };
}

void set_threads(benchmark::State& state) { gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0))); }

void BM_ComposeOutputFrame(benchmark::State& state) {
  set_threads(state);
  auto canvas = *create_default_canvas();
  canvas->deferred_completion = true;
  std::vector<BitmapDrawItem> items;
  for (const auto& source : scene()) {
    auto picture = *upload_rgba_image(*canvas, source.width, source.height, source.rgba);
    items.push_back(BitmapDrawItem{.transform = source.transform, .picture = picture, .opacity = 0.8f});
  }
  for (auto _ : state) {
    auto frame = compose_output_frame(*canvas, 1920, 1080, items);
    if (!frame) state.SkipWithError("compose failed");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ComposeOutputFrame)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PixmanAnchor(benchmark::State& state) {
  set_threads(state);
  auto sources = scene();
  std::vector<std::uint32_t> target(std::size_t{1920} * 1080);
  // With no component alpha set, only the mask's alpha counts. It scales each source by 0.8,
  // matching the opacity of the draw items.
  pixman_color_t mask_color{0, 0, 0, static_cast<std::uint16_t>(0.8 * 65535)};
  std::vector<pixman_transform_t> transforms;
  std::vector<pixman_box32_t> boxes;  // the target pixels each picture can touch, as the canvas draws them
  for (const auto& s : sources) {
    const auto& m = s.transform;
    double xs[4], ys[4];
    int k = 0;
    // Corners are taken one pixel outside the picture, so the soft edge from bilinear filtering
    // stays inside the box.
    for (double u : {-1.0, s.width + 1.0}) {
      for (double v : {-1.0, s.height + 1.0}) {
        xs[k] = u * m.m11 + v * m.m21 + m.dx;
        ys[k++] = u * m.m12 + v * m.m22 + m.dy;
      }
    }
    // Rounds outward, adds one more pixel and clamps to the target. The video picture gets x 62 to
    // 1802 and y 17 to 1080, its lower edge cut from 1089.
    boxes.push_back(pixman_box32_t{std::max(0, int(std::floor(*std::min_element(xs, xs + 4))) - 1),
                                   std::max(0, int(std::floor(*std::min_element(ys, ys + 4))) - 1),
                                   std::min(1920, int(std::ceil(*std::max_element(xs, xs + 4))) + 1),
                                   std::min(1080, int(std::ceil(*std::max_element(ys, ys + 4))) + 1)});
    // pixman maps target pixels back to source pixels, so it needs the inverse of the forward
    // matrix, and the determinant must not be zero. For the text picture it is 1 and the inverse
    // is just a shift by -160 and -840.
    double det = double(m.m11) * m.m22 - double(m.m12) * m.m21;
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    t.matrix[0][0] = pixman_double_to_fixed(m.m22 / det);
    t.matrix[0][1] = pixman_double_to_fixed(-m.m21 / det);
    t.matrix[0][2] = pixman_double_to_fixed((double(m.m21) * m.dy - double(m.m22) * m.dx) / det);
    t.matrix[1][0] = pixman_double_to_fixed(-m.m12 / det);
    t.matrix[1][1] = pixman_double_to_fixed(m.m11 / det);
    t.matrix[1][2] = pixman_double_to_fixed((double(m.m12) * m.dx - double(m.m11) * m.dy) / det);
    transforms.push_back(t);
  }
  for (auto _ : state) {
    gpu::run_bands(1080, [&](std::uint32_t begin, std::uint32_t end) {
      // Each band wraps the same target memory in image objects of its own, so no pixman image is
      // shared between threads and writes stay within the band's rows.
      auto* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1920, 1080, target.data(), 1920 * 4);
      pixman_color_t black{0, 0, 0, 0xFFFF};
      pixman_rectangle16_t band{0, static_cast<std::int16_t>(begin), 1920, static_cast<std::uint16_t>(end - begin)};
      // Overwrites the band with opaque black, so that no iteration blends onto the previous
      // frame.
      pixman_image_fill_rectangles(PIXMAN_OP_SRC, dst, &black, 1, &band);
      auto* mask = pixman_image_create_solid_fill(&mask_color);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        auto& s = sources[i];
        // On a little-endian machine this format reads the bytes as R, G, B, A, the order that
        // scene() writes.
        auto* src = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(s.width), int(s.height),
                                             reinterpret_cast<std::uint32_t*>(s.rgba.data()), int(s.width * 4));
        pixman_image_set_transform(src, &transforms[i]);
        pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
        const auto& box = boxes[i];
        // Cuts the box to this band. The shape picture's box spans rows 58 to 462, so a band
        // starting at 540 gets top 540 and bottom 462 and skips it.
        int top = std::max(box.y1, int(begin)), bottom = std::min(box.y2, int(end));
        if (top < bottom) {
          // The source origin equals the target origin because the transform expects target
          // coordinates; passing 0, 0 would shift the picture by the box corner.
          pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, box.x1, top, 0, 0, box.x1, top, box.x2 - box.x1,
                                   bottom - top);
        }
        pixman_image_unref(src);
      }
      pixman_image_unref(mask);
      pixman_image_unref(dst);
    });
    benchmark::DoNotOptimize(target.data());
  }
}
BENCHMARK(BM_PixmanAnchor)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace compose_bench
}  // namespace velmor::graphics
