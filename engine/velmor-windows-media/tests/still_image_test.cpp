/*
 * Exercises decoding of still images and the making of thumbnail pictures. Most inputs are built
 * on the spot: solid pictures encoded as PNG by the product's own encoder, copies converted by the
 * ffmpeg program, hand-made TIFFs and short byte strings, each written to a temporary folder and
 * read back through the decoder. A decode has three outcomes that the tests keep apart: an error,
 * a value without a picture (the file is no still image), and a picture. The thumbnail tests check
 * the size, time and quality arithmetic, then the encoder and the resizer.
 */
#include <velmor_media/still_image.hpp>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/service_files.hpp"
#include <velmor_media/thumbnail_pictures.hpp>

namespace velmor::media {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::TempDir;
using testing::solid_rgba;
using testing::write_file;

// Encodes the pixels as PNG, writes them and hands the path back, so that a file can be made
// inside an expression. The encoder's result is dereferenced unchecked, so `rgba` must hold
// exactly width * height * 4 bytes.
fs::path png_file(const fs::path& path, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
  write_file(path, *encode_thumbnail(rgba, width, height, ThumbnailFormat::png, 1.0));
  return path;
}

// Returns the message of a decode that has to fail and checks on the way that its kind is
// invalidArgument. If the decode succeeds, the expectation is recorded as failed and an empty
// string comes back, because error() may not be read from a result that holds a value.
std::string decode_error(const fs::path& path) {
  auto decoded = decode_still_image(path);
  EXPECT_FALSE(decoded) << path;
  if (decoded) return {};
  EXPECT_EQ(decoded.error().kind, MediaServiceErrorKind::invalidArgument);
  return decoded.error().message;
}

TEST(StillImage, DecodesEveryFormatFromItsBytesWhateverItsName) {
  TempDir dir;
  const fs::path source = png_file(dir.path() / "source.png", 32, 16, solid_rgba(32, 16, 255, 0, 255, 255));
  struct Case {
    std::string name;
    std::vector<std::string> options;
  };
  // ffmpeg chooses the output format from the file extension. The .dat and .bin names tell it
  // nothing, so those two cases name the format with -f.
  const std::vector<Case> cases = {
      {"a.jpg", {}},
      {"jpeg-named.dat", {"-f", "mjpeg"}},
      {"a.gif", {}},
      {"a.webp", {"-lossless", "1"}},
      {"a.tiff", {}},
      {"a.bmp", {}},
      {"png-named.bin", {"-f", "apng", "-plays", "1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", source.string(), "-frames:v", "1"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back((dir.path() / c.name).string());
    run_checked(argv);
    auto decoded = decode_still_image(dir.path() / c.name);
    // The first check is for an error, the second for a decode that succeeded but found no
    // picture; only after both may the pixels be read.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    ASSERT_TRUE(*decoded) << c.name;
    EXPECT_EQ((*decoded)->width, 32U) << c.name;
    EXPECT_EQ((*decoded)->height, 16U) << c.name;
    // The size has to be exact, but the colours get a mean tolerance of 6 steps because JPEG does
    // not keep pixel values exactly.
    EXPECT_LT(testing::mean_rgb_difference((*decoded)->rgba, solid_rgba(32, 16, 255, 0, 255, 255)), 6.0) << c.name;
  }
}

TEST(StillImage, AlphaIsSeenInOnePixel) {
  TempDir dir;
  auto rgba = solid_rgba(8, 8, 10, 20, 30, 255);
  const fs::path opaque = png_file(dir.path() / "opaque.png", 8, 8, rgba);
  // Pixel 37 of the 8x8 picture is row 4, column 5 (4 * 8 + 5), and + 3 selects its alpha byte.
  // 254 is the smallest possible step away from opaque, so a check with any tolerance would miss
  // it.
  rgba[4 * 37 + 3] = 254;
  const fs::path one = png_file(dir.path() / "one.png", 8, 8, rgba);
  EXPECT_FALSE(has_translucent_pixel(**decode_still_image(opaque)));
  EXPECT_TRUE(has_translucent_pixel(**decode_still_image(one)));
}

TEST(StillImage, OtherFilesAreNoStillImage) {
  TempDir dir;
  // The start of an MP4 file: a box length of 0x18, the type "ftyp" and the brand "isom".
  write_file(dir.path() / "clip.mp4", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'});
  write_file(dir.path() / "empty.wav", {});
  // The single dereference opens the outer result, so what is tested is the optional picture
  // inside: these files give "no picture", not an error.
  EXPECT_FALSE(*decode_still_image(dir.path() / "clip.mp4"));
  EXPECT_FALSE(*decode_still_image(dir.path() / "empty.wav"));
  // Recognising by bytes alone: a broken ".png" is not taken for a picture.
  write_file(dir.path() / "movie.png", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'});
  EXPECT_FALSE(*decode_still_image(dir.path() / "movie.png", StillImageRecognition::bytes_only));
}

TEST(StillImage, Failures) {
  TempDir dir;
  write_file(dir.path() / "movie.png", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'});
  // One pixel past the limit, and the next file exactly on it: 8192 is still accepted. The other
  // side is kept tiny so that only the side length can be the cause.
  const fs::path wide = png_file(dir.path() / "wide.png", 8193, 10, solid_rgba(8193, 10, 1, 2, 3, 255));
  const fs::path limit = png_file(dir.path() / "limit.png", 8192, 1, solid_rgba(8192, 1, 1, 2, 3, 255));
  // The complete eight-byte PNG signature followed by three stray bytes: enough to be recognised
  // as PNG, too little to decode.
  write_file(dir.path() / "cut.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0});

  EXPECT_EQ(decode_error(dir.path() / "missing.png"), "Cannot decode still image: No such file or directory");
  // The same bytes as in the bytes_only test above, but with the default recognition the .png name
  // is enough to have the file treated as a picture, so the result is an error instead of "no
  // picture".
  EXPECT_TRUE(decode_error(dir.path() / "movie.png").starts_with("Cannot decode still image: ")) << "named PNG";
  EXPECT_EQ(decode_error(wide),
            "Cannot decode still image: image of 8193x10 pixels exceeds the limit of 8192 pixels a side");
  EXPECT_TRUE(decode_error(dir.path() / "cut.png").starts_with("Cannot decode still image: "));
  EXPECT_TRUE(decode_still_image(limit));
}

TEST(StillImage, EmbeddedIccProfiles) {
  TempDir dir;
  write_file(dir.path() / "cmyk.tif", testing::tiff_file(4, 4, true, testing::header_only_icc("CMYK")));
  EXPECT_EQ(decode_error(dir.path() / "cmyk.tif"), "Cannot decode still image: Unsupported embedded ICC color model");

  // An RGB profile is applied: sRGB itself changes nothing; a profile with a 1.0 gamma brightens.
  const auto rgb_icc = [](cmsHPROFILE profile) {
    // The first call has no buffer and only reports the size needed; the second fills the buffer.
    // The lambda also closes the profile, so callers hand over ownership and must not use the
    // handle again.
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
  };
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  // All three channels point to the same curve, so it is freed once, and only after the profile
  // has been built and saved to bytes.
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  // These are the sRGB primaries, and 6504 K is its white point. The profile therefore differs
  // from sRGB only in its tone curve, and any change in the decoded pixels comes from that.
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  const auto linear_icc = rgb_icc(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(linear);
  write_file(dir.path() / "srgb.tif", testing::tiff_file(4, 4, false, rgb_icc(cmsCreate_sRGBProfile())));
  write_file(dir.path() / "linear.tif", testing::tiff_file(4, 4, false, linear_icc));
  write_file(dir.path() / "plain.tif", testing::tiff_file(4, 4, false, {}));
  const auto plain = **decode_still_image(dir.path() / "plain.tif");
  const auto srgb = **decode_still_image(dir.path() / "srgb.tif");
  const auto brighter = **decode_still_image(dir.path() / "linear.tif");
  // tiff_file fills every pixel with 200 in the first sample and 40 in the others; without a
  // profile these values come through unchanged.
  EXPECT_EQ(plain.rgba[0], 200);
  EXPECT_EQ(plain.rgba[1], 40);
  EXPECT_NEAR(srgb.rgba[0], 200, 1);
  EXPECT_NEAR(srgb.rgba[1], 40, 1);
  EXPECT_GT(brighter.rgba[1], 90);  // linear 40/255 is sRGB ~110
  // The TIFF has no alpha sample, so the decoder has to supply an opaque one.
  EXPECT_EQ(brighter.rgba[3], 255);
}

TEST(ThumbnailPictures, FittingTicksAndQuality) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(fit_thumbnail_size(3840, 2160, 640, 360), (Size{640, 360}));
  // Here the height is the tighter bound: 360 / 1920 = 0.1875, and 1080 * 0.1875 = 202.5, which
  // comes out as 202.
  EXPECT_EQ(fit_thumbnail_size(1080, 1920, 640, 360), (Size{202, 360}));
  // A picture that already fits keeps its size; it is not enlarged to the bounds.
  EXPECT_EQ(fit_thumbnail_size(320, 240, 640, 360), (Size{320, 240}));
  // The scale 0.064 would leave a height of 0.064 pixels, so a side is kept at 1 at least.
  EXPECT_EQ(fit_thumbnail_size(10000, 1, 640, 360), (Size{640, 1}));
  const auto ticks = [](std::uint64_t v, std::uint32_t t) {
    return thumbnail_time_ticks(*reduced_media_rational(v, t));
  };
  // A tick is one ten-millionth of a second, rounded to the nearest: 1/3 s is 3333333.3 ticks and
  // goes down, 2/3 s is 6666666.7 and goes up, and 1/20000000 s is exactly half a tick and goes up
  // to 1.
  EXPECT_EQ(*ticks(1, 3), 3'333'333U);
  EXPECT_EQ(*ticks(2, 3), 6'666'667U);
  EXPECT_EQ(*ticks(1, 20'000'000), 1U);
  EXPECT_EQ(ticks(UINT64_MAX, 1).error().message, "thumbnail time exceeds the supported range");
  EXPECT_EQ(jpeg_quality_from(0.82), 82);
  // 0.004 is 0.4 percent, which would round to 0; the result is held at 1 or more. At the other
  // end 0.995 is 99.5 and rounds up to 100.
  EXPECT_EQ(jpeg_quality_from(0.004), 1);
  EXPECT_EQ(jpeg_quality_from(0.0), 1);
  EXPECT_EQ(jpeg_quality_from(0.995), 100);
  EXPECT_EQ(jpeg_quality_from(1.0), 100);
  EXPECT_EQ(media_time_from_ticks(333'667), *reduced_media_rational(333'667, 10'000'000));
  EXPECT_EQ(media_time_from_ticks(0), *reduced_media_rational(0, 1));
}

TEST(ThumbnailPictures, EncodingsRoundTripThroughTheDecoder) {
  TempDir dir;
  auto rgba = solid_rgba(16, 8, 30, 160, 90, 255);
  // 16 pixels * 4 rows * 4 bytes, so the loop covers the first four of the eight rows.
  for (std::size_t i = 0; i < 16 * 4 * 4; i += 4) rgba[i + 3] = 0;  // top half transparent
  // The low quality is deliberate in effect: the PNG must still come back bit for bit, so quality
  // may not touch it.
  const auto png = *encode_thumbnail(rgba, 16, 8, ThumbnailFormat::png, 0.1);
  const auto jpeg = *encode_thumbnail(rgba, 16, 8, ThumbnailFormat::jpeg, 0.82);
  write_file(dir.path() / "t.png", png);
  write_file(dir.path() / "t.jpg", jpeg);
  const auto from_png = **decode_still_image(dir.path() / "t.png");
  const auto from_jpeg = **decode_still_image(dir.path() / "t.jpg");
  EXPECT_EQ(from_png.rgba, rgba);  // lossless, alpha kept
  EXPECT_FALSE(has_translucent_pixel(from_jpeg));
  // The difference ignores alpha. A low value shows that the transparent half kept its own
  // colours; blending it onto black, for instance, would add a mean of about 47.
  EXPECT_LT(testing::mean_rgb_difference(from_jpeg.rgba, rgba), 3.0);
  // 4:4:4 at quality 82: ffprobe names the layout.
  EXPECT_EQ(ffmpeg::testing::ffprobe_lines((dir.path() / "t.jpg").string(), "stream=pix_fmt"),
            std::vector<std::string>{"yuvj444p"});
  // A lower quality gives a smaller picture of a busy image.
  std::vector<std::uint8_t> noise(64 * 64 * 4);
  // Multiplying and shifting the index scatters the byte values, which JPEG compresses badly, yet
  // gives the same picture on every run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
  EXPECT_LT(encode_thumbnail(noise, 64, 64, ThumbnailFormat::jpeg, 0.2)->size(),
            encode_thumbnail(noise, 64, 64, ThumbnailFormat::jpeg, 0.9)->size());

  struct Failure {
    std::uint32_t width, height;
    std::size_t bytes;
    std::string message;
  };
  // 4x4 needs 64 bytes, so 63 is one short. 2^31 * 2^31 pixels is 2^62, and four bytes each makes
  // 2^64, one more than 64 bits can hold. 70000x1 has matching bytes, but JPEG stores a side in 16
  // bits, so that case gets past the size checks and fails in the encoder.
  for (const Failure& f : std::vector<Failure>{
           {4, 4, 63, "decoded thumbnail bytes do not match their dimensions"},
           {1U << 31, 1U << 31, 0, "thumbnail pixel count overflowed"},
           {70'000, 1, 280'000, "cannot encode thumbnail"},
       }) {
    auto encoded = encode_thumbnail(std::vector<std::uint8_t>(f.bytes), f.width, f.height, ThumbnailFormat::jpeg, 0.5);
    ASSERT_FALSE(encoded) << f.message;
    EXPECT_EQ(encoded.error().message, f.message);
    EXPECT_EQ(encoded.error().kind, MediaServiceErrorKind::failed);
  }
}

TEST(ThumbnailPictures, ShrinkingAveragesAcrossTheReduction) {
  // Alternating black and white columns shrink to mid grey; an unchanged size is an identity.
  std::vector<std::uint8_t> stripes(8 * 2 * 4);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const std::uint8_t v = x % 2 == 0 ? 0 : 255;
      std::uint8_t* p = &stripes[(y * 8 + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  // Each result pixel covers four columns, two black and two white, with a mean of 127.5. Picking
  // single source pixels would give 0 or 255; the tolerance of 20 leaves room for a filter that
  // weights its neighbours.
  const auto half = resize_rgba(stripes, 8, 2, 2, 1);
  ASSERT_EQ(half.size(), 8U);
  EXPECT_NEAR(half[0], 128, 20);
  EXPECT_EQ(half[3], 255);
  EXPECT_EQ(resize_rgba(stripes, 8, 2, 8, 2), stripes);
}

}  // namespace
}  // namespace velmor::media
