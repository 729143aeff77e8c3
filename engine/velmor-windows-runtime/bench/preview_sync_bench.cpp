// Keeping preview audio players in step, against the plain work it stands on. Each benchmark
// reports its time over its anchor's, measured in the same run, as `ratio` (lower is better; aims
// in brackets):
//   the periodic sync_preview_audio that leaves 16 playing players unchanged, against the same
//   walk over their 16 layer lists with three time conversions and one lock each      (≤ 1.5;
//   `ns_per_player` under 2,000)
//   a seek into a new 30 s range of an AC-3 source (seek file, decode, cache, the oldest of the
//   three cached ranges let go), against write_prepared_wav of the same 30 s with the same
//   decoder into a ready file                                                           (≤ 1.05)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <time.h>

#include <benchmark/benchmark.h>

#include "support/audio_plans.hpp"
#include "support/media_fixtures.hpp"
#include "support/preview_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_core_audio/backend.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_runtime/ac3_preview_audio.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::runtime {
namespace preview_sync_bench {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::best_of_three;
using playback_contract::AudioLayer;
using testing::t;

constexpr std::size_t kPlayers = 16;
constexpr int kCalls = 2'000;

// The anchor's walk: the layer under the playhead, its three times in 100 ns, one short lock.
bool walk_players(const std::vector<PreviewAudioPlayer>& players, Time time,
                  const playback_contract::PoisoningLock<int>& lock) {
  bool all = true;
  for (const auto& player : players) {
    const AudioLayer* found = nullptr;
    for (const auto& layer : player.layers) {
      auto end = playback_contract::time_range_end(layer.timeline_range);
      if (compare_times(layer.timeline_range.start, time) <= 0 && end && compare_times(time, *end) < 0) {
        found = &layer;
        break;
      }
    }
    if (found == nullptr) return false;
    auto a = time_to_ticks(time);
    auto b = time_to_ticks(found->timeline_range.start);
    auto c = time_to_ticks(found->source_range.start);
    auto guard = lock.lock();
    all = all && a && b && c && guard.has_value();
    benchmark::DoNotOptimize(**guard);
  }
  return all;
}

// Sixteen clip players of one mixed plan's windows (one shared handle, so every player takes the
// windows' lock), playing on the null device.
void BM_SteadySyncOfSixteenPlayers(benchmark::State& state) {
  auto runtime = windows_media_foundation::start_media_foundation();
  if (!runtime) std::abort();
  core_audio::set_audio_backend(
      std::make_shared<core_audio::NullAudioBackend>(std::make_shared<core_audio::ManualClock>()));
  const testing::PreviewFolder folder;
  auto options = folder.options();
  auto clock = std::make_shared<gpu::VirtualWaitClock>();
  options->clock = clock;
  {
    auto audio = native_preview_audio(testing::native_registry(), options);
    const auto wave = testing::wave(testing::Wave::quiet_90s);
    auto plan = testing::audio_plan({{"q", wave}}, {testing::audio_layer("q", t(0), t(60), t(0), t(60)),
                                                    testing::audio_layer("q", t(0), t(60), t(1), t(59))});
    plan.duration = t(60);
    auto built = build_audio_players(*audio, plan, t(0));
    if (!built || built->size() != 1) std::abort();
    std::vector<PreviewAudioPlayer> players = std::move(*built);
    while (players.size() < kPlayers) {
      auto player = audio->load_player(players.front().loaded_path->native(), -1);
      if (!player) std::abort();
      PreviewAudioPlayer copy;
      copy.source = players.front().source;
      copy.player = std::move(*player);
      copy.layers = players.front().layers;
      copy.loaded_path = players.front().loaded_path;
      copy.base = players.front().base;
      players.push_back(std::move(copy));
    }
    if (!sync_preview_audio(players, t(5), 1.0F, true, false, clock.get())) std::abort();
    const playback_contract::PoisoningLock<int> lock(0);
    for (auto _ : state) {
      const double ours = best_of_three([&] {
        for (int i = 0; i < kCalls; ++i) {
          if (!sync_preview_audio(players, t(5), 1.0F, false, false, clock.get())) std::abort();
        }
      });
      const double anchor = best_of_three([&] {
        for (int i = 0; i < kCalls; ++i) {
          if (!walk_players(players, t(5), lock)) std::abort();
        }
      });
      state.counters["ratio"] = ours / anchor;
      state.counters["ns_per_player"] = ours / kCalls / kPlayers * 1e9;
    }
  }
  core_audio::set_audio_backend(nullptr);
}
BENCHMARK(BM_SteadySyncOfSixteenPlayers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A 60 s AC-3 layer whose complete file is not ready: each seek decodes a new 30 s range.
void BM_SeekIntoANewAc3Range(benchmark::State& state) {
  const ffmpeg::testing::TempDir temp;
  const char* previous = std::getenv("TMPDIR");
  const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  auto registry = media::new_media_service_store();
  auto plan =
      testing::audio_plan({{"m", testing::ac3_minute()}}, {testing::audio_layer("m", t(0), t(60), t(0), t(60))});
  auto prepared = prepare_ac3_preview_audio(plan, registry, [] { return false; });
  if (!prepared) std::abort();
  SoftwareAudioSource& source = **prepared;
  source.thread.join();
  (*source.completion->outcome.lock())->done = false;
  // Each round: a seek to a start no cached range holds and the plain write of the same range
  // into a new file made ready for it beforehand (both write fresh pages); the best of fifteen
  // rounds on each side, in wall time and in this thread's CPU time.
  const auto timed = [](auto&& run) {
    timespec cpu0{};
    timespec cpu1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const auto wall0 = std::chrono::steady_clock::now();
    run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const double cpu =
        static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    return std::pair{wall, cpu};
  };
  // The cache full first, as after a few seeks: every timed seek also lets the oldest range go.
  std::int64_t position = 290'000'000;
  for (std::size_t i = 0; i < kSeekCacheSize; ++i, position += 5'000'000) {
    if (!ensure_software_audio(source, position)) std::abort();
  }
  for (auto _ : state) {
    double ours_wall = 1e300, ours_cpu = 1e300, anchor_wall = 1e300, anchor_cpu = 1e300;
    for (int round = 0; round < 15; ++round) {
      position += 5'000'000;
      const auto seek = [&] {
        return timed([&] {
          if (!ensure_software_audio(source, position)) std::abort();
        });
      };
      auto file = create_prepared_wav("velmor-bench-");
      if (!file) std::abort();
      const auto write = [&] {
        return timed([&] {
          auto decoder = source.decoder.lock();
          const PreparedWavRequest request{.source_path = source.media_path,
                                           .destination_path = (*file)->path(),
                                           .ac3_state = std::make_shared<Ac3PreparationState>(),
                                           .start = source.start + position,
                                           .end = std::min(source.start + position + kSeekRangeTicks, source.end),
                                           .stream_index = source.stream_index,
                                           .gain = source.volume};
          if (!write_prepared_wav(request, &***decoder)) std::abort();
        });
      };
      // Either side first in turn, so neither always finds the other's pages and caches.
      std::pair<double, double> ours;
      std::pair<double, double> anchor;
      if (round % 2 == 0) {
        ours = seek();
        anchor = write();
      } else {
        anchor = write();
        ours = seek();
      }
      const auto [w, c] = ours;
      const auto [aw, ac] = anchor;
      ours_wall = std::min(ours_wall, w);
      ours_cpu = std::min(ours_cpu, c);
      anchor_wall = std::min(anchor_wall, aw);
      anchor_cpu = std::min(anchor_cpu, ac);
    }
    state.counters["ratio"] = ours_wall / anchor_wall;
    state.counters["cpu_ratio"] = ours_cpu / anchor_cpu;
    state.counters["ms"] = ours_wall * 1e3;
  }
  prepared->reset();
  if (kept) {
    ::setenv("TMPDIR", kept->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}
BENCHMARK(BM_SeekIntoANewAc3Range)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace preview_sync_bench
}  // namespace velmor::runtime
