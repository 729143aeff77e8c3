/*
 * Checks thumbnail generation and its two caches against generated clips, a still image and an
 * audio file. Tests that call generate_thumbnails look at the pictures, times and errors
 * themselves, while those that call request_thumbnails pass a memory cache and can also look at
 * the files left under LOCALAPPDATA. The media are shared by the whole suite, but the cache root
 * belongs to one test, so no test finds another's cache files. The helpers build a valid request
 * that a test then alters, and turn encoded results back into pixels for comparison.
 */
#include <velmor_media/thumbnails.hpp>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/service_files.hpp"
#include "support/table_assessment.hpp"
#include <velmor_media/still_image.hpp>
#include <velmor_media/thumbnail_pictures.hpp>

namespace velmor::media::thumbnails_test {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::TempDir;

// The result is dereferenced unchecked, so pass only fractions that can be reduced. Times are in
// seconds: rational(1, 2) is 0.5 s.
MediaRational rational(std::uint64_t value, std::uint32_t timescale) {
  return *reduced_media_rational(value, timescale);
}

// Leaves format and track selection at their defaults; the first test relies on that to see a
// JPEG. The bounds are 16:9 like the 720p clip, which therefore fills them exactly.
ThumbnailParameters request(const fs::path& file, std::vector<MediaRational> times) {
  ThumbnailParameters r;
  r.source = file.string();
  r.times = std::move(times);
  r.maximum_width = 640;
  r.maximum_height = 360;
  r.quality = 0.82;
  return r;
}

// Goes through a file because the decoder takes a path. Reusing a name overwrites the earlier
// picture, and both dereferences are unchecked, so the data must be decodable.
StillImage picture(const TempDir& dir, const ThumbnailResult& thumbnail, const std::string& name) {
  testing::write_file(dir.path() / name, thumbnail.data);
  return **decode_still_image(dir.path() / name);
}

class Thumbnails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // At 30 fps with a keyframe at least every 30 frames, 1/2, 1 and 2 s fall exactly on frames
    // 15, 30 and 60, so a test can expect the actual time to equal the requested one.
    clip_ = ffmpeg::testing::cached_media_file("thumbnail_clip_720p.mp4", [](const fs::path& out) {
      run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=3",
                   "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p", out.string()});
    });
    portrait_ = ffmpeg::testing::cached_media_file("thumbnail_portrait.mp4", [](const fs::path& out) {
      run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1080x1920:rate=10:duration=0.2",
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
    });
    // Needs dir_, so the directory has to be created first.
    still_ = dir_->path() / "still.png";
    // Half-transparent and 2:1, so one picture serves both the alpha checks and a fit limited by
    // width.
    auto rgba = testing::solid_rgba(800, 400, 20, 200, 60, 128);
    testing::write_file(still_, *encode_thumbnail(rgba, 800, 400, ThumbnailFormat::png, 1));
  }
  static void TearDownTestSuite() { delete dir_; }
  // Must run before any request, so that the file cache lands in this test's own directory.
  void SetUp() override { ::setenv("LOCALAPPDATA", cache_root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  // Has to match the path the service builds below LOCALAPPDATA, or the cache checks look in the
  // wrong place.
  fs::path cache_directory() const { return cache_root_.path() / "Velmor/Cache/Thumbnails-v1"; }
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> files;
    // directory_iterator throws on a missing directory, and before the first write there may be
    // none, so that counts as no files.
    if (!fs::exists(cache_directory())) return files;
    for (const auto& entry : fs::directory_iterator(cache_directory())) files.push_back(entry.path());
    return files;
  }

  static inline TempDir* dir_ = nullptr;
  static inline fs::path clip_, portrait_, still_;
  // Not static: GoogleTest builds a new fixture object for each test, which gives each an empty
  // cache root.
  TempDir cache_root_;
};

TEST_F(Thumbnails, OneTimeWithDefaultsIsAJpegOfTheBoundsAndOneCacheFile) {
  ThumbnailMemoryCache cache;
  auto results = request_thumbnails(testing::table_assessment_registry(), cache, request(clip_, {rational(1, 1)}));
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 1U);
  const ThumbnailResult& thumbnail = results->front();
  EXPECT_EQ(thumbnail.width, 640U);
  EXPECT_EQ(thumbnail.height, 360U);
  EXPECT_EQ(thumbnail.format, ThumbnailFormat::jpeg);
  EXPECT_EQ(thumbnail.actual_time, rational(1, 1));
  // FF D8 is the marker that starts every JPEG stream.
  EXPECT_EQ(thumbnail.data[0], 0xFF);
  EXPECT_EQ(thumbnail.data[1], 0xD8);

  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1U);
  // The time is a separate argument, so the request can carry an empty list; a request for several
  // times has one key for each.
  const auto key = *thumbnail_cache_key(*resolve_media_source(clip_), request(clip_, {}), rational(1, 1));
  EXPECT_TRUE(key.ends_with("|Default|1|1|640|360|Jpeg|4605561122934164029"));
  EXPECT_EQ(files[0], thumbnail_cache_path(cache_directory(), key));
  const auto bytes = testing::read_file(files[0]);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QVRTHM01");
  // The picture follows 44 bytes and the key text, and runs to the end of the file.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44 + static_cast<std::ptrdiff_t>(key.size()), bytes.end()),
            thumbnail.data);

  // A fresh context reads the file; a spoiled payload is deleted and the picture made again.
  ThumbnailMemoryCache fresh;
  auto again = request_thumbnails(testing::table_assessment_registry(), fresh, request(clip_, {rational(1, 1)}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().data, thumbnail.data);
  auto spoiled = bytes;
  // The last byte belongs to the picture, so the header and key stay intact and only the payload
  // is wrong.
  spoiled.back() ^= 0x55;
  testing::write_file(files[0], spoiled);
  ThumbnailMemoryCache third;
  ASSERT_TRUE(request_thumbnails(testing::table_assessment_registry(), third, request(clip_, {rational(1, 1)})));
  // Equality with the first file also requires that encoding the same frame twice gives identical
  // bytes.
  EXPECT_EQ(testing::read_file(files[0]), bytes);
}

