/*
 * These tests pin how media information becomes timeline metadata: durations as whole ticks, the
 * media kind and audio timings, and the kind read from a file extension. Failures are compared by
 * their error code, which durationFailure takes out of the exception.
 */
#include <velmor/shared/prepared_media.hpp>

#include <optional>

#include <gtest/gtest.h>

#include <velmor/errors/app_failure.hpp>

namespace velmor::shared {
namespace {

using errors::AppErrorCode;
using native_bridge::MediaInfo;
using native_bridge::MediaTime;

// Turns the outcome into a comparable value, with nullopt for success. An exception of another
// type is not caught here and fails the test.
std::optional<AppErrorCode> durationFailure(std::int64_t n, std::int64_t d) {
  try {
    (void)mediaTimelineDuration(n, d);
    return std::nullopt;
  } catch (const errors::AppException& e) {
    return e.failure().code();
  }
}

TEST(PreparedMediaDuration, TicksAndFailures) {
  struct Case {
    std::int64_t n, d, ticks;
  };
  // The expected values fit 1,411,200,000 ticks per second: 1001/30000 s is exactly 47,087,040
  // ticks, while 1/11 s is about 128,290,909.09 and loses its fraction.
  for (const Case& c : {Case{1, 11, 128'290'909}, Case{1001, 30000, 47'087'040}, Case{1, 48000, 29'400}}) {
    EXPECT_EQ(mediaTimelineDuration(c.n, c.d), timeline::RationalTime(c.ticks, kMediaTimelineTicksPerSecond))
        << c.n << "/" << c.d;
  }
  // This is about 0.7 of a tick, which must not be rounded up to one: a positive duration shorter
  // than a tick is invalid.
  EXPECT_EQ(durationFailure(1, 2'000'000'000), AppErrorCode::invalidMediaDuration);
  EXPECT_EQ(durationFailure(0, 1), AppErrorCode::invalidMediaDuration);
  EXPECT_EQ(durationFailure(-5, 1), AppErrorCode::invalidMediaDuration);
  EXPECT_EQ(durationFailure(5, 0), AppErrorCode::invalidMediaDuration);
  EXPECT_EQ(durationFailure(5, -2), AppErrorCode::invalidMediaDuration);
  EXPECT_EQ(durationFailure(INT64_MAX, 1), AppErrorCode::mediaDurationOutOfRange);
  // About 2.1 billion seconds, or 3.0e18 ticks, fits in 64 bits, but the product before the
  // division does not and needs a wider type.
  EXPECT_EQ(durationFailure(INT64_MAX, 4'294'967'295), std::nullopt);  // exact product, no overflow
}

TEST(PreparedMediaDuration, FromInfoKinds) {
  MediaInfo audioOnly;
  audioOnly.duration = MediaTime(3, 1);
  audioOnly.audioTrackIds = {1};
  audioOnly.audioTracks = {{MediaTime(0, 1), MediaTime(3, 1)}};
  const auto audio = PreparedMediaMetadata::fromInfo(audioOnly);
  EXPECT_EQ(audio.kind, editor::EditorMediaKind::audio);
  EXPECT_TRUE(audio.hasAudio);
  EXPECT_EQ(audio.audioTrackTimings.size(), 1U);
  EXPECT_EQ(audio.duration, timeline::RationalTime(3, 1));

  MediaInfo silentVideo;
  silentVideo.duration = MediaTime(2, 1);
  silentVideo.videoTrackIds = {1};
  const auto video = PreparedMediaMetadata::fromInfo(silentVideo);
  EXPECT_EQ(video.kind, editor::EditorMediaKind::video);
  EXPECT_FALSE(video.hasAudio);
  EXPECT_TRUE(video.audioTrackTimings.empty());

  // A protected file that does have a video track fails with the same code as one with no tracks
  // at all.
  for (const auto& [info, isProtected] : {std::pair{silentVideo, true}, std::pair{MediaInfo{}, false}}) {
    try {
      (void)PreparedMediaMetadata::fromInfo(info, isProtected);
      ADD_FAILURE() << "no failure";
    } catch (const errors::AppException& e) {
      EXPECT_EQ(e.failure().code(), AppErrorCode::mediaNoTracks);
    }
  }
  EXPECT_EQ(PreparedMediaMetadata::image().duration, timeline::RationalTime(5, 1));
}

TEST(PreparedMediaExtensions, ListsAndKinds) {
  const auto& timeline = selectableTimelineFileExtensions();
  const auto& media = selectableMediaFileExtensions();
  ASSERT_EQ(timeline.size(), 35U);
  EXPECT_EQ(timeline.front(), "mp4");
  EXPECT_EQ(timeline.back(), "dts");
  ASSERT_EQ(media.size(), 46U);
  EXPECT_EQ(media.back(), "avif");
  EXPECT_EQ(mediaKindForPath("a.Mp3"), "audio");
  EXPECT_EQ(mediaKindForPath("/x/disc.iso"), "video");
  EXPECT_EQ(mediaKindForPath("C:\\pics\\p.JPEG"), "image");
  EXPECT_EQ(mediaKindForPath("notes"), std::nullopt);
  EXPECT_EQ(mediaKindForPath("notes.txt"), std::nullopt);
  // The dot belongs to the directory, so only the last path component may supply the extension.
  EXPECT_EQ(mediaKindForPath("dir.mp4/notes"), std::nullopt);
  EXPECT_EQ(mediaColorLabel(native_bridge::RenderColorSpace::displayP3, "x"), "Display P3");
  // Here the passed text becomes the label, whereas for Display P3 above it is ignored.
  EXPECT_EQ(mediaColorLabel(native_bridge::RenderColorSpace::linearRec2020, "Lineal"), "Lineal");
}

}  // namespace
}  // namespace velmor::shared
