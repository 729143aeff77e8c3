// Audible scrubbing against its anchors, measured in the same run; each benchmark reports its
// time over its anchor's as `ratio` (lower is better; aims in brackets):
//   first grain: a skim to 10 s over 4 layers (assessments cached), its job, the next skim and the
//   grain's write on the null device
//     against  decoding the four 4-second windows it needs in-process    ratio        (≤ 1.5)
//   the same with a fourth layer of 60 s that preserves pitch             ratio_pitch  (reported)
//   a grain cut from the cached window and handed to the output thread
//     against  copying its 10,560 floats                                 ratio        (≤ 3)

#include <thread>

#include <benchmark/benchmark.h>

#include "support/audio_plans.hpp"
#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_core_audio/backend.hpp>
#include <velmor_runtime/audio_scrub.hpp>

namespace velmor::runtime {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::best_of_three;
using testing::t;

const fs::path& twenty_second_wav() {
  return ffmpeg::testing::cached_media_file("audio_scrub_bench_20s.wav", [](const fs::path& out) {
    ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=20", "-c:a", "pcm_s16le",
                                  out.string()});
  });
}

testing::PlaybackPlan four_layers(bool pitch) {
  std::vector<std::pair<std::string, fs::path>> media;
  std::vector<testing::AudioLayer> layers;
  for (int i = 0; i < 4; ++i) {
    media.emplace_back("m" + std::to_string(i), twenty_second_wav());  // one source each
    layers.push_back(testing::audio_layer(media.back().first, t(0), t(20), t(0), t(20)));
  }
  if (pitch) {
    media.back() = {"m3", testing::wave(testing::Wave::quiet_90s)};
    layers.back() = testing::audio_layer("m3", t(0), t(60), t(0), t(90), "preserve");
  }
  return testing::audio_plan(media, std::move(layers));
}

// The decode a first grain needs: each layer's 4-second window around 10 s, in a fresh cache.
double decode_windows(const testing::PlaybackPlan& plan, const media::AssessmentRegistryRef& registry) {
  auto prepared = prepare_audio(plan, registry, std::nullopt, nullptr);
  if (!prepared) std::abort();
  return best_of_three([&] {
    PcmWindowCache cache;
    for (const auto& layer : prepared->layers) {
      auto& source = *std::get<std::shared_ptr<PcmSource>>(layer.source);
      auto frames =
          read_pcm_frames(source, cache, 2 * kPcmWindowFrames, kPcmWindowFrames, CancelCallback{[] { return false; }});
      if (!frames) std::abort();
      benchmark::DoNotOptimize(frames->data());
    }
  });
}

std::size_t writes(const core_audio::NullAudioBackend& backend) {
  std::size_t n = 0;
  for (const auto& c : backend.calls()) n += c.kind == core_audio::AudioCallKind::Write;
  return n;
}

double first_grain(const testing::PlaybackPlan& plan, const media::AssessmentRegistryRef& registry) {
  auto backend = std::make_shared<core_audio::NullAudioBackend>();
  core_audio::set_audio_backend(backend);
  const double best = best_of_three([&] {
    backend->clear_calls();
    ScrubState state(registry);
    state.audible = true;
    scrub_to_position(state, t(10), &plan);
    while (live_scrub_jobs() > 0) std::this_thread::yield();
    scrub_to_position(state, t(10), &plan);
    while (writes(*backend) == 0) std::this_thread::yield();
  });
  core_audio::set_audio_backend(nullptr);
  return best;
}

void BM_FirstGrain(benchmark::State& state) {
  const auto registry = testing::native_registry();
  const auto plan = four_layers(false);
  const auto pitch_plan = four_layers(true);
  (void)prepare_audio(pitch_plan, registry, std::nullopt, nullptr);  // every assessment cached
  const double anchor = decode_windows(plan, registry);
  for (auto _ : state) {
    state.counters["ratio"] = first_grain(plan, registry) / anchor;
    state.counters["ratio_pitch"] = first_grain(pitch_plan, registry) / anchor;
  }
}
BENCHMARK(BM_FirstGrain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GrainFromCachedWindow(benchmark::State& state) {
  core_audio::set_audio_backend(std::make_shared<core_audio::NullAudioBackend>());
  auto clock = std::make_shared<core_audio::ManualClock>();
  ScrubState scrub(nullptr, clock);
  scrub.window = ScrubWindow{std::vector<float>(2 * 28'800, 0.25F), std::nullopt, 0, 28'800};
  constexpr int kRounds = 2'000;
  const std::vector<float> source(2 * 28'800, 0.25F);
  const double copy = best_of_three([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<float> grain(source.begin() + 2 * 13'680, source.begin() + 2 * (13'680 + kGrainFrames));
      benchmark::DoNotOptimize(grain.data());
    }
  });
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      for (int i = 0; i < kRounds; ++i) {
        clock->advance(kGrainSpacing);
        play_scrub_grain(scrub, 14'400);
      }
    });
    state.counters["ratio"] = ours / copy;
  }
  core_audio::set_audio_backend(nullptr);
}
BENCHMARK(BM_GrainFromCachedWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velmor::runtime

BENCHMARK_MAIN();