TEST_F(Thumbnails, RepeatedTimesShareOneDecodeAndComeBackInRequestOrder) {
  const auto registry = testing::table_assessment_registry();
  for (const bool ffmpeg : {false, true}) {
    auto results = generate_thumbnails(testing::table_assessment_registry(ffmpeg),
                                       request(clip_, {rational(1, 1), rational(0, 1), rational(1, 1)}));
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 3U);
    EXPECT_EQ((*results)[0].data, (*results)[2].data) << ffmpeg;
    // Guards against a reader that returns one frame for every time, which the equality above
    // would not notice.
    EXPECT_NE((*results)[0].data, (*results)[1].data) << ffmpeg;
    EXPECT_EQ((*results)[1].requested_time, rational(0, 1));
    EXPECT_EQ((*results)[1].actual_time, rational(0, 1));
  }
}

TEST_F(Thumbnails, PicturesMatchFfmpegsOwnScaledFrame) {
  // The clip carries no colour tags: every reader takes HD video without them as BT.709.
  const auto reference = [&](const std::string& matrix) {
    const fs::path file = dir_->path() / ("reference-" + matrix + ".png");
    run_checked({"ffmpeg", "-v", "error", "-y", "-ss", "2", "-i", clip_.string(), "-frames:v", "1", "-vf",
                 "scale=640:360:in_color_matrix=" + matrix, file.string()});
    return **decode_still_image(file);
  };
  const StillImage bt709 = reference("bt709");
  struct Case {
    std::string name;
    bool ffmpeg;
    std::vector<MediaRational> times;
    // Refers to bt709 above, which must outlive the cases.
    const StillImage& expected;
  };
  // The number of times selects the road, so the extra 1/2 s is there only to reach the
  // several-time readers; the comparison uses the first result.
  const std::vector<Case> cases = {
      {"FFmpeg reader", true, {rational(2, 1)}, bt709},
      {"one native RGB read", false, {rational(2, 1)}, bt709},
      {"FFmpeg reader, two times", true, {rational(2, 1), rational(1, 2)}, bt709},
      {"preview reader on a canvas", false, {rational(2, 1), rational(1, 2)}, bt709},
  };
  for (const Case& c : cases) {
    auto png = request(clip_, c.times);
    // PNG is lossless, so JPEG error does not eat into the allowed difference.
    png.format = ThumbnailFormat::png;
    auto results = generate_thumbnails(testing::table_assessment_registry(c.ffmpeg), png);
    ASSERT_TRUE(results) << c.name << ": " << results.error().message;
    EXPECT_EQ(results->front().actual_time, rational(2, 1)) << c.name;
    EXPECT_LT(testing::mean_rgb_difference(picture(*dir_, results->front(), "ours.png").rgba, c.expected.rgba), 3.0)
        << c.name;
  }
}

TEST_F(Thumbnails, SizesTimesAndTheDuration) {
  const auto registry = testing::table_assessment_registry();
  auto portrait = generate_thumbnails(registry, request(portrait_, {rational(0, 1)}));
  ASSERT_TRUE(portrait) << portrait.error().message;
  // 1080x1920 is limited by height: 360 / 1920 = 0.1875, and 1080 * 0.1875 = 202.5, which comes
  // out as 202.
  EXPECT_EQ(portrait->front().width, 202U);
  EXPECT_EQ(portrait->front().height, 360U);

  // The end is exclusive: 3 s equals the duration and is refused, while 2.9999999 s below still
  // gets a picture although the last frame starts earlier.
  auto at_end = generate_thumbnails(registry, request(clip_, {rational(3, 1)}));
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().message, "thumbnail time must be inside the media duration");
  EXPECT_EQ(at_end.error().kind, MediaServiceErrorKind::invalidArgument);
  EXPECT_TRUE(generate_thumbnails(registry, request(clip_, {rational(29'999'999, 10'000'000)})));

  auto other = request(clip_, {rational(0, 1)});
  // Indexes count from zero and the clip has a single video track, so 1 is the first that does not
  // exist.
  other.track_selection.kind = WireSelection::Index{1};
  EXPECT_EQ(generate_thumbnails(registry, other).error().message, "selected video track does not exist");
  const fs::path audio = ffmpeg::testing::media(ffmpeg::testing::Media::pcm48_stereo);
  EXPECT_EQ(generate_thumbnails(registry, request(audio, {rational(0, 1)})).error().kind,
            MediaServiceErrorKind::missingTrack);
}

