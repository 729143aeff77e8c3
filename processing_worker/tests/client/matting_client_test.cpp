// Still-image background removal through the application's processing client and the built worker.

#include <cmath>
#include <fstream>
#include <iterator>
#include <variant>

#include <gtest/gtest.h>

#include "support/worker_harness.hpp"
#include <velmor_native_bridge/model/processing/processing_requests.hpp>

namespace velmor::processing_worker::testing {
namespace {

namespace fs = std::filesystem;
namespace nb = native_bridge;

// Both constants repeat numbers written in the ffmpeg expression below, 256x256 and 70, so they
// must be changed together.
constexpr int side = 256;
constexpr int radius = 70;

TEST(WorkerMattingTest, ARedDiscOnBlueKeepsTheDiscAndDropsTheBackground) {
  WorkerHarness harness;
  const fs::path disc = harness.scratch / "disc.png";
  // The expression paints a pixel red when it lies less than 70 from (128, 128) and blue
  // otherwise, which gives a known shape to measure the matte against.
  runCommand(
      "ffmpeg -v error -f lavfi -i color=c=blue:s=256x256 -vf "
      "\"geq=r='if(lt(hypot(X-128,Y-128),70),255,0)':g=0:b='if(lt(hypot(X-128,Y-128),70),0,255)'\" "
      "-frames:v 1 '" +
      disc.string() + "'");
  const fs::path matte = harness.scratch / "matte.png";
  auto task = harness.client->execute(nb::RemoveBackgroundRequest(
      harness.uri(disc), harness.uri(matte), harness.uri(builtProcessingRoot / "models/matting/grabcut.json")));
  const nb::ProcessingResult result = harness.run(task);
  ASSERT_TRUE(std::holds_alternative<nb::ProcessingArtifactResult>(result));
  EXPECT_TRUE(harness.leftovers().empty());

  // The rgba pixel format shows that the file really stores an alpha channel.
  EXPECT_EQ(
      commandOutput("ffprobe -v error -show_entries stream=codec_name,pix_fmt -of csv=p=0 '" + matte.string() + "'"),
      "png,rgba\n");
  const fs::path raw = harness.scratch / "matte.rgba";
  // Raw RGBA lets the test read any pixel by its offset, without an image library.
  runCommand("ffmpeg -v error -i '" + matte.string() + "' -f rawvideo -pix_fmt rgba '" + raw.string() + "'");
  std::ifstream in(raw, std::ios::binary);
  const std::string pixels{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // One frame is 256 x 256 x 4 = 262,144 bytes. This has to stop the test on failure, because the
  // lookup below indexes without a bounds check.
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(side * side * 4));
  // Alpha is the fourth byte of a pixel: (128, 128) is at (128 x 256 + 128) x 4 + 3 = 131,587. The
  // cast matters where char is signed and 255 would read as -1.
  const auto alpha = [&](int x, int y) { return static_cast<unsigned char>(pixels[(y * side + x) * 4 + 3]); };
  EXPECT_GE(alpha(128, 128), 250);
  for (const auto& [x, y] : {std::pair{0, 0}, {side - 1, 0}, {0, side - 1}, {side - 1, side - 1}}) {
    EXPECT_LE(alpha(x, y), 5);
  }
  int right = 0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const bool inside = std::hypot(x - 128, y - 128) < radius;
      // A pixel is right when its alpha falls on the expected side of 128, so soft edges count by
      // the nearer side.
      right += (inside ? alpha(x, y) >= 128 : alpha(x, y) < 128) ? 1 : 0;
    }
  }
  // 95 percent of 65,536 pixels is 62,259 after integer division, which leaves room for errors
  // along the disc's edge.
  EXPECT_GE(right, side * side * 95 / 100);
}

TEST(WorkerMattingTest, AnUnreadableImageLeavesNoDestination) {
  WorkerHarness harness;
  const fs::path junk = harness.scratch / "junk.png";
  // The name says PNG but the content is random, so the refusal has to come from decoding and not
  // from the extension.
  runCommand("head -c 4096 /dev/urandom > '" + junk.string() + "'");
  const fs::path matte = harness.scratch / "matte.png";
  auto task = harness.client->execute(nb::RemoveBackgroundRequest(
      harness.uri(junk), harness.uri(matte), harness.uri(builtProcessingRoot / "models/matting/grabcut.json")));
  EXPECT_EQ(harness.failure(task), (Outcome{{"invalidRequest", "Cannot decode the source image"}}));
  // The failed run must not leave even an empty file at the destination.
  EXPECT_FALSE(fs::exists(matte));
  EXPECT_TRUE(harness.leftovers().empty());
}

TEST(WorkerMattingTest, AWhiteBoxMovingOverBlueBecomesATransparentMovie) {
  WorkerHarness harness;
  const fs::path clip = harness.scratch / "box.mp4";
  // The box moves 40 pixels a second from x = 20. Coding with -qp 0 and yuv444p keeps its edges
  // sharp, without compression noise or halved colour resolution.
  runCommand(
      "ffmpeg -v error -f lavfi -i color=c=blue:s=160x120:d=2:r=24 -f lavfi -i color=c=white:s=30x30 "
      "-filter_complex \"[0][1]overlay=x='20+t*40':y=45:shortest=1\" -c:v libx264 -qp 0 -pix_fmt yuv444p '" +
      clip.string() + "'");
  const fs::path matte = harness.scratch / "matte.mov";
  auto task = harness.client->execute(nb::RemoveVideoBackgroundRequest(
      harness.uri(clip), harness.uri(matte), harness.uri(builtProcessingRoot / "models/matting/grabcut.json")));
  harness.run(task);
  // The argb pixel format shows that transparency survives in the movie as well.
  EXPECT_EQ(
      commandOutput("ffprobe -v error -show_entries stream=codec_name,pix_fmt -of csv=p=0 '" + matte.string() + "'"),
      "qtrle,argb\n");
  const fs::path raw = harness.scratch / "matte.rgba";
  runCommand("ffmpeg -v error -i '" + matte.string() + "' -f rawvideo -pix_fmt rgba '" + raw.string() + "'");
  std::ifstream in(raw, std::ios::binary);
  const std::string pixels{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr int width = 160;
  constexpr int height = 120;
  const std::size_t frameBytes = width * height * 4;
  // The position formula below places frame f at f / 12 seconds, so the two-second clip should
  // give about 24 frames; 20 leaves some slack at the end.
  ASSERT_GE(pixels.size() / frameBytes, 20U);
  std::size_t right = 0;
  std::size_t all = 0;
  for (std::size_t f = 0; f < pixels.size() / frameBytes; ++f) {
    // Frame 6 is half a second in, so the box should start at x = 40.
    const double boxX = 20 + 40.0 * static_cast<double>(f) / 12;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto alpha = static_cast<unsigned char>(pixels[f * frameBytes + (y * width + x) * 4 + 3]);
        // The box is 30 pixels wide and high, which puts its rows at 45 to 74.
        const bool inside = x >= boxX && x < boxX + 30 && y >= 45 && y < 75;
        right += (inside ? alpha >= 128 : alpha < 128) ? 1 : 0;
        ++all;
      }
    }
  }
  // The share is taken over all frames together, so a single frame may do worse than 90 percent.
  EXPECT_GE(static_cast<double>(right), 0.9 * static_cast<double>(all));
  EXPECT_TRUE(harness.leftovers().empty());
}

}  // namespace
}  // namespace velmor::processing_worker::testing
