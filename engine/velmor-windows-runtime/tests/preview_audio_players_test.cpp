#include <cmath>
#include <cstdlib>
#include <latch>
#include <limits>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/broken_lock.hpp"
#include "support/media_fixtures.hpp"
#include "support/preview_fixtures.hpp"
#include <velmor_core_audio/backend.hpp>
#include <velmor_runtime/ac3_preview_audio.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace {
// Allocations made by the thread that counts; the players' own threads are not counted.
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // these are the matching replacements
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace velmor::runtime::preview_audio_players_test {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::Media;
using playback_contract::AudioLayer;
using playback_contract::ErrorCode;
using playback_contract::PlaybackPlan;
using testing::audio_layer;
using testing::audio_plan;
using testing::t;

constexpr std::int64_t kTicks = 10'000'000;

// What the sessions's players were asked, in order; the last arguments of each kind.
struct PlayerLog {
  PlayerLog() { ops.reserve(1'024); }
  std::vector<std::string> ops;  // short names: no allocation when reserved
  std::int64_t last_seek = -1;
  float last_volume = -1.0F;
  float last_rate = 0.0F;
  fs::path last_load;
  std::function<void()> on_load;  // after the real load
  void clear() { ops.clear(); }
};

// A real clip player whose calls are written down.
class RecordingPlayer final : public MediaPlayer {
 public:
  RecordingPlayer(std::unique_ptr<MediaPlayer> inner, std::shared_ptr<PlayerLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  std::expected<std::int64_t, PlayerError> position() override {
    log_->ops.emplace_back("position");
    return inner_->position();
  }
  std::expected<void, PlayerError> pause() override {
    log_->ops.emplace_back("pause");
    return inner_->pause();
  }
  std::expected<void, PlayerError> load(const fs::path& path) override {
    log_->ops.emplace_back("load");
    log_->last_load = path;
    auto loaded = inner_->load(path);
    if (log_->on_load) log_->on_load();
    return loaded;
  }
  std::expected<void, PlayerError> set_volume(float volume) override {
    log_->ops.emplace_back("volume");
    log_->last_volume = volume;
    return inner_->set_volume(volume);
  }
  std::expected<void, PlayerError> seek(std::int64_t position) override {
    log_->ops.emplace_back("seek");
    log_->last_seek = position;
    return inner_->seek(position);
  }
  std::expected<void, PlayerError> set_rate(float rate) override {
    log_->ops.emplace_back("rate");
    log_->last_rate = rate;
    return inner_->set_rate(rate);
  }
  std::expected<void, PlayerError> play() override {
    log_->ops.emplace_back("play");
    return inner_->play();
  }

 private:
  std::unique_ptr<MediaPlayer> inner_;
  std::shared_ptr<PlayerLog> log_;
};

using Ops = std::vector<std::string>;
const Ops kReposition{"volume", "seek", "rate", "play"};

// A clock that moves 10 ms at every reading: the time a call spends is the readings it makes.
class SteppingClock final : public gpu::WaitClock {
 public:
  time_point now() const override { return start_ + std::chrono::milliseconds(10) * ++reads_; }
  void wait(std::unique_lock<std::mutex>&, std::condition_variable&, time_point) override {}

 private:
  time_point start_{};
  mutable std::int64_t reads_ = 0;
};

// The render of the window a call needs is held before its block at `frame` until opened.
struct RenderGate {
  std::uint64_t frame = 0;
  std::atomic<bool> reached{false};
  std::latch open{1};
  std::thread::id caller = std::this_thread::get_id();

  void install(PreviewAudioOptions& options) {
    options.before_block = [this](std::uint64_t cursor) {
      if (std::this_thread::get_id() == caller || cursor != frame || reached.exchange(true)) return;
      reached.notify_all();
      open.wait();
    };
  }
};

class PreviewAudioPlayers : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace(*windows_media_foundation::start_media_foundation());
    backend_ = std::make_shared<core_audio::NullAudioBackend>(device_clock_);
    core_audio::set_audio_backend(backend_);
    options_ = folder_.options();
    options_->clock = clock_;
    audio_ = native_preview_audio(testing::native_registry(), options_);
  }
  void TearDown() override {
    if (waiting_.joinable()) {
      handle().stop_flag().store(true);
      (void)finish_waiting_call(std::chrono::milliseconds(20));
    }
    players_.clear();
    audio_.reset();
    core_audio::set_audio_backend(nullptr);
  }

  // A player of `path` playing `layers` straight from the file.
  PreviewAudioPlayer media_file_player(const fs::path& path, std::vector<AudioLayer> layers) {
    auto player = audio_->load_player(path.native(), 0);
    EXPECT_TRUE(player) << player.error().message;
    PreviewAudioPlayer entry;
    entry.player = std::make_unique<RecordingPlayer>(std::move(*player), log_);
    entry.layers = std::move(layers);
    return entry;
  }

  // The session's one player of a plan that needs mixing (or decoding), its calls recorded.
  void build_players(const PlaybackPlan& plan, Time playhead) {
    auto built = build_audio_players(*audio_, plan, playhead);
    ASSERT_TRUE(built) << built.error().message;
    players_ = std::move(*built);
    for (auto& p : players_) p.player = std::make_unique<RecordingPlayer>(std::move(p.player), log_);
  }

  [[nodiscard]] Sampled<void> sync(Time time, float rate, bool force, bool check_drift = false) {
    return sync_preview_audio(players_, time, rate, force, check_drift, clock_.get());
  }

  // Holds the read-ahead window's render at its first block, builds the minute plan's player and
  // starts a forced call at 40 s on a thread of its own: it waits for the window it needs.
  void start_waiting_call() {
    gate_.frame = 1'179'648;
    gate_.install(*options_);
    build_players(testing::minute_mix_plan(), t(0));
    gate_.reached.wait(false);
    waiting_ = std::thread([this] {
      waited_ = sync(t(40), 1.0F, true);
      waiting_done_ = true;
    });
  }
  // Moves the clock `step` at a time until the waiting call ends, then lets the render go and
  // releases the players (the rendering thread ends before the gate goes). The next step waits
  // until the call has begun another wait, so a late wake of its thread costs no virtual time.
  [[nodiscard]] Sampled<void> finish_waiting_call(std::chrono::nanoseconds step) {
    while (!waiting_done_) {
      const auto begun = clock_->waits_begun();
      clock_->advance(step);
      while (!waiting_done_ && clock_->waits_begun() == begun) std::this_thread::yield();
    }
    waiting_.join();
    gate_.open.count_down();
    players_.clear();
    return std::move(waited_);
  }

  [[nodiscard]] const MixedAudioWindowsHandle& handle() const {
    return *std::get<MixedWindows>(players_.at(0).source).handle;
  }

  std::shared_ptr<core_audio::ManualClock> device_clock_ = std::make_shared<core_audio::ManualClock>();
  std::shared_ptr<core_audio::NullAudioBackend> backend_;
  std::shared_ptr<gpu::VirtualWaitClock> clock_ = std::make_shared<gpu::VirtualWaitClock>();
  testing::PreviewFolder folder_;
  std::shared_ptr<PreviewAudioOptions> options_;
  std::optional<windows_media_foundation::MediaFoundationRuntime> runtime_;
  std::shared_ptr<PreviewAudio> audio_;
  std::shared_ptr<PlayerLog> log_ = std::make_shared<PlayerLog>();
  std::vector<PreviewAudioPlayer> players_;
  RenderGate gate_;
  std::thread waiting_;
  std::atomic<bool> waiting_done_{false};
  Sampled<void> waited_;
};

TEST_F(PreviewAudioPlayers, RatesNotAboveZeroPauseEveryPlayingPlayerAndLoadNothing) {
  const auto wav = ffmpeg::testing::media(Media::pcm48_stereo);
  players_.push_back(media_file_player(wav, {audio_layer("a", t(0), t(1), t(0), t(1))}));
  players_.push_back(media_file_player(wav, {audio_layer("a", t(1), t(2), t(0), t(2))}));
  for (const float rate : {0.0F, -1.0F, std::numeric_limits<float>::quiet_NaN()}) {
    ASSERT_TRUE(sync(t(1, 2), 1.0F, true));
    EXPECT_TRUE(players_[0].playing);
    EXPECT_FALSE(players_[1].playing);  // nothing under the playhead: left alone
    log_->clear();
    ASSERT_TRUE(sync(t(1, 2), rate, false, true)) << rate;
    EXPECT_EQ(log_->ops, Ops{"pause"}) << rate;
    EXPECT_FALSE(players_[0].playing);
  }
}

TEST_F(PreviewAudioPlayers, APlayheadAtALayersEndBelongsToTheLayerStartingThere) {
  const auto wav = ffmpeg::testing::media(Media::pcm48_stereo);
  players_.push_back(
      media_file_player(wav, {audio_layer("a", t(0), t(1), t(0), t(1)), audio_layer("a", t(1), t(1), t(2), t(1))}));
  ASSERT_TRUE(sync(t(1), 1.0F, true));
  EXPECT_TRUE(players_[0].playing);
  EXPECT_EQ(players_[0].layer_index, 1U);
  EXPECT_EQ(log_->last_seek, 2 * kTicks);  // the second layer's source start
  log_->clear();
  ASSERT_TRUE(sync(t(2), 1.0F, false));  // the end of the last layer: nothing plays
  EXPECT_EQ(log_->ops, Ops{"pause"});
  EXPECT_FALSE(players_[0].playing);
}

TEST_F(PreviewAudioPlayers, AdjacentLayersOfOneFileSwitchLayerAndSeekWithoutALoad) {
  const auto wav = ffmpeg::testing::media(Media::pcm48_stereo);
  auto second = audio_layer("a", t(1), t(1), t(2), t(1));
  second.volume = 2.5;
  players_.push_back(media_file_player(wav, {audio_layer("a", t(0), t(1), t(0), t(1)), second}));
  ASSERT_TRUE(sync(t(1, 2), 1.0F, true));
  EXPECT_EQ(log_->ops, kReposition);
  EXPECT_EQ(players_[0].layer_index, 0U);
  log_->clear();
  ASSERT_TRUE(sync(t(1), 1.0F, false));
  EXPECT_EQ(log_->ops, kReposition);  // same clip: no pause, no load
  EXPECT_EQ(players_[0].layer_index, 1U);
  EXPECT_EQ(log_->last_volume, 1.0F);  // 2.5 capped
}

TEST_F(PreviewAudioPlayers, AForcedCallOnTheLoadedFileRepositionsAtTheExactPlayhead) {
  build_players(testing::minute_mix_plan(), t(0));
  ASSERT_EQ(players_.size(), 1U);
  ASSERT_TRUE(std::holds_alternative<MixedWindows>(players_[0].source));
  ASSERT_TRUE(sync(t(5), 1.0F, true));
  EXPECT_EQ(log_->ops, kReposition);  // the initial window is the loaded one
  EXPECT_EQ(log_->last_seek, 5 * kTicks);
  EXPECT_EQ(log_->last_rate, 1.0F);
  log_->clear();
  ASSERT_TRUE(sync(t(7), 1.0F, true));
  EXPECT_EQ(log_->ops, kReposition);
  EXPECT_EQ(log_->last_seek, 7 * kTicks);
}

TEST_F(PreviewAudioPlayers, DriftOverOneHundredMillisecondsRepositionsOnADriftCheck) {
  const auto wav = ffmpeg::testing::media(Media::pcm48_stereo);
  players_.push_back(media_file_player(wav, {audio_layer("a", t(0), t(3), t(0), t(3))}));
  ASSERT_TRUE(sync(t(1, 2), 1.0F, true));
  device_clock_->advance(std::chrono::milliseconds(300));
  auto heard = players_[0].player->position();
  ASSERT_TRUE(heard);
  const auto at = [&](std::int64_t ticks) { return Time{ticks, 10'000'000}; };
  log_->clear();
  ASSERT_TRUE(sync(at(*heard + 1'000'000), 1.0F, false, true));
  ASSERT_TRUE(sync(at(*heard - 1'000'000), 1.0F, false, true));
  ASSERT_TRUE(sync(at(*heard + 1'000'001), 1.0F, false, false));  // no check asked: left alone
  EXPECT_EQ(log_->ops, (Ops{"position", "position"}));
  log_->clear();
  ASSERT_TRUE(sync(at(*heard + 1'000'001), 1.0F, false, true));
  EXPECT_EQ(log_->ops, (Ops{"position", "volume", "seek", "rate", "play"}));
  EXPECT_EQ(log_->last_seek, *heard + 1'000'001);
}

TEST_F(PreviewAudioPlayers, AnUnforcedSeekAddsTheTimeSpentInTheCallTimesTheRate) {
  const auto wav = ffmpeg::testing::media(Media::pcm48_stereo);
  players_.push_back(media_file_player(wav, {audio_layer("a", t(0), t(3), t(0), t(3))}));
  const SteppingClock stepping;
  ASSERT_TRUE(sync_preview_audio(players_, t(1), 2.0F, false, false, &stepping));
  EXPECT_EQ(log_->last_seek, kTicks + 200'000);  // one 10 ms step at rate 2
  EXPECT_EQ(log_->last_rate, 2.0F);
  ASSERT_TRUE(sync_preview_audio(players_, t(1), 2.0F, true, false, &stepping));
  EXPECT_EQ(log_->last_seek, kTicks);
}

TEST_F(PreviewAudioPlayers, TheUnchangedPeriodicCallAllocatesNothingAndOnlyReadsPositions) {
  const auto wav = ffmpeg::testing::media(Media::pcm48_stereo);
  build_players(testing::minute_mix_plan(), t(0));
  players_.insert(players_.begin(), media_file_player(wav, {audio_layer("a", t(0), t(3), t(0), t(3))}));
  ASSERT_TRUE(sync(t(1), 1.0F, true));
  log_->clear();
  t_allocations = 0;
  t_counting = true;
  const auto unchanged = sync(t(1), 1.0F, false, false);
  const auto checked = sync(t(1), 1.0F, false, true);
  t_counting = false;
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(checked);
  EXPECT_EQ(t_allocations, 0U);
  EXPECT_EQ(log_->ops, (Ops{"position", "position"}));
}

TEST_F(PreviewAudioPlayers, AMixedPlayerMovesToTheNextWindowAndAsksForTheOneAfter) {
  build_players(testing::minute_mix_plan(), t(0));
  const auto initial = handle().initial_window();
  EXPECT_EQ(players_[0].loaded_path, initial->path());
  ASSERT_TRUE(sync(t(20), 1.0F, true));
  testing::settle(handle());
  log_->clear();
  // Until 28.72 s the initial window holds the next 2 s.
  ASSERT_TRUE(sync(Time{287'200'000, 10'000'000}, 1.0F, false));
  EXPECT_TRUE(log_->ops.empty());
  ASSERT_TRUE(sync(Time{287'200'001, 10'000'000}, 1.0F, false));
  EXPECT_EQ(log_->ops, (Ops{"pause", "load", "volume", "seek", "rate", "play"}));
  EXPECT_EQ(players_[0].base, 245'760'000);  // the window from 1,179,648
  EXPECT_EQ(log_->last_seek, 287'200'001 - 245'760'000);
  {
    auto guard = handle().state().fields.lock();
    EXPECT_EQ((*guard)->playing_window->start_frame, 1'179'648U);
    EXPECT_EQ((*guard)->playing_window->path(), players_[0].loaded_path);
    EXPECT_EQ((*guard)->loading_window, nullptr);
    const auto asked = (*guard)->requested ? (*guard)->requested : (*guard)->rendering;
    const bool done = std::ranges::any_of((*guard)->windows, [](const auto& w) { return w->start_frame == 2'359'296; });
    EXPECT_TRUE(done || (asked && asked->start_frame == 2'359'296U));  // read ahead
  }
  testing::settle(handle());
  EXPECT_TRUE(fs::exists(initial->path()));  // the handle keeps it
}

TEST_F(PreviewAudioPlayers, AFailedWindowAnswersItsErrorUntilAnotherWindowIsAsked) {
  // Built at 40 s, its one window (from 37.888 s) reaches the end, so nothing is read ahead. Built
  // at 0 s, the read-ahead window from 24.576 s would hold 35 s whenever its render beat the call
  // at 40 s.
  build_players(testing::minute_mix_plan(), t(40));
  ASSERT_TRUE(sync(t(40), 1.0F, true));
  testing::settle(handle());
  const fs::path moved = folder_.path().string() + "-moved";
  fs::rename(folder_.path(), moved);  // new windows cannot be created now
  // At 35 s neither holds the next 2 s: the window from 34.816 s is asked for and fails.
  auto failed = sync(t(35), 1.0F, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::failed);
  const auto generation = handle().generation().load();
  {
    auto guard = handle().state().fields.lock();
    EXPECT_EQ((*guard)->failure.start_frame, 1'671'168U);
  }
  auto again = sync(t(35), 1.0F, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, failed.error().message);
  EXPECT_EQ(handle().generation().load(), generation);  // not asked again
  fs::rename(moved, folder_.path());
  ASSERT_TRUE(sync(t(10), 1.0F, true));  // asks for another window, which clears it
  auto guard = handle().state().fields.lock();
  EXPECT_FALSE((*guard)->failure.error);
}

TEST_F(PreviewAudioPlayers, AWindowGoneBeforeItsLoadIsExpiredAndKeepsTheOldRecord) {
  build_players(testing::minute_mix_plan(), t(0));
  const auto path = players_[0].loaded_path;
  const auto base = players_[0].base;
  log_->on_load = [this] {
    auto guard = handle().state().fields.lock();
    (*guard)->loading_window.reset();
    (*guard)->windows.clear();
  };
  auto expired = sync(t(40), 1.0F, true);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "Mixed preview source expired before loading");
  EXPECT_EQ(expired.error().code, ErrorCode::invalidArgument);
  EXPECT_EQ(players_[0].loaded_path, path);
  EXPECT_EQ(players_[0].base, base);
}

TEST_F(PreviewAudioPlayers, AStopWhileWaitingForAWindowCancelsWithinOneWaitStep) {
  start_waiting_call();
  while (clock_->waiting() == 0) std::this_thread::yield();
  handle().stop_flag().store(true);  // no wake: the 20 ms step notices it
  const auto stopped = clock_->now();
  const auto result = finish_waiting_call(std::chrono::milliseconds(1));
  EXPECT_LE(clock_->now() - stopped, std::chrono::milliseconds(21));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Audio preparation cancelled");
  EXPECT_EQ(result.error().code, ErrorCode::cancelled);
}

TEST_F(PreviewAudioPlayers, AStalledRenderTimesTheCallOutAfterTenVirtualSeconds) {
  const auto started = clock_->now();
  start_waiting_call();
  const auto result = finish_waiting_call(std::chrono::milliseconds(20));
  EXPECT_GE(clock_->now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Mixed preview window timed out");
  EXPECT_EQ(result.error().code, ErrorCode::unavailable);
  EXPECT_TRUE(result.error().retryable);
}

TEST_F(PreviewAudioPlayers, ALockBrokenWhileACallWaitsForAWindowEndsItWithTheWaitsText) {
  start_waiting_call();
  while (clock_->waiting() == 0) std::this_thread::yield();
  testing::break_lock(handle().state().fields);  // the waiting call does not hold it meanwhile
  const auto result = finish_waiting_call(std::chrono::milliseconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Mixed preview wait failed");
  EXPECT_EQ(result.error().code, ErrorCode::failed);
  EXPECT_FALSE(result.error().retryable);
}

TEST_F(PreviewAudioPlayers, BrokenLocksGiveTheirOwnTexts) {
  build_players(testing::minute_mix_plan(), t(0));
  testing::break_lock(handle().state().fields);
  auto mixed = sync(t(1), 1.0F, false);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "Mixed preview cache lock failed");
  EXPECT_EQ(mixed.error().code, ErrorCode::failed);

  auto plan = audio_plan({{"m", testing::ac3_minute()}}, {audio_layer("m", t(0), t(60), t(0), t(60))});
  build_players(plan, t(0));
  ASSERT_TRUE(std::holds_alternative<SoftwareAudio>(players_[0].source));
  auto& source = *std::get<SoftwareAudio>(players_[0].source).source;
  source.thread.join();
  (*source.completion->outcome.lock())->done = false;
  testing::break_lock(source.seek_cache);
  auto software = sync(t(29), 1.0F, true);
  ASSERT_FALSE(software);
  EXPECT_EQ(software.error().message, "AC-3 seek cache lock failed");
}

TEST_F(PreviewAudioPlayers, ASoftwarePlayerLoadsASeekRangePastItsFirstPart) {
  auto plan = audio_plan({{"m", testing::ac3_minute()}}, {audio_layer("m", t(0), t(60), t(0), t(60))});
  build_players(plan, t(0));
  ASSERT_TRUE(std::holds_alternative<SoftwareAudio>(players_[0].source));
  auto& source = *std::get<SoftwareAudio>(players_[0].source).source;
  source.thread.join();
  (*source.completion->outcome.lock())->done = false;
  ASSERT_TRUE(sync(t(28), 1.0F, true));
  EXPECT_EQ(log_->ops, kReposition);  // the first part holds 28 s to 30 s
  log_->clear();
  ASSERT_TRUE(sync(t(29), 1.0F, true));
  EXPECT_EQ(log_->ops, (Ops{"pause", "load", "volume", "seek", "rate", "play"}));
  EXPECT_EQ(players_[0].base, 290'000'000);
  EXPECT_EQ(log_->last_seek, 0);
  EXPECT_TRUE(players_[0].loaded_path->filename().native().starts_with("velmor-audio-seek-"));
  EXPECT_EQ(**source.loaded_end.lock(), 590'000'000);
  log_->clear();
  ASSERT_TRUE(sync(t(30), 1.0F, false));  // inside the range: unchanged
  EXPECT_TRUE(log_->ops.empty());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kDecoderPace = std::chrono::milliseconds(2);  // the checked builds decode several times slower
#else
constexpr auto kDecoderPace = std::chrono::microseconds(500);
#endif

// Ten seconds of playback from 20 s in 10 ms steps of the device's clock, the periodic call at
// each step with a drift check every 500 ms; the largest distance between what the player says it
// plays and the playhead, in 100 ns.
std::int64_t play_ten_seconds(std::vector<PreviewAudioPlayer>& players, core_audio::ManualClock& device,
                              const gpu::WaitClock& clock) {
  constexpr std::int64_t kStep = 100'000;  // 10 ms
  std::int64_t drift = 0;
  EXPECT_TRUE(sync_preview_audio(players, t(20), 1.0F, true, false, &clock));
  for (std::int64_t step = 1; step <= 1'000; ++step) {
    device.advance(std::chrono::milliseconds(10));
    // Real time for the player's decoder to keep its 2 s ahead of the device.
    std::this_thread::sleep_for(kDecoderPace);
    const std::int64_t playhead = 20 * kTicks + step * kStep;
    auto synced = sync_preview_audio(players, Time{playhead, 10'000'000}, 1.0F, false, step % 50 == 0, &clock);
    EXPECT_TRUE(synced) << step << ": " << synced.error().message;
    if (!synced) break;
    auto heard = players[0].player->position();
    EXPECT_TRUE(heard);
    if (heard) drift = std::max(drift, std::abs(*heard + players[0].base - playhead));
  }
  return drift;
}

TEST_F(PreviewAudioPlayers, PlayingTenSecondsWithOutputLatencyStaysInStepAndReloadsOnlyAtTheSwitch) {
  backend_->set_device_latency_frames(1'920);  // 40 ms
  build_players(testing::minute_mix_plan(), t(0));
  testing::settle(handle());  // the read-ahead window is there before the playhead needs it
  const auto drift = play_ten_seconds(players_, *device_clock_, *clock_);
  EXPECT_LT(drift, 500'000);                            // 50 ms
  EXPECT_EQ(std::ranges::count(log_->ops, "load"), 1);  // the window from 24.576 s, at 28.72 s
  EXPECT_EQ(std::ranges::count(log_->ops, "seek"), 2);  // the start and the switch: no drift fix
  EXPECT_EQ(players_[0].base, 245'760'000);
}

TEST_F(PreviewAudioPlayers, PlayingTenSecondsSoundsThePlansMixWithoutAGapAtTheSwitch) {
  const auto captured = folder_.path().parent_path() / (folder_.path().filename().native() + "-capture.wav");
  auto wav_backend = std::make_shared<core_audio::WavFileAudioBackend>(captured, device_clock_);
  core_audio::set_audio_backend(wav_backend);
  const auto plan = testing::minute_mix_plan();
  build_players(plan, t(0));
  testing::settle(handle());
  play_ten_seconds(players_, *device_clock_, *clock_);
  const std::vector<float> heard = wav_backend->mixed_samples();
  players_.clear();
  wav_backend.reset();
  fs::remove(captured);

  // The mix of plan frames 20 s to 30 s through the files' 16-bit rule, as the player decodes it.
  auto prepared = prepare_audio(plan, testing::native_registry(), std::nullopt, nullptr);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const std::atomic<bool> never{false};
  std::vector<float> expected;
  for (std::int64_t at = 960'000; at < 1'440'000; at += 4'800) {
    auto block = mix_audio_block(*prepared, at, 4'800, never);
    ASSERT_TRUE(block) << block.error().message;
    for (const float v : *block) expected.push_back(static_cast<float>(ffmpeg::wav_sample(v, 1.0F)) / 32768.0F);
  }
  ASSERT_GE(heard.size(), expected.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) differing += std::abs(heard[i] - expected[i]) > 1e-6F ? 1U : 0U;
  EXPECT_EQ(differing, 0U);

  // Around the switch at 28.72 s (frame 418,560 of the capture), no step larger than the mix's own.
  const auto largest_step = [](const std::vector<float>& samples, std::size_t from, std::size_t to) {
    float largest = 0.0F;
    for (std::size_t i = 2 * from; i + 2 < 2 * to; ++i)
      largest = std::max(largest, std::abs(samples[i + 2] - samples[i]));
    return largest;
  };
  EXPECT_LE(largest_step(heard, 413'760, 423'360), largest_step(expected, 413'760, 423'360) + 1e-6F);
}

}  // namespace
}  // namespace velmor::runtime::preview_audio_players_test
