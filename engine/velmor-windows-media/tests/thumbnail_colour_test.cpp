// Thumbnails of every road against ffmpeg's own decode of the same frame, converted with the
// stream's matrix and range, and turned as ffmpeg's autorotation turns it.
#include <cmath>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/service_files.hpp"
#include "support/table_assessment.hpp"
#include <velmor_media/still_image.hpp>
#include <velmor_media/thumbnails.hpp>

namespace velmor::media {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::TempDir;

// A file made by one ffmpeg command: 1 s of testsrc2 at 10 fps (frame 5 starts at 0.5 s).
struct Source {
  std::string name;  // also the fixture's file name
  std::vector<std::string> arguments;
  std::string matrix;  // the stream's own reading, as the scale filter names it
  std::string range;
  int width;  // the upright picture
  int height;
  double minimum;  // dB per channel against the reference
};

fs::path made(const Source& source) {
  std::string recipe;
  for (const auto& a : source.arguments) recipe += a + " ";
  return ffmpeg::testing::cached_media_file(source.name, recipe, [&](const fs::path& out) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), source.arguments.begin(), source.arguments.end());
    argv.push_back(out.string());
    run_checked(argv);
  });
}

std::vector<std::string> encode(const std::string& size, const std::string& filter, std::vector<std::string> tail) {
  std::vector<std::string> argv{"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=10:duration=1", "-vf", filter};
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

// A stream copy of `file` with a display matrix that turns it `degrees` clockwise.
std::vector<std::string> turned(const fs::path& file, int degrees) {
  return {"-i", file.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees)};
}

const std::vector<Source>& sources() {
  static const std::vector<Source> all = [] {
    const auto x264 = [](std::vector<std::string> colour) {
      std::vector<std::string> tail{"-c:v", "libx264", "-preset", "veryfast", "-qp", "6", "-g", "10"};
      tail.insert(tail.end(), colour.begin(), colour.end());
      return tail;
    };
    std::vector<Source> list{
        {"colour_hd709.mp4",
         encode(
             "1280x720", "scale=out_color_matrix=bt709",
             x264({"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"})),
         "bt709", "tv", 1280, 720, 40},
        {"colour_hd_untagged.mp4", encode("1280x720", "scale=out_color_matrix=bt709", x264({"-pix_fmt", "yuv420p"})),
         "bt709", "tv", 1280, 720, 40},
        {"colour_sd601.mp4",
         encode("720x576", "scale=out_color_matrix=bt601", x264({"-pix_fmt", "yuv420p", "-colorspace", "bt470bg"})),
         "bt601", "tv", 720, 576, 40},
        {"colour_sd_untagged.mp4", encode("720x576", "scale=out_color_matrix=bt601", x264({"-pix_fmt", "yuv420p"})),
         "bt601", "tv", 720, 576, 40},
        {"colour_full709.mp4",
         encode("1280x720", "scale=out_color_matrix=bt709:out_range=pc",
                x264({"-pix_fmt", "yuvj420p", "-color_range", "pc", "-colorspace", "bt709"})),
         "bt709", "pc", 1280, 720, 40},
        // The backend check's colour file, made once for both.
        {"e2e_colour_4k_main10.mp4",
         {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=10:duration=1", "-vf",
          // Soft edges: the roads upsample 4:2:0 chroma with different filters (nearest, bilinear,
          // bicubic), worth 35 dB on the pattern's sharp colour edges; the check is the colour.
          "boxblur=2:1,scale=out_color_matrix=bt709", "-c:v", "libx265", "-x265-params", "log-level=error:qp=8",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-colorspace", "bt709", "-tag:v", "hvc1"},
         "bt709",
         "tv",
         3840,
         2160,
         35},
        {"colour_709.mkv",
         encode("1280x720", "scale=out_color_matrix=bt709", x264({"-pix_fmt", "yuv420p", "-colorspace", "bt709"})),
         "bt709", "tv", 1280, 720, 40},
        // Variable frame rate: frames 0–4 at 10 fps, the rest at 20 fps; frame 5 still at 0.5 s.
        {"colour_vfr.mp4",
         encode("1280x720", "scale=out_color_matrix=bt709,setpts='(if(lt(N,5),N*0.1,0.5+(N-5)*0.05))/TB'",
                x264({"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-fps_mode", "passthrough",
                      "-video_track_timescale", "1000"})),
         "bt709", "tv", 1280, 720, 40},
    };
    return list;
  }();
  return all;
}

// The worst colour channel's PSNR in dB over two RGBA pictures of one size; 99 where a channel is
// equal. One pass over the bytes for all three channels: the pictures run to 4K, and this code is
// compiled unoptimised. The squared errors are whole numbers, so summing them as integers gives
// the same figure.
double worst_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::uint64_t error[3] = {0, 0, 0};
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = b.data();
  const std::size_t pixels = a.size() / 4;
  for (std::size_t p = 0; p < pixels; ++p, x += 4, y += 4) {
    const int r = x[0] - y[0];
    const int g = x[1] - y[1];
    const int bl = x[2] - y[2];
    error[0] += static_cast<std::uint64_t>(r * r);
    error[1] += static_cast<std::uint64_t>(g * g);
    error[2] += static_cast<std::uint64_t>(bl * bl);
  }
  const auto psnr = [&](std::uint64_t e) {
    return e == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(pixels) / double(e));
  };
  return std::min({psnr(error[0]), psnr(error[1]), psnr(error[2])});
}

