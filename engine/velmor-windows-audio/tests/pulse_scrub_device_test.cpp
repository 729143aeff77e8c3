/*
 * Runs the scrub device and the pull stream against a private PulseAudio server, and checks the
 * sound itself by recording the sink's monitor and looking for a tone near 440 Hz. In the scrub
 * tests a setting object names the server address before the device is opened, and the device
 * lives on a helper thread with COM. Other cases check which client is next, and that a missing or
 * killed server gives errors and closed devices. The sleeps are needed because the server plays in
 * real time.
 */
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include <velmor_com/apartment.hpp>
#include <velmor_core_audio/pull_stream.hpp>
#include <velmor_windows_audio/scrub_device.hpp>

namespace velmor::windows_audio {
namespace {

using namespace std::chrono_literals;
using core_audio::testing::audible;
using core_audio::testing::MonitorRecording;
using core_audio::testing::peak_frequency;
using core_audio::testing::PrivateServer;
using core_audio::testing::PulseBackendSetting;

// 5,280 frames are 110 ms at 48,000 Hz. Both channels carry the same sine at half of full scale.
std::vector<float> grain_440() {
  std::vector<float> g(2 * 5'280);
  for (std::size_t k = 0; k < 5'280; ++k) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(k) / 48'000.0));
    g[2 * k] = g[2 * k + 1] = v;
  }
  return g;
}

// COM is initialised per thread, so the body gets a fresh one. A failed ASSERT returns from the
// body alone, so CoUninitialize still runs, after the body's own devices are destroyed. The join
// keeps captured references valid.
template <class F>
void with_com(F body) {
  std::thread([&] {
    (void)com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    body();
    com::CoUninitialize();
  }).join();
}

TEST(PulseScrubDevice, TheSinksMonitorHearsTheGrainsAt440Hz) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  MonitorRecording monitor(server);
  ASSERT_TRUE(monitor.wait_recording()) << "parec recorded nothing";
  PulseBackendSetting setting(server.address());
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    for (int i = 0; i < 4; ++i) {
      // Calls the inner function because scrub_device_play would hide a failure.
      ASSERT_TRUE(write_pcm_grain(device, grain_440())) << i;
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(300ms);  // the last grain and the monitor's own latency
    scrub_device_stop(device);
  });
  const auto heard = audible(monitor.left());
  // Four grains of 110 ms, 60 ms apart: at least the first grain's length, at 440 Hz.
  ASSERT_GE(heard.size(), 5'280U);
  EXPECT_NEAR(peak_frequency(heard), 440.0, 5.0);
}

TEST(PulsePullStream, TheServerPullsTheStreamAndItsPositionFollows) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  MonitorRecording monitor(server);
  ASSERT_TRUE(monitor.wait_recording()) << "parec recorded nothing";
  auto backend = core_audio::make_pulse_audio_backend({.server = server.address()});
  // Counts frames across pulls, so the sine keeps its phase whatever size the server asks for. The
  // shared pointer lets the callback own the counter too.
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sine = [next](std::span<float> out) {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const auto k = static_cast<double>(next->fetch_add(1, std::memory_order_relaxed));
      out[i] = out[i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * k / 48'000.0));
    }
    // The answer is in frames, half the number of floats.
    return out.size() / 2;
  };
  auto stream = core_audio::PullStream::open(sine, {}, backend);
  ASSERT_TRUE(stream) << "the stream opens on the server";
  ASSERT_EQ((*stream)->start(), com::S_OK);
  std::this_thread::sleep_for(400ms);
  const auto early = (*stream)->position();
  std::this_thread::sleep_for(200ms);
  const auto later = (*stream)->position();
  ASSERT_EQ((*stream)->stop(), com::S_OK);
  // Both positions are optional and must hold a value before they are read below.
  ASSERT_TRUE(early && later);
  EXPECT_GT(*early, 0U);
  EXPECT_GT(*later, *early) << "playback moves on";
  EXPECT_LE(*later, (*stream)->pulled()) << "never past what was pulled";
  // Resets the pointer inside the result, letting go of the stream before the recording is
  // examined.
  stream->reset();

  const auto heard = audible(monitor.left());
  ASSERT_GE(heard.size(), 9'600U) << "at least 200 ms were heard";
  EXPECT_NEAR(peak_frequency(heard), 440.0, 5.0);
}

TEST(PulseScrubDevice, GrainsArePlayedOnAlternateStreamsOfARealServer) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  PulseBackendSetting setting(server.address());
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    const auto grain = grain_440();
    for (int i = 0; i < 4; ++i) {
      auto written = write_pcm_grain(device, grain);
      ASSERT_TRUE(written) << i << ": " << written.error();
      // After grain 0 client 1 is next, after grain 1 client 0, and so on.
      EXPECT_EQ(device.next_client(), (i + 1) % 2U);
      std::this_thread::sleep_for(60ms);
    }
    scrub_device_stop(device);
  });
}

TEST(PulseScrubDevice, NoServerLeavesTheDeviceClosed) {
  PulseBackendSetting setting("unix:/nonexistent/velmor-pulse-socket");
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    EXPECT_FALSE(device.is_open());
  });
}

TEST(PulseScrubDevice, AServerKilledMidwayGivesSilenceAndNoHang) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready());
  PulseBackendSetting setting(server.address());
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    ASSERT_TRUE(write_pcm_grain(device, grain_440()));
    server.kill();
    std::this_thread::sleep_for(50ms);
    // The first grain went to client 0, so these two writes try client 1 and then client 0: both
    // must report the lost server.
    EXPECT_FALSE(write_pcm_grain(device, grain_440()));
    EXPECT_FALSE(write_pcm_grain(device, grain_440()));
    scrub_device_stop(device);
    // A fresh device shows that opening fails as well, not just writing on streams opened earlier.
    ScrubDevice again;
    scrub_device_initialize(again);
    EXPECT_FALSE(again.is_open()) << "no server to open on";
  });  // every wait ends within its 500 ms: the test finishes
}

}  // namespace
}  // namespace velmor::windows_audio
