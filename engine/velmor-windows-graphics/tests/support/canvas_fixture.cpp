/*
 * Supplies the canvases, textures, sample data and reference colour conversion that graphics tests
 * build on. The helpers that create objects record a failure as a non-fatal expectation and return
 * null.
 */
#include "canvas_fixture.hpp"

#include <cmath>
#include <cstdlib>

#include <hwy/targets.h>

namespace velmor::graphics::testing {

std::unique_ptr<Canvas> make_canvas() {
  auto canvas = create_default_canvas();
  EXPECT_TRUE(canvas.has_value());
  return canvas ? std::move(*canvas) : nullptr;
}

void on_every_processor_target(const std::function<void()>& body) {
  for (auto target : hwy::SupportedAndGeneratedTargets()) {
    // Limits Highway's dispatch to this one target; passing 0 after the loop lifts the limit
    // again.
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

std::shared_ptr<gpu::Texture2D> make_texture(Canvas& canvas, gpu::TextureDesc desc,
                                             const std::vector<std::uint8_t>& bytes) {
  // Planar formats store a half-height chroma plane after the luma rows, so a height of 36 needs
  // 54 rows. The bytes must be packed, without row padding.
  auto rows = gpu::is_planar(desc.format) ? desc.height + desc.height / 2 : desc.height;
  auto pitch = desc.width * gpu::bytes_per_pixel(desc.format);
  EXPECT_EQ(bytes.size(), std::size_t{pitch} * rows * desc.array_size);
  gpu::SubresourceData initial{bytes.data(), pitch};
  auto texture = canvas.device->CreateTexture2D(desc, &initial);
  EXPECT_TRUE(texture.has_value());
  return texture ? *texture : nullptr;
}

std::vector<std::uint8_t> random_nv12(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 3 / 2);
  std::uniform_int_distribution<int> code(0, 255);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(code(rng));
  return bytes;
}

std::array<std::uint8_t, 3> ycbcr_to_rgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, bool bt709,
                                         bool full_range) {
  double kr = bt709 ? 0.2126 : 0.299;
  double kb = bt709 ? 0.0722 : 0.114;
  double kg = 1.0 - kr - kb;
  // Limited range puts luma on 16 to 235 and chroma on 16 to 240, so y = 235 gives 219 / 219 = 1.
  double luma = full_range ? y / 255.0 : (y - 16.0) / 219.0;
  double pb = full_range ? (cb - 128.0) / 255.0 : (cb - 128.0) / 224.0;
  double pr = full_range ? (cr - 128.0) / 255.0 : (cr - 128.0) / 224.0;
  double r = luma + 2.0 * (1.0 - kr) * pr;
  double b = luma + 2.0 * (1.0 - kb) * pb;
  // Green follows from luma = kr * r + kg * g + kb * b, using r and b before clamping.
  double g = (luma - kr * r - kb * b) / kg;
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  return {byte(r), byte(g), byte(b)};
}

bool run_ffmpeg(const std::string& arguments) {
  // The arguments reach the shell as given, so the caller does any quoting. A missing ffmpeg
  // yields false, as a failed run does.
  auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

}  // namespace velmor::graphics::testing
