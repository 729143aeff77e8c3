/*
 * Checks which frame a thumbnail request gets and what its pixels are. The selection tests feed
 * select_rgb_frame from callables instead of a file, so they can count its reads and make it meet
 * an end, an error or an endless run of empty reads. The later tests call read_rgb_frame_at on
 * real media and check times, pixels, sizes and refusals. Times are in ticks of 100 ns.
 */
#include <velmor_windows_media_foundation/rgb_frames.hpp>

#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "support/probe_media.hpp"

namespace velmor::windows_media_foundation {
namespace {

using testing::probe_media;
using testing::ProbeMedia;

// Reads served from a list: a frame at each time, -1 for the end of the stream.
struct ScriptedReads {
  std::deque<std::int64_t> times;
  int reads = 0;
  std::expected<RgbFrameRead, MediaError> operator()() {
    ++reads;
    RgbFrameRead read;
    // The -1 is not removed, so each later read reports the end again; a list that has run out
    // does the same.
    if (times.empty() || times.front() == -1) {
      read.end_of_stream = true;
      return read;
    }
    read.timestamp = times.front();
    times.pop_front();
    // Gives the read pixel data, which sets it apart from a read without a sample; the byte itself
    // is the low part of the time.
    read.rgba = std::vector<std::uint8_t>{static_cast<std::uint8_t>(read.timestamp & 0xFF)};
    return read;
  }
};

TEST(RgbFrameSelection, TheFrameForATimeIsKnownOnlyAfterTheNextRead) {
  struct Case {
    std::string name;
    std::int64_t requested;
    std::deque<std::int64_t> times;
    std::int64_t want;
    int reads;
  };
  // Traced for 500: 0 and 400 are held in turn, 800 is too late, so 400 is the answer after 3
  // reads. An exact hit at 400 still needs the read of 800. With nothing held, a first frame that
  // is already too late is taken at once, and at the end of the stream the held frame is the
  // answer.
  const std::vector<Case> cases{
      {"between two frames", 500, {0, 400, 800, 1200}, 400, 3},
      {"exactly at a frame", 400, {0, 400, 800, 1200}, 400, 3},
      {"before the first frame after the seek", 100, {400, 800}, 400, 1},
      {"after the last frame", 5000, {0, 400, 800, -1}, 800, 4},
  };
  for (const auto& c : cases) {
    ScriptedReads script{c.times};
    // Passed by reference so that the reads are counted in this object and not in a copy.
    auto frame = select_rgb_frame(c.requested, std::ref(script));
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->time, c.want) << c.name;
    EXPECT_EQ(script.reads, c.reads) << c.name;
  }
}

TEST(RgbFrameSelection, NegativeStampsReportZero) {
  int reads = 0;
  auto frame = select_rgb_frame(0, [&]() -> std::expected<RgbFrameRead, MediaError> {
    RgbFrameRead read;
    // The counter is raised here, before the pixels are filled, so the first frame consists of
    // ones and the second of twos. The ones expected below show that the frame stamped -1 was
    // chosen and only its reported time was lifted to 0.
    read.timestamp = reads++ == 0 ? -1 : 400'000;
    read.rgba = std::vector<std::uint8_t>(4, static_cast<std::uint8_t>(reads));
    return read;
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->time, 0);
  EXPECT_EQ(frame->rgba, std::vector<std::uint8_t>(4, 1));
}

TEST(RgbFrameSelection, EndBeforeAnyFrameFailuresAndTheReadBudget) {
  ScriptedReads empty{{-1}};
  auto none = select_rgb_frame(0, std::ref(empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no video frame exists at the requested source time");

  auto failed = select_rgb_frame(0, []() -> std::expected<RgbFrameRead, MediaError> {
    return std::unexpected(MediaError::invalid_decoded_media("broken"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broken");

  int reads = 0;
  auto endless = select_rgb_frame(0, [&]() -> std::expected<RgbFrameRead, MediaError> {
    ++reads;
    return RgbFrameRead{};  // a read without a sample
  });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "thumbnail preroll exceeded budget");
  // The limit ends a source that gives neither a frame nor an end, on which the selection would
  // otherwise loop forever.
  EXPECT_EQ(reads, 16384);
}

TEST(RgbFrames, FrameTimesOfARealFile) {
  const auto& file = probe_media(ProbeMedia::frames_mp4);  // a frame every 400,000 ticks, 25 frames
  // A request inside a frame gets that frame's start: 5,399,999 lies in frame 13, which starts at
  // 13 × 400,000 = 5,200,000. A time far past the end gets the last frame, 24 × 400,000 =
  // 9,600,000.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
      {0, 0}, {500'000, 400'000}, {5'200'000, 5'200'000}, {5'399'999, 5'200'000}, {99'000'000, 9'600'000}};
  for (auto [requested, want] : cases) {
    auto frame = read_rgb_frame_at(file, std::nullopt, requested, 32, 24);
    ASSERT_TRUE(frame) << requested << ": " << frame.error().message();
    EXPECT_EQ(frame->actual_time_100ns, want) << requested;
    EXPECT_EQ(frame->requested_time_100ns, requested);
    EXPECT_EQ(frame->track_id, 0U);
  }
}

TEST(RgbFrames, PixelsMatchFfmpegsScaleAtFrameTimes) {
  const auto& file = probe_media(ProbeMedia::frames_mp4);
  // Both times are exact frame starts, of frames 10 and 13. ffmpeg's -ss gives the first frame
  // from that time on and the reader the last one up to it, so they agree only at a start.
  for (auto [seconds, ticks] : {std::pair{"0.4", 4'000'000}, std::pair{"0.52", 5'200'000}}) {
    auto frame = read_rgb_frame_at(file, 0, ticks, 160, 90);
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_EQ(frame->width, 160U);
    ASSERT_EQ(frame->rgba.size(), 160U * 90U * 4U);
    const std::string want =
        testing::run_checked({"ffmpeg", "-v", "error", "-ss", seconds, "-i", file.string(), "-frames:v", "1", "-vf",
                              "scale=160:90:flags=bicubic", "-pix_fmt", "rgba", "-f", "rawvideo", "-"});
    ASSERT_EQ(want.size(), frame->rgba.size());
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, std::abs(int{frame->rgba[i]} - int{static_cast<std::uint8_t>(want[i])}));
    EXPECT_LE(worst, 2) << "at " << seconds << " s";
  }
}

TEST(RgbFrames, ASmallRequestOfA4kSource) {
  auto frame = read_rgb_frame_at(ffmpeg::testing::media(ffmpeg::testing::Media::vp9_4k), std::nullopt, 0, 16, 16);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->width, 16U);
  EXPECT_EQ(frame->height, 16U);
  EXPECT_EQ(frame->rgba.size(), 1024U);
  // Every fourth byte from index 3 is alpha, which must be opaque throughout.
  for (std::size_t i = 3; i < frame->rgba.size(); i += 4) ASSERT_EQ(frame->rgba[i], 255);
}

TEST(RgbFrames, RequestsThatCannotBeServed) {
  const auto& file = probe_media(ProbeMedia::h264_aac_mp4);  // stream 1 is the audio
  // The track number is the stream's place in the file, not a count of video tracks, so 1 names
  // the audio and is refused.
  auto audio = read_rgb_frame_at(file, 1, 0, 16, 16);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "video track 1 does not exist");
  auto silent = read_rgb_frame_at(probe_media(ProbeMedia::wav), std::nullopt, 0, 16, 16);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "media source has no video track");
  for (auto [time, w, h] : {std::tuple{-1, 16U, 16U}, std::tuple{0, 0U, 16U}, std::tuple{0, 16U, 0U}}) {
    auto bad = read_rgb_frame_at(file, std::nullopt, time, w, h);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid video frame time or dimensions");
  }
  // A folder exists but can't be read as media, so it gets the error kind of an unavailable
  // source.
  ffmpeg::testing::TempDir dir;
  auto folder = read_rgb_frame_at(dir.path(), std::nullopt, 0, 16, 16);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), MediaError::Kind::SourceUnavailable);
}

}  // namespace
}  // namespace velmor::windows_media_foundation