class ThumbnailColour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir; }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ::setenv("LOCALAPPDATA", dir_->path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  // ffmpeg's frame 5 read with the stream's matrix and range, turned upright, at width × height.
  static std::vector<std::uint8_t> reference(const fs::path& file, const Source& s, std::uint32_t width,
                                             std::uint32_t height) {
    const std::string raw = run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                                         "select=eq(n\\,5),scale=" + std::to_string(width) + ":" +
                                             std::to_string(height) + ":flags=bilinear:in_color_matrix=" + s.matrix +
                                             ":in_range=" + s.range + ":out_range=pc,format=rgba",
                                         "-frames:v", "1", "-f", "rawvideo", "-"});
    return {raw.begin(), raw.end()};
  }

  // The thumbnails of every road for frame 5 (0.5 s): name and RGBA.
  static std::vector<std::pair<std::string, StillImage>> roads(const fs::path& file, std::uint32_t box) {
    std::vector<std::pair<std::string, StillImage>> out;
    const MediaRational half = *reduced_media_rational(1, 2);
    const MediaRational other = *reduced_media_rational(1, 10);
    struct Road {
      const char* name;
      bool ffmpeg;
      std::vector<MediaRational> times;
    };
    for (const Road& road : {Road{"one-time", false, {half}}, Road{"several-time", false, {half, other}},
                             Road{"FFmpeg one-time", true, {half}}, Road{"FFmpeg several-time", true, {half, other}}}) {
      ThumbnailParameters request;
      request.source = file.string();
      request.times = road.times;
      request.maximum_width = box;
      request.maximum_height = box;
      request.quality = 1;
      request.format = ThumbnailFormat::png;
      auto results = generate_thumbnails(testing::table_assessment_registry(road.ffmpeg), request);
      if (!results) {
        ADD_FAILURE() << file.filename() << " " << road.name << ": " << results.error().message;
        continue;
      }
      const fs::path png = dir_->path() / "picture.png";
      testing::write_file(png, results->front().data);
      out.emplace_back(road.name, **decode_still_image(png));
    }
    return out;
  }

  static inline TempDir* dir_ = nullptr;
};

TEST_F(ThumbnailColour, EveryRoadReadsTheStreamsOwnMatrixAndRange) {
  for (const Source& s : sources()) {
    const fs::path file = made(s);
    // The picture's own size: the roads scale with different filters, and only colour is checked.
    const auto box = static_cast<std::uint32_t>(std::max(s.width, s.height));
    const auto pictures = roads(file, box);
    ASSERT_FALSE(pictures.empty()) << s.name;
    const StillImage& first = pictures.front().second;
    const auto expected = reference(file, s, first.width, first.height);
    for (const auto& [road, picture] : pictures) {
      ASSERT_EQ(picture.width, first.width) << s.name << " " << road;
      ASSERT_EQ(picture.height, first.height) << s.name << " " << road;
      EXPECT_GE(worst_psnr(picture.rgba, expected), s.minimum) << s.name << " " << road;
      // Roads agree 5 dB closer than either does with the reference (45 dB; 40 for 10-bit, whose
      // chroma each road still upsamples its own way).
      EXPECT_GE(worst_psnr(picture.rgba, first.rgba), s.minimum + 5) << s.name << " " << road << " against one-time";
    }
  }
}

TEST_F(ThumbnailColour, TurnedFilesShowUprightOnEveryRoad) {
  const Source base{
      "colour_turn_base.mp4",
      encode("640x360", "scale=out_color_matrix=bt709",
             {"-c:v", "libx264", "-preset", "veryfast", "-qp", "6", "-pix_fmt", "yuv420p", "-colorspace", "bt709"}),
      "bt709",
      "tv",
      640,
      360,
      40};
  const fs::path coded = made(base);
  for (const int degrees : {90, 180, 270}) {
    Source s = base;
    s.name = "colour_turn_" + std::to_string(degrees) + ".mp4";
    s.arguments = turned(coded, degrees);
    if (degrees != 180) std::swap(s.width, s.height);
    const fs::path file = made(s);
    const auto pictures = roads(file, 640);
    ASSERT_FALSE(pictures.empty()) << degrees;
    // ffmpeg's decode once for each size the roads give (one, when they agree), not once a road.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> references;
    for (const auto& [road, picture] : pictures) {
      EXPECT_EQ(picture.width, static_cast<std::uint32_t>(s.width)) << degrees << " " << road;
      EXPECT_EQ(picture.height, static_cast<std::uint32_t>(s.height)) << degrees << " " << road;
      if (picture.width != static_cast<std::uint32_t>(s.width)) continue;
      auto known = references.find({picture.width, picture.height});
      if (known == references.end()) {
        known =
            references
                .emplace(std::pair{picture.width, picture.height}, reference(file, s, picture.width, picture.height))
                .first;
      }
      EXPECT_GE(worst_psnr(picture.rgba, known->second), 40.0) << degrees << " " << road;
    }
  }
}

}  // namespace
}  // namespace velmor::media
