#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/preview_fixtures.hpp"
#include "support/pulse_server.hpp"
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The checked builds decode several times slower: a player reloaded at the window switch fills its
// buffer and starts tens of milliseconds after its seek, and stays that far behind.
constexpr std::int64_t kDriftBound = 2'000'000;  // 200 ms
#else
constexpr std::int64_t kDriftBound = 500'000;  // 50 ms
#endif

// Ten seconds of a mixed plan played for real on a private server's null sink, kept in step the
// way a playing session does: the periodic call every 10 ms, a drift check every 500 ms, the
// playhead on the steady clock from the call that starts playback.
TEST(PulsePreviewAudio, TenSecondsOnTheNullSinkEndWithinFiftyMillisecondsOfThePlayhead) {
  core_audio::testing::PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  core_audio::testing::MonitorRecording monitor(server);
  ASSERT_TRUE(monitor.wait_recording()) << "parec recorded nothing";
  const core_audio::testing::PulseBackendSetting setting(server.address());
  auto runtime = windows_media_foundation::start_media_foundation();
  ASSERT_TRUE(runtime);
  const testing::PreviewFolder folder;
  auto audio = native_preview_audio(testing::native_registry(), folder.options());
  auto built = build_audio_players(*audio, testing::minute_mix_plan(), testing::t(0));
  ASSERT_TRUE(built) << built.error().message;
  std::vector<PreviewAudioPlayer> players = std::move(*built);
  ASSERT_EQ(players.size(), 1U);
  testing::settle(*std::get<MixedWindows>(players[0].source).handle);  // the window from 24.576 s is there

  constexpr std::int64_t kStart = 200'000'000;  // 20 s
  const auto started = Clock::now();
  const auto playhead = [&] {
    return kStart + std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count() / 100;
  };
  ASSERT_TRUE(sync_preview_audio(players, Time{kStart, 10'000'000}, 1.0F, true, false, nullptr));
  auto checked = started;
  while (Clock::now() - started < 10s) {
    std::this_thread::sleep_for(10ms);
    const bool check = Clock::now() - checked >= 500ms;
    if (check) checked = Clock::now();
    auto synced = sync_preview_audio(players, Time{playhead(), 10'000'000}, 1.0F, false, check, nullptr);
    ASSERT_TRUE(synced) << synced.error().message;
  }
  // The position asks the server where its stream is: it stands for some instant of the call.
  const std::int64_t before = playhead();
  const auto heard = players[0].player->position();
  const std::int64_t after = playhead();
  ASSERT_TRUE(heard);
  const std::int64_t at = *heard + players[0].base;
  const std::int64_t drift = at < before ? before - at : at > after ? at - after : 0;
  RecordProperty("drift_100ns", std::to_string(drift));
  EXPECT_LT(drift, kDriftBound) << "the player at " << at << ", the playhead from " << before << " to " << after;
  EXPECT_EQ(players[0].base, 245'760'000);  // switched to the window from 24.576 s
  players.clear();

  // The sink played the plan's tone throughout: the recording holds nearly ten seconds of it.
  const auto sound = core_audio::testing::audible(monitor.left());
  ASSERT_GE(sound.size(), 9U * 48'000U);
  const std::vector<float> middle(sound.begin() + 240'000, sound.begin() + 252'000);
  EXPECT_NEAR(core_audio::testing::peak_frequency(middle), 440.0, 5.0);
}

}  // namespace
}  // namespace velmor::runtime
