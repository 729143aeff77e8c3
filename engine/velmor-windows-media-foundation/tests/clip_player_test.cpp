/*
 * Runs the clip player against a simulated audio device whose clock moves only when a test
 * advances it, so that positions can be checked by arithmetic. The fixture starts the platform and
 * installs the device before a test creates its player, and afterwards removes the hooks, which
 * are shared by the whole process. An event filter lets tests record, alter or drop what the
 * platform posts, which is how failures and timeouts are produced.
 */
#include <velmor_windows_media_foundation/clip_player.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_core_audio/backend.hpp>
#include <velmor_media_foundation/source_reader.hpp>

namespace velmor::windows_media_foundation {
namespace {

using ffmpeg::testing::Media;
using ffmpeg::testing::media;
// Used as a clip end to mean the whole source, since an end past the source is cut to it.
constexpr std::int64_t kWhole = std::numeric_limits<std::int64_t>::max();
// Positions are in units of 100 nanoseconds.
constexpr std::int64_t kSecond = 10'000'000;
// The tolerance for positions read while playing.
constexpr std::int64_t kDevicePeriod = 100'000;  // 10 ms

// The file's audio as 48 kHz stereo floats, decoded by the ffmpeg command.
std::vector<float> decoded_pcm(const std::filesystem::path& file) {
  // Raw 32-bit floats without a header, so the output can be copied straight into the vector. This
  // presumes a little-endian host.
  const std::string bytes = ffmpeg::testing::run_checked(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Holds the runtime, the clock and the optional event log. The runtime is a member, so it outlives
// TearDown and ends with the fixture object.
class ClipPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace(*start_media_foundation());
    use_device(std::make_shared<core_audio::NullAudioBackend>(clock_));
  }
  void TearDown() override {
    // A hook left in place would carry over into the next test.
    mf::set_media_player_event_filter(nullptr);
    mf::set_wait_clock(nullptr);
    core_audio::set_audio_backend(nullptr);
  }
  void use_device(std::shared_ptr<core_audio::AudioBackend> backend) { core_audio::set_audio_backend(backend); }

  // Events of every player as the platform posts them.
  void record_events() {
    // The filter holds its own reference to the list, so the list lives as long as either the
    // filter or the fixture needs it.
    auto seen = std::make_shared<std::vector<mf::MFP_EVENT_TYPE>>();
    // Returning the result unchanged lets the event through; nullopt would drop it.
    mf::set_media_player_event_filter([seen](mf::MFP_EVENT_TYPE type, com::HRESULT hr) -> std::optional<com::HRESULT> {
      seen->push_back(type);
      return hr;
    });
    seen_ = seen;
  }
  // Returns a copy, so a test can keep an earlier state to compare with. Call record_events first,
  // as the list does not exist before.
  [[nodiscard]] std::vector<mf::MFP_EVENT_TYPE> events() const { return *seen_; }

  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void.
  MediaPlayer loaded(const std::filesystem::path& file, std::int64_t start = 0, std::int64_t end = kWhole) {
    auto player = create_media_player();
    EXPECT_TRUE(player) << player.error().message();
    auto load = load_player_clip(*player, file.string(), start, end, ClipStreamSelection{0, std::nullopt});
    EXPECT_TRUE(load) << load.error().message();
    return std::move(*player);
  }

  std::shared_ptr<core_audio::ManualClock> clock_ = std::make_shared<core_audio::ManualClock>();
  std::optional<MediaFoundationRuntime> runtime_;
  std::shared_ptr<std::vector<mf::MFP_EVENT_TYPE>> seen_;
};

TEST_F(ClipPlayer, RefusedClipsNameTheirFault) {
  const std::string wav = media(Media::pcm48_stereo).string();
  constexpr std::int64_t duration = 3 * kSecond;
  struct Case {
    std::string path;
    std::int64_t start, end;
    ClipStreamSelection streams;
    std::string message;
  };
  // An empty path, an end equal to the start and a negative start are refused as such. A start at
  // exactly 3 s is already beyond the source, and stream 1 does not exist in either selection
  // field.
  const Case cases[] = {
      {"", 0, kWhole, {0, {}}, "invalid media clip"},
      {wav, kSecond, kSecond, {0, {}}, "invalid media clip"},
      {wav, -1, kWhole, {0, {}}, "invalid media clip"},
      {"/no/such/file.wav", -1, kWhole, {0, {}}, "invalid media clip"},  // checked before any item
      {wav, duration, kWhole, {0, {}}, "media clip starts at or beyond the source duration"},
      {wav, 0, kWhole, {1, {}}, "selected media stream does not exist"},
      {wav, 0, kWhole, {0, 1}, "selected media stream does not exist"},
  };
  for (const Case& c : cases) {
    auto player = create_media_player();
    ASSERT_TRUE(player);
    auto load = load_player_clip(*player, c.path, c.start, c.end, c.streams);
    ASSERT_FALSE(load) << c.message;
    EXPECT_EQ(load.error().message(), c.message);
  }
}

TEST_F(ClipPlayer, AnAc3TrackFailsAtLoadWithTheCodecError) {
  auto player = create_media_player();
  ASSERT_TRUE(player);
  auto load = load_player_clip(*player, media(Media::ac3_51_mp4).string(), 0, kWhole, {0, std::nullopt});
  ASSERT_FALSE(load);
  // The failure comes from a platform event, so the code is found in the error's event field.
  // 0xC00D5212 is MF_E_TOPO_CODEC_NOT_FOUND.
  EXPECT_EQ(load.error().kind, PlayerError::Kind::EventFailed);
  EXPECT_EQ(com::hresult_bits(load.error().event), 0xC00D5212U);
  EXPECT_EQ(load.error().message(), "Media Foundation playback event failed: HRESULT 0xC00D5212");
}

TEST_F(ClipPlayer, APreparedWavPlayedOneSecondIsThereByTheDeviceClock) {
  auto player = loaded(media(Media::pcm48_stereo));
  EXPECT_EQ(*player_position(player), 0);
  ASSERT_TRUE(play_player(player));
  clock_->advance(std::chrono::seconds(1));
  EXPECT_NEAR(static_cast<double>(*player_position(player)), 10'000'000.0, kDevicePeriod);
  ASSERT_TRUE(pause_player(player));
  const std::int64_t paused = *player_position(player);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(*player_position(player), paused);  // a paused player stands still
}

TEST_F(ClipPlayer, ClipStartRateAndEndMoveThePosition) {
  // A clip from 1 s: positions are source time, and the start is where it begins.
  auto late = loaded(media(Media::pcm48_stereo), kSecond);
  EXPECT_EQ(*player_position(late), kSecond);
  ASSERT_TRUE(set_player_rate(late, 2.0F));
  ASSERT_TRUE(play_player(late));
  clock_->advance(std::chrono::milliseconds(500));
  // Half a second at double rate covers 1 s of source, so from the start at 1 s the position is 2
  // s.
  EXPECT_NEAR(static_cast<double>(*player_position(late)), 2.0 * kSecond, kDevicePeriod);

  // An end past the source is cut to it: the position never passes 3 s.
  auto longer = loaded(media(Media::pcm48_stereo), 0, 60 * kSecond);
  ASSERT_TRUE(seek_player(longer, 2 * kSecond));
  ASSERT_TRUE(play_player(longer));
  clock_->advance(std::chrono::milliseconds(900));
  EXPECT_NEAR(static_cast<double>(*player_position(longer)), 2.9 * kSecond, kDevicePeriod);
  clock_->advance(std::chrono::milliseconds(500));
  // Without the cut the position would be 2 + 0.9 + 0.5 = 3.4 s.
  EXPECT_LE(*player_position(longer), 3 * kSecond);
}

TEST_F(ClipPlayer, TheFileDeviceHoldsTheSamplesAtTheirVolume) {
  const auto path = std::filesystem::temp_directory_path() / "velmor-clip-player-device.wav";
  auto device = std::make_shared<core_audio::WavFileAudioBackend>(path, clock_);
  // Replaces the device from SetUp, and has to happen before the player is created.
  use_device(device);
  auto player = loaded(media(Media::pcm48_stereo));
  ASSERT_TRUE(set_player_volume(player, 0.5F));
  ASSERT_TRUE(play_player(player));
  clock_->advance(std::chrono::seconds(1));
  (void)player_position(player);
  const auto heard = device->mixed_samples();
  const auto source = decoded_pcm(media(Media::pcm48_stereo));
  // One second is 48,000 frames of two channels, 96,000 floats. The assertion keeps the loop below
  // inside the buffer.
  ASSERT_GE(heard.size(), 2 * 48'000U);
  std::size_t differing = 0;
  // Counts the differences so that a mismatch gives one failure instead of thousands.
  for (std::size_t i = 0; i < 2 * 48'000; ++i) differing += std::abs(heard[i] - 0.5F * source[i]) > 1e-6F ? 1 : 0;
  EXPECT_EQ(differing, 0U);
  std::filesystem::remove(path);
}

TEST_F(ClipPlayer, PausingAnEmptyOrStoppedPlayerCallsNothing) {
  record_events();
  auto empty = create_media_player();
  ASSERT_TRUE(pause_player(*empty));
  auto stopped = loaded(media(Media::pcm48_stereo));
  // Loading posts events of its own, so the list is compared with this snapshot and not with an
  // empty one.
  const auto before = events();
  ASSERT_TRUE(pause_player(stopped));
  EXPECT_EQ(events(), before);  // no pause reached the platform
}

TEST_F(ClipPlayer, PauseWhileStoppedCountsOnlyOnAStoppedPlayer) {
  auto stopped = loaded(media(Media::pcm48_stereo));
  // Calls the platform directly, because pause_player would skip the call on a stopped player. The
  // wait has to accept the pause-while-stopped answer as success.
  ASSERT_EQ(stopped.platform().Pause(), com::S_OK);  // the platform answers in the event
  EXPECT_TRUE(wait_player_event(stopped, PlayerEventKind::Pause, "pause"));

  auto playing = loaded(media(Media::pcm48_stereo));
  ASSERT_TRUE(play_player(playing));
  // Puts the same code into the pause event of a playing player, where it has to count as a
  // failure.
  mf::set_media_player_event_filter([](mf::MFP_EVENT_TYPE type, com::HRESULT hr) -> std::optional<com::HRESULT> {
    return type == mf::MFP_EVENT_TYPE_PAUSE ? com::MF_E_SESSION_PAUSEWHILESTOPPED : hr;
  });
  auto paused = pause_player(playing);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind, PlayerError::Kind::EventFailed);
}

TEST_F(ClipPlayer, AFailedPlayEventIsReportedWithItsCode) {
  auto player = loaded(media(Media::pcm48_stereo));
  // Only the play event is changed; loading has to succeed first. E_FAIL is the 0x80004005 in the
  // message.
  mf::set_media_player_event_filter([](mf::MFP_EVENT_TYPE type, com::HRESULT hr) -> std::optional<com::HRESULT> {
    return type == mf::MFP_EVENT_TYPE_PLAY ? com::E_FAIL : hr;
  });
  auto played = play_player(player);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), "Media Foundation playback event failed: HRESULT 0x80004005");
}

TEST_F(ClipPlayer, SeeksRefuseNegativePositionsAndTimeOutWithoutCompletion) {
  auto player = loaded(media(Media::pcm48_stereo));
  auto negative = seek_player(player, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "negative seek position");

  auto clock = std::make_shared<gpu::VirtualWaitClock>();
  mf::set_wait_clock(clock);
  mf::set_media_player_event_filter([](mf::MFP_EVENT_TYPE type, com::HRESULT hr) -> std::optional<com::HRESULT> {
    // Drops the completion event, so the seek can end only by its timeout.
    if (type == mf::MFP_EVENT_TYPE_POSITION_SET) return std::nullopt;
    return hr;
  });
  const auto started = clock->now();
  std::atomic<bool> done{false};
  std::expected<void, PlayerError> seek;
  // The seek blocks until the virtual clock moves, so it needs its own thread while this one
  // advances time. The result is read only after the join.
  std::thread waiter([&] {
    seek = seek_player(player, kSecond);
    done = true;
  });
  while (!done) {
    clock->advance(std::chrono::milliseconds(100));
    std::this_thread::yield();
  }
  waiter.join();
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().kind, PlayerError::Kind::TimedOut);
  EXPECT_EQ(seek.error().message(), "Media Foundation seek completion timed out");
  // In steps of 100 ms, at least 150 advances are needed before the wait gives up.
  EXPECT_GE(clock->now() - started, std::chrono::seconds(15));
}

TEST_F(ClipPlayer, VolumesOutsideZeroToOneAreRefused) {
  auto player = loaded(media(Media::pcm48_stereo));
  // NaN compares false with everything, so a check for "below 0 or above 1" alone would let it
  // through.
  for (float volume : {1.5F, -0.1F, std::numeric_limits<float>::quiet_NaN()}) {
    auto set = set_player_volume(player, volume);
    ASSERT_FALSE(set) << volume;
    EXPECT_EQ(set.error().message(), "invalid playback volume");
  }
  // Both ends of the range are allowed.
  for (float volume : {0.0F, 1.0F}) EXPECT_TRUE(set_player_volume(player, volume)) << volume;
}

}  // namespace
}  // namespace velmor::windows_media_foundation
