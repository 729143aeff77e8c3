// Decoding and copying the layer lists of a large plan. The anchor is a deep copy of the parsed
// JSON value of the same list: decoding consumes such a copy, so it is the floor of the decode.

#include <string>

#include <benchmark/benchmark.h>

#include <velmor_playback_contract/audio_layer.hpp>
#include <velmor_playback_contract/video_layer.hpp>

namespace pc = velmor::playback_contract;

namespace contract_decoding_bench {
namespace {

// The numerator travels as a string and the denominator as a number.
pc::Json time_json(std::int64_t n, std::uint32_t d) {
  return pc::Json{{"numerator", std::to_string(n)}, {"denominator", d}};
}

// Both values count thirtieths of a second, so a duration of 90 is three seconds.
pc::Json range_json(std::int64_t start, std::int64_t duration) {
  return pc::Json{{"start", time_json(start, 30)}, {"duration", time_json(duration, 30)}};
}

// Layers lie end to end: layer i starts at i * 90 thirtieths and lasts 90. They share 64 media ids
// and 8 lanes, and each carries an automation with two keys, so that nested arrays and objects are
// part of the measured work.
pc::Json visual_layers(int count) {
  pc::Json layers = pc::Json::array();
  for (int i = 0; i < count; ++i) {
    layers.push_back(pc::Json{
        {"id", "visual-layer-" + std::to_string(i)},
        {"mediaId", "media-" + std::to_string(i % 64)},
        {"sourceRange", range_json(i, 90)},
        {"timelineRange", range_json(i * 90, 90)},
        {"lane", i % 8},
        {"opacity", 0.75},
        {"trackSelection", {{"kind", "index"}, {"index", 0}}},
        {"geometry", {{"x", 0.1 * i}, {"y", 0.2}, {"scale", 1.0}, {"rotation", 0.0}, {"crop", {0, 0, 0, 0}}}},
        {"blendMode", {{"kind", "screen"}}},
        {"automation", pc::Json::array({{{"target", "opacity"},
                                         {"defaultValue", 1.0},
                                         {"keys", pc::Json::array({{{"time", time_json(0, 1)}, {"value", 0.0}},
                                                                   {{"time", time_json(1, 1)}, {"value", 1.0}}})},
                                         {"transforms", pc::Json::array()}}})},
    });
  }
  return layers;
}

// Also the number of items reported per iteration, which makes the rates of the three benchmarks
// comparable per layer.
constexpr int kLayers = 5000;

void BM_CopyParsedLayerJson(benchmark::State& state) {
  const pc::Json layers = visual_layers(kLayers);
  for (auto _ : state) {
    // The copy is freed at the end of each pass, so the figure covers allocation and release.
    pc::Json copy = layers;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kLayers);
}
BENCHMARK(BM_CopyParsedLayerJson)->Unit(benchmark::kMillisecond);

void BM_DecodeVisualLayers(benchmark::State& state) {
  const pc::Json layers = visual_layers(kLayers);
  for (auto _ : state) {
    // The decoder takes its value over, so every pass hands it a fresh copy. The time therefore
    // includes that copy; the benchmark above shows how much of it is copying.
    auto decoded = pc::deserialize_visual_layers(pc::Json(layers));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * kLayers);
}
BENCHMARK(BM_DecodeVisualLayers)->Unit(benchmark::kMillisecond);

void BM_CopyDecodedVisualLayers(benchmark::State& state) {
  // Decoding happens once, outside the loop, so only copying and freeing the decoded layers is
  // timed.
  const auto decoded = pc::deserialize_visual_layers(visual_layers(kLayers));
  for (auto _ : state) {
    std::vector<pc::VideoLayer> copy = *decoded;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kLayers);
}
BENCHMARK(BM_CopyDecodedVisualLayers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace contract_decoding_bench
