/*
 * Checks scrubbing from a skim to the samples the device receives. A skim without a suitable
 * window starts a background job; a later skim installs the result and cuts a short faded grain,
 * which an output thread writes to the audio backend. The tests replace the device with a
 * recording backend and drive time by a manual clock, while jobs and the output thread really run,
 * so results are awaited by polling. The count of live jobs is shared between states, so tests let
 * it fall to zero before relying on it. The last group runs the job directly on the test's thread.
 */
#include <velmor_runtime/audio_scrub.hpp>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include <velmor_core_audio/backend.hpp>

namespace velmor::runtime::audio_scrub_test {
namespace {

using namespace std::chrono_literals;
using core_audio::AudioCall;
using core_audio::AudioCallKind;
using playback_contract::ErrorCode;
using playback_contract::PlaybackPlan;
using playback_contract::Time;
using testing::audio_layer;
using testing::audio_plan;
using testing::t;
using testing::Wave;
using testing::wave;

// Polls every millisecond against the real steady clock, so the limit holds even while a test's
// manual clock stands still. A timeout returns false and leaves the caller to report it.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The 440 Hz sine over [0, 4 s) of a plan that ends there.
PlaybackPlan sine_plan() {
  auto plan = audio_plan({{"sine", wave(Wave::sine_440_4s)}}, {audio_layer("sine", t(0), t(4), t(0), t(4))});
  plan.duration = t(4);
  return plan;
}

// Blocks the device's first open until released, so a test can act while the output thread is in it.
struct OpenGate {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  bool released = false;
  // The flag stays set after `release`, so a thread that arrives late passes straight through
  // instead of waiting for a notification it missed.
  void hold() {
    std::unique_lock lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // The time limit turns a device that is not opened into a failed assertion instead of a test
  // that hangs.
  bool wait_until_held() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return waiting; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// Shares one manual clock between the backend and the state, so recorded call times and grain
// spacing follow the same time. The state is built on first use, after `SetUp` has installed the
// backend.
class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override { core_audio::set_audio_backend(backend); }
  // The state goes first, because destroying it joins the output thread, which may still be using
  // the backend. Waiting for the jobs last keeps one test's work out of the next test's count.
  void TearDown() override {
    state.reset();
    core_audio::set_audio_backend(nullptr);
    EXPECT_TRUE(eventually([] { return live_scrub_jobs() == 0; }));
  }

  ScrubState& scrub() {
    if (!state) state = std::make_unique<ScrubState>(registry, clock);
    return *state;
  }
  std::vector<AudioCall> calls(AudioCallKind kind) const {
    std::vector<AudioCall> found;
    for (auto& c : backend->calls())
      if (c.kind == kind) found.push_back(std::move(c));
    return found;
  }
  bool writes_reach(std::size_t n) {
    return eventually([&] { return calls(AudioCallKind::Write).size() >= n; });
  }
  // Runs the job the last skim started to its end; the next skim sees its result.
  void finish_job() {
    // A failed assertion leaves just this helper; the calling test carries on after it.
    ASSERT_TRUE(scrub().pending_job);
    ASSERT_TRUE(eventually([] { return live_scrub_jobs() == 0; }));
  }
  void hold_first_open(const std::shared_ptr<OpenGate>& gate) {
    // The fault hook is used here to block, not to fail: each call still reports success. Only the
    // open of stream 0 waits, and the captured pointer keeps the gate alive as long as the hook.
    backend->set_fault([gate](AudioCallKind kind, std::uint32_t stream) {
      if (kind == AudioCallKind::Open && stream == 0) gate->hold();
      return com::S_OK;
    });
  }
  // A window of timeline frames [start, end) whose frame f holds f / 1,000,000 on both sides.
  void install_ramp_window(std::uint64_t start, std::uint64_t end) {
    ScrubWindow w;
    w.start_frame = start;
    w.end_frame = end;
    // Each frame adds two equal interleaved samples, so a written value names the timeline frame
    // it came from: frame 3,639 reads 0.003639.
    for (auto f = start; f < end; ++f) w.samples.insert(w.samples.end(), 2, static_cast<float>(f) / 1e6F);
    scrub().window = std::move(w);
  }

  // Declared before the backend because the backend's initializer uses it. `state` comes last so
  // that it is destroyed before the objects it works with.
  std::shared_ptr<core_audio::ManualClock> clock = std::make_shared<core_audio::ManualClock>();
  std::shared_ptr<core_audio::NullAudioBackend> backend = std::make_shared<core_audio::NullAudioBackend>(clock);
  media::AssessmentRegistryRef registry = testing::native_registry();
  std::unique_ptr<ScrubState> state;
};

TEST(ScrubFrames, PositionsRoundAndSaturateAndTheEndIsFloored) {
  // At 48,000 frames a second, 1/96,000 s is frame 0.5 and rounds to 1, while 1/192,000 s is 0.25
  // and rounds to 0. Negative times become frame 0, and a time too large for the frame type gives
  // its maximum instead of wrapping.
  struct Case {
    Time p;
    std::uint64_t frame;
  } cases[] = {
      {t(0), 0},          {t(-5), 0},
      {t(10), 480'000},   {t(1, 96'000), 1},  // half a frame rounds away from zero
      {t(1, 192'000), 0}, {t(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(scrub_position_frame(c.p), c.frame) << c.p.numerator << "/" << c.p.denominator;
  // The half frame that rounds up as a position is dropped as an end, so the timeline does not
  // gain a frame it only partly covers.
  EXPECT_EQ(scrub_timeline_end_frame(t(1, 96'000)), 0U);
  EXPECT_EQ(scrub_timeline_end_frame(t(4)), 192'000U);
}

TEST_F(ScrubTest, SilentScrubbingDoesNothing) {
  scrub_to_position(scrub(), t(10), nullptr);
  auto plan = sine_plan();
  scrub_to_position(scrub(), t(1), &plan);
  EXPECT_FALSE(scrub().pending_job);
  EXPECT_FALSE(scrub().output);
}

TEST_F(ScrubTest, AFirstSkimStartsAJobAndTheNextPlaysTheRequestedFrameThenHoldsTheNewOne) {
  auto plan = audio_plan({{"sine", wave(Wave::sine_440_4s)}}, {audio_layer("sine", t(9), t(4), t(0), t(4))});
  scrub().audible = true;
  scrub_to_position(scrub(), t(10), &plan);
  ASSERT_TRUE(scrub().pending_job);
  // The window reaches 14,400 frames (300 ms) to each side of the requested frame 480,000.
  EXPECT_EQ(scrub().pending_job->start_frame, 465'600U);
  EXPECT_EQ(scrub().pending_job->end_frame, 494'400U);
  EXPECT_FALSE(scrub().output) << "nothing plays before the window arrives";
  finish_job();

  scrub_to_position(scrub(), t(101, 10), &plan);  // frame 484,800
  ASSERT_TRUE(scrub().window);
  EXPECT_FALSE(scrub().pending_job);
  EXPECT_EQ(scrub().window->last_grain_at, clock->now());
  ASSERT_TRUE(writes_reach(1));
  // The grain of frame 480,000 (from 479,280), not that of 484,800, which the spacing holds.
  const auto& window = scrub().window->samples;
  const auto writes = calls(AudioCallKind::Write);
  const auto& written = writes[0].samples;
  // A grain starts 720 frames (15 ms) before its position, hence 479,280. Subtracting the window's
  // start gives 13,680 frames, doubled because left and right are interleaved.
  const std::size_t o = 2 * (479'280 - 465'600);
  const std::size_t mid = 2 * 2'639;  // the grain's last frame at full level
  EXPECT_EQ(written[mid], window[o + mid]);
  EXPECT_EQ(written[mid + 1], window[o + mid + 1]);
  // By 55 ms after the last grain the next one must be let through; that is 2,640 frames, the
  // length of one fade. Its first frame is 484,800 - 720 = 484,080.
  clock->advance(54ms);
  scrub_to_position(scrub(), t(101, 10), &plan);
  clock->advance(1ms);
  scrub_to_position(scrub(), t(101, 10), &plan);
  ASSERT_TRUE(writes_reach(2));
  EXPECT_EQ(calls(AudioCallKind::Write)[1].samples[mid], window[2 * (484'080 - 465'600) + mid]);
}

TEST_F(ScrubTest, JobWindowsAreClippedToTheTimelineAndNeedAudioLayers) {
  auto plan = sine_plan();
  auto empty = plan;
  empty.audio_layers.clear();
  struct Case {
    const char* name;
    Time position;
    const PlaybackPlan* plan;
    // At 3.9 s the position is frame 187,200, so the window starts at 172,800 and its end of
    // 201,600 is cut to 192,000. At 4.3 s it is frame 206,400, whose window would start exactly at
    // the end, leaving nothing to prepare.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> job;
  } cases[] = {
      {"negative time is frame 0", t(-1), &plan, std::pair<std::uint64_t, std::uint64_t>{0, 14'400}},
      {"the window ends at the plan's end", t(39, 10), &plan,
       std::pair<std::uint64_t, std::uint64_t>{172'800, 192'000}},
      {"300 ms past the end", t(43, 10), &plan, std::nullopt},
      {"no audio layers", t(1), &empty, std::nullopt},
      {"no plan", t(1), nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state for each row keeps one row's job or window from answering the next row's skim.
    ScrubState s(registry, clock);
    s.audible = true;
    scrub_to_position(s, c.position, c.plan);
    ASSERT_EQ(s.pending_job.has_value(), c.job.has_value()) << c.name;
    if (c.job) {
      EXPECT_EQ(s.pending_job->start_frame, c.job->first) << c.name;
      EXPECT_EQ(s.pending_job->end_frame, c.job->second) << c.name;
    }
  }
}

TEST_F(ScrubTest, AStopCancelsTheJobAndItsLateResultIsNeverInstalled) {
  auto plan = sine_plan();
  scrub().audible = true;
  scrub_to_position(scrub(), t(1), &plan);
  ASSERT_TRUE(scrub().pending_job);
  // Taken before the stop, because the stop drops `pending_job` and the flag could no longer be
  // reached through the state.
  auto cancel = scrub().pending_job->cancel;
  stop_scrub(scrub());
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(scrub().pending_job);
  EXPECT_FALSE(scrub().audible);
  // Once the cancelled job has ended, a late result would be ready, so the next skim is a real
  // test that it is not picked up. The stop also cleared `audible`, which has to be set again
  // first.
  ASSERT_TRUE(eventually([] { return live_scrub_jobs() == 0; }));
  scrub().audible = true;
  scrub_to_position(scrub(), t(1), &plan);
  EXPECT_FALSE(scrub().window);
  EXPECT_TRUE(scrub().pending_job) << "a new job for the same position";
}

TEST_F(ScrubTest, ResetDropsTheWindowAndStopKeepsIt) {
  install_ramp_window(0, 28'800);
  scrub().audible = true;
  // An installed window is enough to play from, so this skim makes a grain without a plan. The
  // stop then clears the time of the last grain but keeps the samples, and the reset drops both.
  scrub_to_position(scrub(), t(0), nullptr);
  EXPECT_TRUE(scrub().window->last_grain_at);
  stop_scrub(scrub());
  ASSERT_TRUE(scrub().window);
  EXPECT_FALSE(scrub().window->last_grain_at);
  reset_scrub(scrub());
  EXPECT_FALSE(scrub().window);
}

TEST_F(ScrubTest, AGrainIsFadedOverItsHalvesAndFollowedBySilence) {
  // All samples are 1, so what is written is the fade itself. Position 100 is less than 720 frames
  // in, so the grain starts at the window's first frame.
  ScrubWindow w{std::vector<float>(2 * 28'800, 1.0F), std::nullopt, 0, 28'800};
  scrub().window = std::move(w);
  play_scrub_grain(scrub(), 100);
  ASSERT_TRUE(writes_reach(1));
  const auto writes = calls(AudioCallKind::Write);
  const auto& s = writes[0].samples;
  // The write is 9,600 frames (200 ms): a grain of 5,280 frames followed by 4,320 of silence.
  // Frame i of the first half has level (i + 1) / 2,640, so frame 2,639 is the first at full
  // level, and the second half falls to exactly 0 at its last frame.
  ASSERT_EQ(s.size(), 2U * 9'600);
  EXPECT_EQ(s[0], 1.0F / 2'640.0F);
  EXPECT_EQ(s[1], 1.0F / 2'640.0F);
  EXPECT_EQ(s[2 * 2'639], 1.0F);
  EXPECT_EQ(s[2 * 2'640], 1.0F - 1.0F / 2'640.0F);
  EXPECT_EQ(s[2 * 5'279], 0.0F);
  EXPECT_TRUE(std::all_of(s.begin() + 2 * 5'280, s.end(), [](float v) { return v == 0.0F; }));
}

TEST_F(ScrubTest, GrainsOutsideTheWindowAreNotCutAndAOneFrameGrainIsNotFaded) {
  install_ramp_window(1'000, 1'001);
  // The window holds frame 1,000 alone, so only position 1,720 starts inside it. The grain is cut
  // to that one frame, too short to split into halves, and must arrive at its full value.
  for (std::uint64_t frame : {1'719U, 1'721U}) {  // grain starts 999 and 1,001: outside
    play_scrub_grain(scrub(), frame);
    EXPECT_FALSE(scrub().window->last_grain_at) << frame;
  }
  play_scrub_grain(scrub(), 1'720);
  ASSERT_TRUE(writes_reach(1));
  EXPECT_EQ(calls(AudioCallKind::Write)[0].samples[0], 1'000.0F / 1e6F);
}

TEST_F(ScrubTest, TheSlotKeepsTheNewestGrain) {
  auto gate = std::make_shared<OpenGate>();
  hold_first_open(gate);
  install_ramp_window(0, 28'800);
  play_scrub_grain(scrub(), 1'720);  // taken at once; the thread then waits in the device's open
  ASSERT_TRUE(gate->wait_until_held());
  for (std::uint64_t frame : {4'720U, 8'720U}) {
    // Moves the clock past the grain spacing, so the grain of 4,720 is handed over and then
    // replaced, not held back. The survivor starts at 8,000, and its frame 2,639 reads 10,639.
    clock->advance(60ms);
    play_scrub_grain(scrub(), frame);
  }
  gate->release();
  ASSERT_TRUE(writes_reach(2));
  auto writes = calls(AudioCallKind::Write);
  EXPECT_EQ(writes[0].samples[2 * 2'639], 3'639.0F / 1e6F);
  EXPECT_EQ(writes[1].samples[2 * 2'639], 10'639.0F / 1e6F) << "the grain of 4,720 was replaced unplayed";
  // Destroying the state joins the output thread, so no write can follow and the count is final.
  state.reset();
  EXPECT_EQ(calls(AudioCallKind::Write).size(), 2U);
}

TEST_F(ScrubTest, AStopWhileTheDeviceOpensKeepsTheGrainUnplayed) {
  auto gate = std::make_shared<OpenGate>();
  hold_first_open(gate);
  install_ramp_window(0, 28'800);
  play_scrub_grain(scrub(), 1'720);
  ASSERT_TRUE(gate->wait_until_held());
  // The stop arrives while the thread is inside the device's open, after it has taken the grain.
  // The thread has to notice this once the open returns and drop the grain instead of writing it.
  stop_scrub(scrub());
  gate->release();
  // Both clients are stopped (once for the overtaken grain, once for the stop request).
  ASSERT_TRUE(eventually([&] { return calls(AudioCallKind::Stop).size() >= 4; }));
  state.reset();
  EXPECT_TRUE(calls(AudioCallKind::Write).empty());
}

TEST_F(ScrubTest, AfterShutdownNothingPlays) {
  auto gate = std::make_shared<OpenGate>();
  hold_first_open(gate);
  install_ramp_window(0, 28'800);
  play_scrub_grain(scrub(), 1'720);
  ASSERT_TRUE(gate->wait_until_held());
  clock->advance(60ms);
  play_scrub_grain(scrub(), 4'720);      // waits in the slot
  auto& out = scrub().output->output();  // lives until the thread has been joined
  // Destroying the state waits for the output thread, which is held at the gate, so it runs on a
  // thread of its own. The gate opens once `shutdown` is seen under its lock; opening it earlier
  // could let a grain be written before the shutdown.
  std::thread release([&] { state.reset(); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(out.lock);
    return out.shutdown;
  }));
  gate->release();
  release.join();
  EXPECT_TRUE(calls(AudioCallKind::Write).empty());
  EXPECT_EQ(calls(AudioCallKind::Close).size(), 2U) << "the device was closed with the thread";
}

TEST(ScrubOnAWavFile, ADragIsHeardAsFadedOverlappingGrainsAtTheirHandOverInstants) {
  auto clock = std::make_shared<core_audio::ManualClock>();
  // The process id keeps test processes running at the same time from writing to the same file.
  auto path = std::filesystem::temp_directory_path() / ("velmor-scrub-drag-" + std::to_string(::getpid()) + ".wav");
  auto backend = std::make_shared<core_audio::WavFileAudioBackend>(path, clock);
  core_audio::set_audio_backend(backend);
  // A grain is written, then its client started: waiting for the start keeps the clock still
  // until the grain is playing.
  auto started = [&] {
    std::size_t n = 0;
    for (const auto& c : backend->calls()) n += c.kind == AudioCallKind::Start;
    return n;
  };
  auto plan = sine_plan();
  std::vector<std::uint64_t> handed;
  std::uint64_t stopped_at = 0;
  {
    ScrubState s(testing::native_registry(), clock);
    s.audible = true;
    scrub_to_position(s, t(1), &plan);
    ASSERT_TRUE(eventually([] { return live_scrub_jobs() == 0; }));
    // The job finished while the clock stood still, so the device gets exactly one second of
    // silence before the first grain.
    clock->advance(1s);  // the drag starts at frame 48,000 of the device
    for (int k = 0; k < 4; ++k) {
      // The 60 ms step is longer than the grain spacing, so each skim plays. The last position,
      // 1.18 s, is frame 56,640; its grain covers 55,920 to 61,200 and still fits in the window
      // prepared around 1 s, which ends at 62,400.
      if (k > 0) clock->advance(60ms);
      scrub_to_position(s, t(100 + 6 * k, 100), &plan);  // 1.00 s, 1.06 s, …: 60 ms a step
      handed.push_back(core_audio::frames_in(clock->now()));
      ASSERT_TRUE(eventually([&] { return started() == handed.size(); })) << k;
    }
    // The last grain lasts 110 ms, so after 30 ms most of it is still to come. Silence from here
    // on shows that the stop cuts a playing grain; the extra second below gives the mix room to
    // show it.
    clock->advance(30ms);
    stop_scrub(s);
    stopped_at = core_audio::frames_in(clock->now());
    ASSERT_TRUE(eventually([&] {
      std::size_t stops = 0;
      for (const auto& c : backend->calls()) stops += c.kind == AudioCallKind::Stop;
      return stops >= 4 + 2;  // one per grain, then both clients
    }));
    clock->advance(1s);
  }
  core_audio::set_audio_backend(nullptr);
  std::vector<std::uint64_t> starts;
  for (const auto& c : backend->calls())
    if (c.kind == AudioCallKind::Start) starts.push_back(core_audio::frames_in(c.at));
  EXPECT_EQ(starts, handed);

  auto mix = backend->mixed_samples();
  ASSERT_GE(mix.size(), 2 * stopped_at);
  auto left = [&](std::uint64_t f) { return mix[2 * f]; };
  auto rms = [&](std::uint64_t from, std::uint64_t to) {
    double sum = 0;
    for (auto f = from; f < to; ++f) sum += double(left(f)) * left(f);
    return std::sqrt(sum / double(to - from));
  };
  EXPECT_TRUE(std::all_of(mix.begin(), mix.begin() + 2 * handed[0], [](float v) { return v == 0.0F; }));
  EXPECT_LT(std::abs(left(handed[0])), 0.001F) << "a grain fades in";
  // The tolerance is about one step of the spectrum, 48,000 / 8,192 = 5.86 Hz.
  EXPECT_NEAR(testing::peak_frequency(mix, handed[0]), 440.0, 6.0);
  // The grains overlap: 110 ms each, 60 ms apart, the sound never drops between hand-overs.
  for (auto f = handed[0] + 1'440; f + 480 <= stopped_at; f += 480) EXPECT_GT(rms(f, f + 480), 0.1) << f;
  EXPECT_TRUE(std::all_of(mix.begin() + 2 * stopped_at, mix.end(), [](float v) { return v == 0.0F; }))
      << "nothing after the stop";
  ASSERT_EQ(backend->flush(), com::S_OK);
  // The file is a 44-byte header followed by four bytes for each sample, so the flush has to come
  // before the size is read.
  EXPECT_EQ(std::filesystem::file_size(path), 44 + mix.size() * 4);
  std::filesystem::remove(path);
}

// ---- the job ------------------------------------------------------------------------------

ScrubPcmResult run_job(const PlaybackPlan& plan, const media::AssessmentRegistryRef& registry, std::uint64_t start,
                       std::uint64_t end, bool cancelled = false) {
  // The job runs on the calling thread, so its result is already in the channel when `try_take`
  // looks, without waiting. If nothing was sent, `std::get` throws and ends the test.
  auto [sender, receiver] = make_one_shot<ScrubPcmResult>();
  auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
  prepare_scrub_pcm(ScrubPcmJob{plan, std::move(sender), registry, cancel, start, end, {}});
  auto taken = receiver.try_take();
  EXPECT_TRUE(std::holds_alternative<ScrubPcmResult>(taken)) << "exactly one result is sent";
  return std::get<ScrubPcmResult>(std::move(taken));
}

TEST(ScrubJob, MixesUpToOneSecondAfterPreparation) {
  auto registry = testing::native_registry();
  auto plan = sine_plan();
  auto second = run_job(plan, registry, 48'000, 96'000);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->size(), 2U * 48'000);
  // The peak is found in whole steps of 48,000 / 8,192 Hz, and step 75 (439.45 Hz) is the closest
  // to 440, so an exact comparison works.
  EXPECT_EQ(testing::peak_frequency(*second, 0), 48'000.0 * 75 / 8'192);

  auto longer = run_job(plan, registry, 48'000, 96'001);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "PCM request exceeds one-second block");
  EXPECT_EQ(longer.error().code, ErrorCode::invalidArgument);

  // The size is checked after the layers are prepared, the window before.
  auto missing = audio_plan({{"gone", "/nonexistent/velmor-scrub.wav"}}, {audio_layer("gone", t(0), t(4), t(0), t(4))});
  // The media path does not exist, so which error comes back shows the order of the checks. One
  // frame too many is reported only if preparation succeeds, while an empty window is refused
  // before the file matters.
  auto prepared_first = run_job(missing, registry, 48'000, 96'001);
  ASSERT_FALSE(prepared_first);
  EXPECT_NE(prepared_first.error().message, "PCM request exceeds one-second block");
  auto empty = run_job(missing, registry, 48'000, 48'000);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Invalid PCM window");
  EXPECT_EQ(empty.error().code, ErrorCode::invalidArgument);
}

TEST(ScrubJob, AWindowWithoutLayersIsSilenceAndASumIsClampedOnlyAtTheEnd) {
  auto registry = testing::native_registry();
  auto silent = run_job(sine_plan(), registry, 240'000, 254'400);  // past the layer
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_EQ(*silent, std::vector<float>(2 * 14'400, 0.0F));

  // Three layers of the 0.5 sine add up to 1.5 on the left; clamped once to 1.
  auto loud = audio_plan({{"sine", wave(Wave::sine_440_4s)}}, {});
  for (int i = 0; i < 3; ++i) loud.audio_layers.push_back(audio_layer("sine", t(0), t(4), t(0), t(4)));
  // The three layers are built from the same arguments, so two get new ids to keep them distinct.
  loud.audio_layers.modify(1).id = "b";
  loud.audio_layers.modify(2).id = "c";
  auto mixed = run_job(loud, registry, 0, 4'800);
  ASSERT_TRUE(mixed) << mixed.error().message;
  float peak = 0;
  float right_peak = 0;
  for (std::size_t i = 0; i < mixed->size(); i += 2) {
    peak = std::max(peak, (*mixed)[i]);
    right_peak = std::max(right_peak, (*mixed)[i + 1]);
  }
  EXPECT_EQ(peak, 1.0F);
  // The right side peaks at about 0.75, below the limit, so it shows the plain sum of the three
  // layers beside the clamped left side.
  EXPECT_GT(right_peak, 0.7F);
  EXPECT_LT(right_peak, 0.76F);
}

TEST(ScrubJob, ACancelledJobStillSendsTheCancellationAndADroppedReceiverIsHarmless) {
  auto registry = testing::native_registry();
  auto cancelled = run_job(sine_plan(), registry, 0, 4'800, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Audio preparation cancelled");
  EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);

  // With the receiver already gone, sending the result has nowhere to go. The test passes if the
  // job returns normally.
  auto [sender, receiver] = make_one_shot<ScrubPcmResult>();
  { auto gone = std::move(receiver); }
  prepare_scrub_pcm(
      ScrubPcmJob{sine_plan(), std::move(sender), registry, std::make_shared<std::atomic<bool>>(false), 0, 4'800, {}});
}

TEST(ScrubJob, FramesBeyondSignedRangeAreRefused) {
  auto registry = testing::native_registry();
  auto plan = sine_plan();
  plan.audio_layers.clear();
  // The value is 2^63, one more than the largest signed 64-bit number. Steps of 4,096 are
  // multiples of the spacing, so they stay exact as doubles.
  const std::uint64_t big = 1ULL << 63;  // doubles there are 2,048 frames apart
  auto too_large = run_job(plan, registry, big, big + 4'096);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "number too large to fit in target type");
  // Here the start still fits the signed type but the window runs past its end, which gives a
  // different error from a start that is itself too large. The layers were cleared so that
  // preparing them plays no part.
  auto overflow = run_job(plan, registry, big - 4'096, big + 4'096);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "PCM frame overflow");
}

}  // namespace
}  // namespace velmor::runtime::audio_scrub_test
