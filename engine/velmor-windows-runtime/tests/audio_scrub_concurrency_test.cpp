#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include <velmor_core_audio/backend.hpp>
#include <velmor_runtime/audio_scrub.hpp>

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using testing::audio_layer;
using testing::audio_plan;
using testing::t;

// Skims racing stops, resets, job results and the output thread, on the system clock so that
// the output thread and the device run freely.
TEST(ScrubConcurrency, SkimsRaceStopResetJobsAndTheOutputThread) {
  auto backend = std::make_shared<core_audio::NullAudioBackend>();
  core_audio::set_audio_backend(backend);
  auto plan =
      audio_plan({{"sine", testing::wave(testing::Wave::sine_440_4s)}}, {audio_layer("sine", t(0), t(4), t(0), t(4))});
  plan.duration = t(4);
  std::mt19937 random(7);
  {
    ScrubState state(testing::native_registry());
    for (int i = 0; i < 300; ++i) {
      state.audible = true;
      const auto ms = static_cast<std::int64_t>(random() % 4'000);
      scrub_to_position(state, t(ms, 1'000), &plan);
      switch (random() % 8) {
        case 0:
          stop_scrub(state);
          break;
        case 1:
          reset_scrub(state);
          break;
        default:
          break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3'000));
    }
  }  // released with a job possibly running and grains in flight
  core_audio::set_audio_backend(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (live_scrub_jobs() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(live_scrub_jobs(), 0U);  // how many grains were heard depends on the machine's pace
}

TEST(ScrubConcurrency, TeardownStopsRunningJobs) {
  auto plan = audio_plan({{"quiet", testing::wave(testing::Wave::quiet_90s)}},
                         {audio_layer("quiet", t(0), t(90), t(0), t(90))});
  {
    ScrubState state(testing::native_registry());
    state.audible = true;
    scrub_to_position(state, t(45), &plan);
    ASSERT_TRUE(state.pending_job);
    state.pending_job.reset();  // the state forgets the job; only teardown can stop it now
  }
  EXPECT_TRUE(shutdown_scrub_jobs(std::chrono::seconds(30)));
  EXPECT_EQ(live_scrub_jobs(), 0U);
  ScrubState after(testing::native_registry());
  after.audible = true;
  scrub_to_position(after, t(45), &plan);
  EXPECT_FALSE(after.pending_job) << "no job starts once teardown has begun";
}

}  // namespace
}  // namespace velmor::runtime
