/*
 * Checks the step from probe results to the media description given to callers, and the initial
 * state of the media services. Tick counts become reduced fractions of a second, each native track
 * becomes a MediaTrack, and a summary becomes a MediaInfo built from both conversions. The last
 * test is separate: it follows ownership of the assessment registry into the services context.
 */
#include <velmor_media/media_info.hpp>

#include <gtest/gtest.h>

#include <velmor_media/media_services.hpp>

namespace velmor::media {
namespace {

TEST(MediaInfo, TicksAreSecondsInLowestTerms) {
  struct Case {
    std::uint64_t ticks;
    std::uint64_t value;
    std::uint32_t timescale;
  };
  // A tick is 1/10,000,000 second, so 400,000 ticks divide by their common factor 400,000 to give
  // 1/25. 333,667 shares no factor with 10,000,000 and keeps the full timescale, while zero
  // becomes 0/1. The last row shows that values near the top of the unsigned 64-bit range survive
  // unchanged.
  const Case cases[] = {
      {20'000'000, 2, 1},
      {400'000, 1, 25},
      {333'667, 333'667, 10'000'000},
      {0, 0, 1},
      {UINT64_MAX - 4, UINT64_MAX - 4, 10'000'000},  // odd and not a multiple of 5
  };
  for (const Case& c : cases) {
    const MediaRational t = media_time_from_ticks(c.ticks);
    EXPECT_EQ(t.value(), c.value) << c.ticks;
    EXPECT_EQ(t.timescale(), c.timescale) << c.ticks;
  }
}

// Coded and display heights differ on purpose, 1088 against 1080, so a test can tell which one was
// used.
NativeTrack video_track() {
  NativeTrack t;
  t.kind = TrackKind::Video;
  t.stream_index = 3;
  t.codec = "h264";
  t.width = 1920;
  t.height = 1088;
  t.display_width = 1920;
  t.display_height = 1080;
  t.frame_rate = 29.97;
  t.primaries = "bt709";
  t.transfer = "bt709";
  t.matrix = "bt709";
  t.start = 400'000;
  t.duration = 20'000'000;
  t.software = true;
  t.dolby_vision = true;
  t.is_protected = true;
  return t;
}

TEST(MediaInfo, TracksKeepWhatAProbeShows) {
  const MediaTrack video = media_track_from_native(video_track());
  EXPECT_EQ(video.id, 3);
  EXPECT_EQ(video.kind, MediaTrackKind::video);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, 1920U);
  EXPECT_EQ(video.height, 1080U) << "display size, not the coded 1088";
  EXPECT_EQ(video.nominal_frame_rate, 29.97);
  EXPECT_EQ(video.ycbcr_matrix, "bt709");
  EXPECT_EQ(video.start, media_time_from_ticks(400'000));
  // 20,000,000 ticks reduce to 2/1, hence a value of 2.
  EXPECT_EQ(video.duration.value(), 2U);
  EXPECT_FALSE(video.sample_rate.has_value());

  NativeTrack audio;
  audio.kind = TrackKind::Audio;
  audio.codec = "aac";
  audio.sample_rate = 48'000;
  audio.channels = 2;
  const MediaTrack a = media_track_from_native(audio);
  EXPECT_EQ(a.sample_rate, 48'000.0);
  EXPECT_EQ(a.channel_count, 2U);

  NativeTrack caption;
  caption.kind = TrackKind::Subtitle;
  caption.codec = "subrip";
  caption.language = "deu";
  const MediaTrack c = media_track_from_native(caption);
  EXPECT_EQ(c.kind, MediaTrackKind::caption);
  EXPECT_EQ(c.language_code, "deu");
  // A caption track leaves sizes and audio fields unset rather than zero; an optional holding 0
  // would count as true here.
  EXPECT_FALSE(c.width || c.height || c.sample_rate || c.channel_count);

  NativeTrack data;
  data.kind = TrackKind::Binary;
  EXPECT_EQ(media_track_from_native(data).kind, MediaTrackKind::metadata);
}

TEST(MediaInfo, FromASummary) {
  // The summary's 333,667 ticks differ from the track's 20,000,000, so the duration checks below
  // prove which of the two is used.
  MediaSummary summary{"/media/clip.mp4", "mp4", {video_track()}, 333'667, true, true};
  const MediaInfo info = media_info_from_summary(summary);
  EXPECT_EQ(info.source, "/media/clip.mp4");
  EXPECT_EQ(info.container, "mp4");
  EXPECT_EQ(info.duration.value(), 333'667U);
  EXPECT_EQ(info.duration.timescale(), 10'000'000U);
  EXPECT_TRUE(info.is_playable);
  EXPECT_TRUE(info.is_protected);
  ASSERT_EQ(info.tracks.size(), 1U);
  EXPECT_EQ(info.tracks[0], media_track_from_native(video_track()));
}

TEST(MediaServices, ContextTakesOverTheRegistryAndStartsEmpty) {
  auto registry = new_media_service_store();
  // The address is noted before the move, since the moved-from pointer can no longer supply it for
  // the comparison.
  auto* raw = registry.get();
  auto services = create_media_services(std::move(registry));
  EXPECT_EQ(services->assessment_registry.get(), raw);
  EXPECT_EQ(services->assessment_registry.use_count(), 1) << "taken over, not copied";
  EXPECT_EQ(services->task_counter->load(), 0U);
  auto tasks = services->task_registry->lock();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE((*tasks)->tasks.empty());
  auto queue = services->proxy_queue->state.lock();
  ASSERT_TRUE(queue.has_value());
  EXPECT_TRUE((*queue)->pending.empty());
  EXPECT_EQ((*queue)->running, 0U);
}

}  // namespace
}  // namespace velmor::media