TEST_F(Thumbnails, StillImagesAnswerEveryTimeWithOnePicture) {
  const auto registry = testing::table_assessment_registry();
  // A still has no duration to exceed, so 99 s is accepted; the result keeps the requested time
  // but reports 0 as the actual one.
  auto png = request(still_, {rational(0, 1), rational(99, 1)});
  png.format = ThumbnailFormat::png;
  auto results = generate_thumbnails(registry, png);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 2U);
  EXPECT_EQ((*results)[0].data, (*results)[1].data);
  EXPECT_EQ((*results)[1].actual_time, rational(0, 1));
  EXPECT_EQ((*results)[1].requested_time, rational(99, 1));
  // The smaller of 640 / 800 = 0.8 and 360 / 400 = 0.9 applies, giving 640x320.
  EXPECT_EQ((*results)[0].width, 640U);
  EXPECT_EQ((*results)[0].height, 320U);
  const StillImage transparent = picture(*dir_, (*results)[0], "t.png");
  EXPECT_NEAR(transparent.rgba[3], 128, 1);  // PNG keeps alpha
  EXPECT_NEAR(transparent.rgba[1], 200, 1);

  auto jpeg = png;
  jpeg.format = ThumbnailFormat::jpeg;
  // JPEG has no alpha channel, so the same still must come back opaque.
  EXPECT_FALSE(has_translucent_pixel(picture(*dir_, generate_thumbnails(registry, jpeg)->front(), "t.jpg")));

  png.track_selection.kind = WireSelection::Index{1};
  EXPECT_EQ(generate_thumbnails(registry, png).error().message, "images have only a default virtual video track");
  png.track_selection.kind = WireSelection::Index{0};
  EXPECT_TRUE(generate_thumbnails(registry, png));
}

TEST_F(Thumbnails, Validation) {
  const auto registry = testing::table_assessment_registry();
  ThumbnailMemoryCache cache;
  const std::string invalid = "invalid thumbnail dimensions, times, or quality";
  struct Case {
    std::string name;
    std::function<void(ThumbnailParameters&)> change;
    bool accepted;
  };
  // The quality range includes both 0 and 1. NaN needs its own case because it compares false with
  // everything, so a plain test for below 0 or above 1 would let it pass.
  const std::vector<Case> cases = {
      {"NaN quality", [](auto& r) { r.quality = std::nan(""); }, false},
      {"quality -0.1", [](auto& r) { r.quality = -0.1; }, false},
      {"quality 1.5", [](auto& r) { r.quality = 1.5; }, false},
      {"height 0", [](auto& r) { r.maximum_height = 0; }, false},
      {"no time", [](auto& r) { r.times.clear(); }, false},
      {"quality 0", [](auto& r) { r.quality = 0; }, true},
      {"quality 1", [](auto& r) { r.quality = 1; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid request, so its one change is the only possible cause of a
    // refusal.
    auto r = request(still_, {rational(0, 1)});
    c.change(r);
    auto result = request_thumbnails(registry, cache, r);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    // error() may be read only when the result holds no value.
    if (!c.accepted) {
      EXPECT_EQ(result.error().message, invalid) << c.name;
    }
  }
  auto missing = request_thumbnails(registry, cache, request(dir_->path() / "missing.mp4", {rational(0, 1)}));
  // A missing file is told apart from a bad argument by its kind.
  EXPECT_EQ(missing.error().kind, MediaServiceErrorKind::unavailable);
}

TEST_F(Thumbnails, ASecondRequestIsAnsweredFromMemory) {
  const auto registry = testing::table_assessment_registry();
  ThumbnailMemoryCache cache;
  auto first = request_thumbnails(registry, cache, request(clip_, {rational(1, 2), rational(1, 2)}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)[0].data, (*first)[1].data);
  // The repeated time has one key, hence one file for two results.
  EXPECT_EQ(cache_files().size(), 1U);
  // The temporary lock lasts to the end of the statement, so the counter is copied out while it is
  // held.
  const std::uint64_t uses = (*cache.state().lock())->use_counter;
  // With the files gone, only the memory cache can answer without making the picture again.
  fs::remove_all(cache_directory());
  auto second = request_thumbnails(registry, cache, request(clip_, {rational(1, 2)}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().data, (*first)[0].data);
  // One requested time answered from memory counts as one use.
  EXPECT_EQ((*cache.state().lock())->use_counter, uses + 1);
  EXPECT_FALSE(fs::exists(cache_directory()));  // neither read nor written
}

}  // namespace
}  // namespace velmor::media::thumbnails_test
