// A whole plan of 2,000 visual layers decoded and validated, against a one-layer patch applied to
// the installed copy of that plan (`ratio`: the patch over the decode and validation, timed in the
// same run; `load`: the load average, the machine being shared). The merge shares the layers the
// patch keeps and checks only what it changed, so the patch costs what it carries.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_playback_contract/playback_patch.hpp>

namespace pc = velmor::playback_contract;

namespace plan_patch_bench {
namespace {

constexpr int kVisualLayers = 2000;
// The layers reuse these media in turn: layer 64 refers to media-0 again.
constexpr int kMedia = 64;

pc::Json time_json(std::int64_t n, std::uint32_t d) {
  return pc::Json{{"numerator", std::to_string(n)}, {"denominator", d}};
}

pc::Json range_json(std::int64_t start, std::int64_t duration) {
  return pc::Json{{"start", time_json(start, 30)}, {"duration", time_json(duration, 30)}};
}

// Layer i covers three seconds from 3 * i seconds on the timeline, so layer 1000 starts at 3,000
// s. The same index gives the same id and content, which the patch benchmarks use to address an
// existing layer.
pc::Json visual_layer(int i) {
  return pc::Json{
      {"id", "visual-layer-" + std::to_string(i)},
      {"mediaId", "media-" + std::to_string(i % kMedia)},
      {"sourceRange", range_json(i, 90)},
      {"timelineRange", range_json(i * 90, 90)},
      {"lane", i % 8},
      {"opacity", 0.75},
      {"trackSelection", {{"kind", "index"}, {"index", 0}}},
      {"geometry", {{"x", 0.1 * i}, {"y", 0.2}, {"scale", 1.0}, {"rotation", 0.0}}},
      {"blendMode", {{"kind", "screen"}}},
      {"automation", pc::Json::array({{{"target", "opacity"},
                                       {"defaultValue", 1.0},
                                       {"keys", pc::Json::array({{{"time", time_json(0, 1)}, {"value", 0.0}},
                                                                 {{"time", time_json(1, 1)}, {"value", 1.0}}})},
                                       {"transforms", pc::Json::array()}}})},
  };
}

pc::Json large_plan() {
  pc::Json media = pc::Json::array();
  for (int i = 0; i < kMedia; ++i) {
    media.push_back(
        {{"id", "media-" + std::to_string(i)}, {"uri", "file:///media/clip-" + std::to_string(i) + ".mp4"}});
  }
  pc::Json visual = pc::Json::array();
  for (int i = 0; i < kVisualLayers; ++i) visual.push_back(visual_layer(i));
  pc::Json audio = pc::Json::array({{{"id", "audio-0"},
                                     {"mediaId", "media-0"},
                                     {"sourceRange", range_json(0, 300)},
                                     {"timelineRange", range_json(0, 300)},
                                     {"volume", 1.0}}});
  // The duration is exactly the end of the last layer: 2000 * 90 / 30 is 6,000 seconds. A change
  // to the layer length has to change this as well, or the layers no longer match the plan's
  // duration.
  return pc::Json{{"revision", "1"},
                  {"duration", time_json(kVisualLayers * 90, 30)},
                  {"frameDuration", time_json(1, 30)},
                  {"renderSize", {{"width", 1920}, {"height", 1080}}},
                  {"media", std::move(media)},
                  {"visualLayers", std::move(visual)},
                  {"audioLayers", std::move(audio)}};
}

void BM_DecodeAndValidatePlan(benchmark::State& state) {
  const pc::Json plan = large_plan();
  for (auto _ : state) {
    // The timer stands still while the input is copied, so that the copy does not count as
    // decoding.
    state.PauseTiming();
    pc::Json value = plan;  // decoding consumes its value
    state.ResumeTiming();
    auto decoded = pc::deserialize_playback_plan(std::move(value));
    auto valid = pc::validate_playback_plan(*decoded);
    benchmark::DoNotOptimize(valid);
    state.PauseTiming();
    decoded = {};  // freeing the plan is not part of the decode
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DecodeAndValidatePlan)->Unit(benchmark::kMicrosecond);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Decoding and validating the whole plan, best of three runs: the anchor of the patches.
double decode_and_validate_seconds() {
  const pc::Json plan = large_plan();
  // Larger than any real measurement, so the first round always replaces it.
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    pc::Json value = plan;
    // Started after the copy, so only decoding and validation count, as in the benchmark above.
    const auto start = Clock::now();
    auto decoded = pc::deserialize_playback_plan(std::move(value));
    benchmark::DoNotOptimize(pc::validate_playback_plan(*decoded));
    // Keeping the smallest time drops rounds that other work on the machine slowed down. The time
    // is read before the decoded plan is freed.
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void record(benchmark::State& state, double spent, double anchor) {
  // The mean time of one patch over the anchor: 0.5 s spent in 1,000 iterations against an anchor
  // of 0.05 s gives 0.0005 / 0.05, a ratio of 0.01.
  state.counters["ratio"] = spent / static_cast<double>(state.iterations()) / anchor;
  double load[1] = {0};
  // The call returns how many averages it filled in. When it cannot supply one, the counter is
  // left out and no false zero is reported.
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

void BM_ApplyOneLayerPatch(benchmark::State& state) {
  pc::InstalledPlan installed;
  (void)pc::install_playback_plan(installed, *pc::deserialize_playback_plan(large_plan()));
  // Layer 1000 with its existing id, so the patch replaces a layer in the middle of the plan and
  // does not add one.
  const pc::VideoLayer replacement = *pc::deserialize_video_layer(visual_layer(kVisualLayers / 2));
  // Measured just before the loop, so that the anchor and the patches see a similar load on the
  // machine.
  const double anchor = decode_and_validate_seconds();
  double spent = 0;
  for (auto _ : state) {
    pc::PlaybackPatch patch;
    // The base revision is read from the installed plan in each pass, so the patch names the plan
    // it is applied to; the new revision is one higher.
    patch.base_revision = installed->revision;
    patch.revision = installed->revision + 1;
    patch.upserted_visual_layers.push_back(replacement);
    // The clock starts after the patch is built, so the ratio covers applying it alone. The
    // benchmark's own time still includes building the patch.
    const auto start = Clock::now();
    auto applied = pc::apply_playback_patch(installed, std::move(patch));
    benchmark::DoNotOptimize(applied);
    spent += seconds_since(start);
  }
  record(state, spent, anchor);
}
BENCHMARK(BM_ApplyOneLayerPatch)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndApplyOneLayerPatch(benchmark::State& state) {
  pc::InstalledPlan installed;
  (void)pc::install_playback_plan(installed, *pc::deserialize_playback_plan(large_plan()));
  // The layer is built once, but the patch around it is rebuilt in every pass, because decoding
  // consumes it.
  const pc::Json layer = visual_layer(kVisualLayers / 2);
  for (auto _ : state) {
    // Revisions are strings in JSON. Nothing pauses the timer here, so the result includes
    // building this object as well as decoding and applying it; no ratio is recorded for that
    // reason.
    pc::Json patch{{"baseRevision", std::to_string(installed->revision)},
                   {"revision", std::to_string(installed->revision + 1)},
                   {"removedMediaIds", pc::Json::array()},
                   {"upsertedMedia", pc::Json::array()},
                   {"removedVisualLayerIds", pc::Json::array()},
                   {"upsertedVisualLayers", pc::Json::array({layer})},
                   {"removedAudioLayerIds", pc::Json::array()},
                   {"upsertedAudioLayers", pc::Json::array()}};
    auto applied = pc::apply_playback_patch(installed, *pc::deserialize_playback_patch(std::move(patch)));
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_DecodeAndApplyOneLayerPatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plan_patch_bench
