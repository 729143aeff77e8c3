// Preview audio files against sox mixing the same four 16-bit WAVs, and the clip player's start.
// Each benchmark reports its time over its anchor's, measured in the same run, as `ratio` (lower
// is better; aims in brackets):
//   one 30.72 s window of four layers, from opening the sources to the finished WAV    (≤ 1.2)
//   prepare_preview_audio of a 30 s plan (one file) and of a 10-min plan (the initial window)
//     all against  sox -m 1.wav 2.wav 3.wav 4.wav -b 16 out.wav trim 0 30.72
//   prepare_preview_audio of 10 one-second clips of a movie's AAC track after a trim, through the
//   shelf of the mix before it
//     against  the same preparation from nothing (the first mix of the sequence)
//   loading a prepared WAV into a clip player and playing it up to the device's first pull
//   (reported in milliseconds, no anchor)

#include <benchmark/benchmark.h>

#include "support/audio_plans.hpp"
#include "support/media_fixtures.hpp"
#include "support/preview_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_core_audio/backend.hpp>
#include <velmor_runtime/preview_audio.hpp>
#include <velmor_windows_media_foundation/clip_player.hpp>

namespace velmor::runtime {
namespace preview_audio_bench {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::best_of_three;
using playback_contract::PlaybackPlan;
using testing::t;

// Four 40 s 48 kHz stereo 16-bit tones, made once per build folder.
const std::vector<fs::path>& tones() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> made;
    for (int i = 1; i <= 4; ++i) {
      made.push_back(ffmpeg::testing::cached_media_file(
          "preview_bench_tone_" + std::to_string(i) + ".wav", [i](const fs::path& out) {
            ffmpeg::testing::run_checked(
                {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=" + std::to_string(220 * i) + ":sample_rate=48000:duration=40", "-ac", "2", "-c:a",
                 "pcm_s16le", out.string()});
          }));
    }
    return made;
  }();
  return files;
}

// The four tones as layers of the whole plan, each at a quarter of full volume.
PlaybackPlan four_layer_plan(Time duration) {
  std::vector<std::pair<std::string, fs::path>> media;
  std::vector<playback_contract::AudioLayer> layers;
  for (std::size_t i = 0; i < tones().size(); ++i) {
    const std::string id = "tone" + std::to_string(i);
    media.emplace_back(id, tones()[i]);
    auto layer = testing::audio_layer(id, t(0), duration, t(0), duration);
    layer.volume = 0.25;
    layers.push_back(std::move(layer));
  }
  auto plan = testing::audio_plan(media, std::move(layers));
  plan.duration = duration;
  return plan;
}

double sox_anchor(const fs::path& folder) {
  std::vector<std::string> argv{"sox", "-m"};
  for (const auto& file : tones()) argv.push_back(file.string());
  for (const char* arg : {"-b", "16"}) argv.emplace_back(arg);
  argv.push_back((folder / "anchor.wav").string());
  for (const char* arg : {"trim", "0", "30.72"}) argv.emplace_back(arg);
  return best_of_three([&] { ffmpeg::testing::run_checked(argv); });
}

void BM_MixedWindowOfFourLayers(benchmark::State& state) {
  const testing::PreviewFolder folder;
  const auto options = folder.options();
  const auto plan = four_layer_plan(t(3072, 100));
  const auto registry = testing::native_registry();
  const double anchor = sox_anchor(folder.path());
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto prepared = prepare_audio(plan, registry, std::nullopt, nullptr);
      if (!prepared) std::abort();
      auto window = mix_audio_window(*prepared, 0, kMixedWindowFrames, CancelTest(NeverCancel{}), *options);
      if (!window) std::abort();
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_MixedWindowOfFourLayers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void prepare_plan(benchmark::State& state, const PlaybackPlan& plan) {
  const testing::PreviewFolder folder;
  const auto options = folder.options();
  const auto registry = testing::native_registry();
  const double anchor = sox_anchor(folder.path());
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto prepared = prepare_preview_audio(plan, registry, t(0), nullptr, options);
      if (!prepared) std::abort();
    });
    state.counters["ratio"] = ours / anchor;
  }
}

