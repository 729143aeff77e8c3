// The export mix and the pitch-preserving stretches against their anchors, measured in the same
// run; each benchmark reports its time over its anchor's as `ratio` (lower is better; aims in
// brackets):
//   mix_audio_block of 8 WAV layers × 10 min with gain and pan curves, 1,024-frame blocks
//     against  sox -m (8 inputs) to 32-bit floats                      ratio_sox     (≤ 1.0)
//     and      ffmpeg amix=inputs=8:normalize=0 to f32le               ratio_ffmpeg
//   60 s at 1.5 stretched in memory by prepare_audio (decode included)
//     against  one offline Rubber Band pass over the decoded buffer    ratio         (≤ 1.2)
//   the same through the pitch disk cache, every block read once
//     against  the same offline pass                                   ratio         (≤ 1.2)
//   one second mixed in the middle of 10,000 one-second layers
//     against  the same in the middle of 10 such layers                ratio         (≤ 1.5)

#include <cstdlib>

#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>

#include "support/audio_plans.hpp"
#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_runtime/prepared_audio.hpp>

namespace velmor::runtime {
namespace audio_mix_bench {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::best_of_three;
using ffmpeg::testing::run_checked;
using Json = nlohmann::json;
using testing::t;

constexpr std::int64_t kTenMinutes = 600 * 48'000;

const fs::path& ten_minute_wav() {
  return ffmpeg::testing::cached_media_file("audio_mix_bench_10min.wav", [](const fs::path& out) {
    run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=600", "-c:a", "pcm_s16le", out.string()});
  });
}

Json at(std::int64_t seconds) { return Json{{"numerator", std::to_string(seconds)}, {"denominator", 1}}; }

Json curve(const char* target, double from, double to) {
  return Json{{"target", target},
              {"defaultValue", from},
              {"keys", Json::array({Json{{"time", at(0)}, {"value", from}, {"interpolation", "linear"}},
                                    Json{{"time", at(600)}, {"value", to}, {"interpolation", "linear"}}})}};
}

void BM_MixEightLayers(benchmark::State& state) {
  const std::string file = ten_minute_wav().string();
  std::vector<std::string> sox{"sox", "-m"};
  std::vector<std::string> amix{"ffmpeg", "-nostdin", "-v", "error"};
  std::vector<std::pair<std::string, fs::path>> media;
  std::vector<testing::AudioLayer> layers;
  for (int i = 0; i < 8; ++i) {
    sox.push_back(file);
    amix.insert(amix.end(), {"-i", file});
    media.emplace_back("m" + std::to_string(i), file);  // one source each, as eight files would be
    auto layer = testing::audio_layer(media.back().first, t(0), t(600), t(0), t(600));
    layer.volume = 0.5;
    layer.automation = playback_contract::SharedJson(
        Json::array({curve("audioGainDb", 0, -6 - i), curve("audioPan", -0.5 + 0.1 * i, 0.5 - 0.1 * i)}));
    layers.push_back(std::move(layer));
  }
  sox.insert(sox.end(), {"-t", "raw", "-e", "floating-point", "-b", "32", "/dev/null"});
  amix.insert(amix.end(), {"-filter_complex", "amix=inputs=8:normalize=0", "-f", "f32le", "-ac", "2", "-ar", "48000",
                           "-y", "/dev/null"});
  const auto plan = testing::audio_plan(media, std::move(layers));
  const auto registry = testing::native_registry();

  const double sox_time = best_of_three([&] { run_checked(sox); });
  const double ffmpeg_time = best_of_three([&] { run_checked(amix); });
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto prepared = prepare_audio(plan, registry, std::nullopt, nullptr);
      if (!prepared) std::abort();
      const std::atomic<bool> cancel{false};
      for (std::int64_t start = 0; start < kTenMinutes; start += 1'024) {
        auto block = mix_audio_block(*prepared, start, 1'024, cancel);
        if (!block) std::abort();
        benchmark::DoNotOptimize(block->data());
      }
    });
    state.counters["ratio_sox"] = ours / sox_time;
    state.counters["ratio_ffmpeg"] = ours / ffmpeg_time;
  }
}
BENCHMARK(BM_MixEightLayers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One second (47 blocks of 1,024 frames) from the middle of `layers` butting one-second layers
// held in memory: a block must cost what its overlapping layers cost, not the sequence's length.
double mix_second_of(std::int64_t layers) {
  PreparedAudio prepared;
  const auto samples = std::make_shared<const std::vector<float>>(2 * 48'000, 0.25F);
  for (std::int64_t i = 0; i < layers; ++i) {
    PreparedAudioLayer layer;
    layer.layer = testing::audio_layer("m", t(i), t(1), t(0), t(1), "preserve");
    layer.source = PcmBlock{samples, 0};
    layer.pitch_preserving = true;
    prepared.layers.push_back(std::move(layer));
  }
  const std::atomic<bool> cancel{false};
  const std::int64_t middle = layers / 2 * 48'000;
  return best_of_three([&] {
    for (std::int64_t start = middle; start < middle + 48'000; start += 1'024) {
      if (!mix_audio_block(prepared, start, 1'024, cancel)) std::abort();
    }
  });
}

void BM_MixSecondOfLongSequence(benchmark::State& state) {
  for (auto _ : state) {
    const double anchor = mix_second_of(10);
    const double ours = mix_second_of(10'000);
    state.counters["anchor_ms"] = 1000 * anchor;
    state.counters["ours_ms"] = 1000 * ours;
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_MixSecondOfLongSequence)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

const auto kQuiet = [] { return std::pair{std::string("q"), testing::wave(testing::Wave::quiet_90s)}; };

// The 90 s of source, decoded, and one offline pass of the finer engine over it at 60 / 90.
double offline_anchor() {
  auto prepared = prepare_audio(testing::audio_plan({kQuiet()}, {testing::audio_layer("q", t(0), t(90), t(0), t(90))}),
                                testing::native_registry(), std::nullopt, nullptr);
  if (!prepared) std::abort();
  auto& source = *std::get<std::shared_ptr<PcmSource>>(prepared->layers.at(0).source);
  const auto frames = read_pcm_frames(source, *prepared->windows, 0, 90 * 48'000, CancelCallback{[] { return false; }});
  if (!frames) std::abort();
  const std::size_t n = frames->size() / 2;
  std::vector<float> left(n), right(n);
  for (std::size_t k = 0; k < n; ++k) {
    left[k] = (*frames)[2 * k];
    right[k] = (*frames)[2 * k + 1];
  }
  return best_of_three([&] {
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher stretcher(48'000, 2,
                                  RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionEngineFiner |
                                      RubberBandStretcher::OptionThreadingNever,
                                  60.0 / 90.0, 1.0);
    const float* input[] = {left.data(), right.data()};
    stretcher.study(input, n, true);
    // Process and retrieve in turns, as the engine's buffers expect.
    std::vector<float> out_left(8'192), out_right(8'192);
    float* output[] = {out_left.data(), out_right.data()};
    for (std::size_t at = 0; at < n; at += 8'192) {
      const float* block[] = {left.data() + at, right.data() + at};
      stretcher.process(block, std::min<std::size_t>(8'192, n - at), at + 8'192 >= n);
      for (int available = stretcher.available(); available > 0; available = stretcher.available())
        benchmark::DoNotOptimize(stretcher.retrieve(output, std::min<std::size_t>(8'192, available)));
    }
  });
}

void BM_StretchInMemory(benchmark::State& state) {
  const double anchor = offline_anchor();
  const auto plan = testing::audio_plan({kQuiet()}, {testing::audio_layer("q", t(0), t(60), t(0), t(90), "preserve")});
  const auto registry = testing::native_registry();
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto prepared = prepare_audio(plan, registry, std::nullopt, nullptr);
      if (!prepared || !std::holds_alternative<RenderedAudio>(prepared->layers.at(0).source)) std::abort();
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_StretchInMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_StretchThroughPitchCache(benchmark::State& state) {
  const double anchor = offline_anchor();
  const auto plan = testing::audio_plan({kQuiet()}, {testing::audio_layer("q", t(0), t(90), t(0), t(90))});
  const auto registry = testing::native_registry();
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto prepared = prepare_audio(plan, registry, std::nullopt, nullptr);
      if (!prepared) std::abort();
      auto cache = open_pitch_disk_cache(std::get<std::shared_ptr<PcmSource>>(prepared->layers.at(0).source),
                                         SamplingTime{0, 1}, SamplingTime{90, 1}, SamplingTime{60, 1});
      if (!cache) std::abort();
      for (std::int64_t frame = 0; frame < 60 * 48'000; frame += kPitchBlockStep) {
        auto block = read_pitch_block(**cache, frame, NeverCancel{});
        if (!block) std::abort();
        benchmark::DoNotOptimize(block->samples);
      }
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_StretchThroughPitchCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace audio_mix_bench
}  // namespace velmor::runtime
