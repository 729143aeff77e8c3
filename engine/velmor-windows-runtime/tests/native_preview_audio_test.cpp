/*
 * Builds real players from short audio plans while a null audio backend with a manual clock is
 * installed. Each test hands a plan to build_audio_players and looks at the source the player got:
 * the media file itself, one prepared file, or software decoding. Two tests also clear the players
 * and check that what these held, the Media Foundation start or the prepared file, goes with them.
 */
#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/media_fixtures.hpp"
#include "support/preview_fixtures.hpp"
#include <velmor_com/apartment.hpp>
#include <velmor_core_audio/backend.hpp>
#include <velmor_media_foundation/core.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::native_preview_audio_test {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::Media;
using testing::audio_layer;
using testing::audio_plan;
using testing::t;

// No test starts Media Foundation itself: the players do it for the length of their lives.
class NativePreviewAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is set through a free function and would outlast this fixture, so TearDown puts
    // null back before the next test runs.
    core_audio::set_audio_backend(
        std::make_shared<core_audio::NullAudioBackend>(std::make_shared<core_audio::ManualClock>()));
    audio_ = native_preview_audio(testing::native_registry(), folder_.options());
  }
  void TearDown() override { core_audio::set_audio_backend(nullptr); }

  // Declared before audio_ and so destroyed after it: the folder still exists while the audio
  // object that was given its options goes away.
  testing::PreviewFolder folder_;
  std::shared_ptr<PreviewAudio> audio_;
};

TEST_F(NativePreviewAudio, APlayerKeepsMediaFoundationStartedWhileItLives) {
  ASSERT_EQ(mf::media_foundation_startup_count(), 0U) << "nothing else holds it";
  auto plan =
      audio_plan({{"a", ffmpeg::testing::media(Media::pcm48_stereo)}}, {audio_layer("a", t(0), t(2), t(0), t(2))});
  auto players = build_audio_players(*audio_, plan, t(0));
  ASSERT_TRUE(players) << players.error().message;
  ASSERT_EQ(players->size(), 1U);
  EXPECT_EQ(mf::media_foundation_startup_count(), 1U);
  // The reference leads to a player owned by the vector, so it must not be used after
  // players->clear() below.
  auto& player = *(*players)[0].player;
  EXPECT_TRUE(player.load(ffmpeg::testing::media(Media::pcm48_stereo))) << "a later load needs it too";
  EXPECT_TRUE(player.play());
  EXPECT_TRUE(player.pause());
  players->clear();
  EXPECT_EQ(mf::media_foundation_startup_count(), 0U);
  EXPECT_EQ(com::apartment_init_count(), 0U) << "COM released with it";
}

TEST_F(NativePreviewAudio, AMixedPlanPlaysItsPreparedFileWhileThePlayerLives) {
  // A 1 s piece at 0 s and a 2 s piece at 1 s fill 3 s together; at 48,000 frames a second that is
  // the 144,000 frames expected below.
  auto plan = audio_plan({{"a", ffmpeg::testing::media(Media::pcm48_stereo)}},
                         {audio_layer("a", t(0), t(1), t(0), t(1)), audio_layer("a", t(1), t(2), t(0), t(2))});
  plan.duration = t(3);
  auto players = build_audio_players(*audio_, plan, t(0));
  ASSERT_TRUE(players) << players.error().message;
  ASSERT_EQ(players->size(), 1U);
  // get_if gives null when the variant holds another kind of source, hence the ASSERT before the
  // first use. The pointer leads into players and dangles after the clear().
  const auto* file = std::get_if<PreparedFile>(&(*players)[0].source);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->frames, 144'000U);
  EXPECT_EQ((*players)[0].loaded_path, file->file->path());
  EXPECT_EQ(folder_.files().size(), 1U);
  EXPECT_TRUE((*players)[0].player->set_volume(0.5F));
  players->clear();
  EXPECT_TRUE(folder_.files().empty());
}

TEST_F(NativePreviewAudio, ALayerStraightFromItsFileGetsAPlayerOfThatFile) {
  auto plan =
      audio_plan({{"a", ffmpeg::testing::media(Media::pcm48_stereo)}}, {audio_layer("a", t(0), t(2), t(0), t(2))});
  auto players = build_audio_players(*audio_, plan, t(0));
  ASSERT_TRUE(players) << players.error().message;
  ASSERT_EQ(players->size(), 1U);
  EXPECT_TRUE(std::holds_alternative<MediaFile>((*players)[0].source));
  // A path is recorded for a prepared file, as the mixed plan shows, but not for a player made
  // straight from its media file.
  EXPECT_EQ((*players)[0].loaded_path, std::nullopt);
  EXPECT_TRUE(folder_.files().empty());  // nothing prepared
}

TEST_F(NativePreviewAudio, AnAc3TrackIsDecodedForItsPlayer) {
  auto plan =
      audio_plan({{"a", ffmpeg::testing::media(Media::ac3_51_mp4)}}, {audio_layer("a", t(0), t(2), t(0), t(2))});
  auto players = build_audio_players(*audio_, plan, t(0));
  ASSERT_TRUE(players) << players.error().message;
  ASSERT_EQ(players->size(), 1U);
  EXPECT_TRUE(std::holds_alternative<SoftwareAudio>((*players)[0].source));

  // Loading the AC-3 file itself is what the platform refuses.
  auto direct = audio_->load_player(ffmpeg::testing::media(Media::ac3_51_mp4).string(), 0);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().hresult, kTopologyCodecNotFound);
}

}  // namespace
}  // namespace velmor::runtime::native_preview_audio_test