void BM_PrepareThirtySecondPlan(benchmark::State& state) { prepare_plan(state, four_layer_plan(t(30))); }
BENCHMARK(BM_PrepareThirtySecondPlan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The layers cover the first 40 s of the ten minutes; the initial window lies inside them.
void BM_PrepareTenMinutePlanInitialWindow(benchmark::State& state) {
  auto plan = four_layer_plan(t(40));
  plan.duration = t(600);
  prepare_plan(state, plan);
}
BENCHMARK(BM_PrepareTenMinutePlanInitialWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Ten one-second clips of a movie's AAC track, clip i playing second i at second i as a cut
// sequence does; trimmed, the middle one lasts 2/3 s and the clips after it move up.
PlaybackPlan sequence_of_clips(bool trimmed) {
  const fs::path movie = ffmpeg::testing::media(ffmpeg::testing::Media::h264_20s);
  std::vector<playback_contract::AudioLayer> layers;
  for (std::int64_t i = 0; i < 10; ++i) {
    const Time length = trimmed && i == 5 ? t(2, 3) : t(1);
    const Time start = trimmed && i > 5 ? t(3 * i - 1, 3) : t(i);
    layers.push_back(testing::audio_layer("movie", start, length, t(i), length));
  }
  auto plan = testing::audio_plan({{"movie", movie}}, std::move(layers));
  plan.duration = t(10);
  return plan;
}

void BM_PrepareSequenceOfClips(benchmark::State& state) {
  const testing::PreviewFolder folder;
  const auto fresh = folder.options();
  auto shelved = std::make_shared<PreviewAudioOptions>(*fresh);
  shelved->preparation.shelf = std::make_shared<PcmSourceShelf>();
  const auto registry = testing::native_registry();
  const auto prepare = [&](const PlaybackPlan& plan, const std::shared_ptr<PreviewAudioOptions>& options) {
    if (!prepare_preview_audio(plan, registry, t(0), nullptr, options)) std::abort();
  };
  const auto whole = sequence_of_clips(false);
  const auto trimmed = sequence_of_clips(true);
  prepare(whole, shelved);
  for (auto _ : state) {
    const double first = best_of_three([&] { prepare(whole, fresh); });
    bool shorter = true;
    const double edit = best_of_three([&] {
      prepare(shorter ? trimmed : whole, shelved);
      shorter = !shorter;
    });
    state.counters["first_ms"] = first * 1e3;
    state.counters["edit_ms"] = edit * 1e3;
    state.counters["ratio"] = edit / first;
  }
}
BENCHMARK(BM_PrepareSequenceOfClips)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The device pulls on its own thread as soon as the stream starts, which play waits for.
void BM_LoadAndPlayToFirstPull(benchmark::State& state) {
  namespace wmf = windows_media_foundation;
  auto runtime = wmf::start_media_foundation();
  if (!runtime) std::abort();
  core_audio::set_audio_backend(std::make_shared<core_audio::NullAudioBackend>());
  const std::string file = tones().front().string();
  for (auto _ : state) {
    const double ms =
        best_of_three([&] {
          auto player = wmf::create_media_player();
          if (!player) std::abort();
          if (!wmf::load_player_clip(*player, file, 0, std::numeric_limits<std::int64_t>::max(), {0, std::nullopt}))
            std::abort();
          if (!wmf::play_player(*player)) std::abort();
        }) *
        1e3;
    state.counters["ms"] = ms;
  }
  core_audio::set_audio_backend(nullptr);
}
BENCHMARK(BM_LoadAndPlayToFirstPull)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace preview_audio_bench
}  // namespace velmor::runtime
