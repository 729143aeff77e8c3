#include <velmor_runtime/decode_planning.hpp>

#include <gtest/gtest.h>

namespace velmor::runtime::decode_planning_test {
namespace {

VideoLayer clip(std::string id, Time start, Time duration, Time source_start) {
  VideoLayer layer;
  layer.id = std::move(id);
  layer.media_id = "m";
  layer.timeline_range = {start, duration};
  layer.source_range = {source_start, duration};
  return layer;
}

TEST(DecodePlanning, SourceTicksRoundAwayFromZeroAndClampAtZero) {
  // Source 0 s + 1 s over a timeline of 1 s from 0: ticks = time × 10^7.
  const VideoLayer layer = clip("v", Time{0, 1}, Time{1, 1}, Time{0, 1});
  EXPECT_EQ(layer_source_ticks_at(layer, Time{3, 20'000'000}), 2);   // 1.5 ticks
  EXPECT_EQ(layer_source_ticks_at(layer, Time{-1, 20'000'000}), 0);  // −0.5 ticks → −1 → 0
  VideoLayer sampled = layer;
  sampled.sample_start = Time{1, 2};
  EXPECT_EQ(layer_source_ticks_at(sampled, Time{0, 1}), 5'000'000);
}

std::string cut(const Sampled<std::optional<NextCut>>& window) {
  if (!window) return window.error().message;
  return *window ? (*window)->layer_id + "@" + std::to_string((*window)->ticks) : "none";
}

TEST(DecodePlanning, NextCutSkipsSeamlessContinuations) {
  const SourceKey key{"m", {}, 0};
  std::vector<VideoLayer> layers = {
      clip("a", Time{0, 1}, Time{1, 1}, Time{0, 1}), clip("b", Time{1, 1}, Time{1, 1}, Time{1, 1}),  // continues a
      clip("c", Time{2, 1}, Time{1, 1}, Time{5, 1}),  // jumps in the source
      clip("d", Time{4, 1}, Time{1, 1}, Time{6, 1}),  // after a gap
      clip("x", Time{1, 1}, Time{1, 1}, Time{9, 1}),  // another source
  };
  LayerSourceKeys keys;
  for (const auto& layer : layers) keys[layer.id] = layer.id == "x" ? SourceKey{"n", {}, 0} : key;
  EXPECT_EQ(cut(layer_tick_window(layers, keys, key, layers[0])), "c@50000000");
  EXPECT_EQ(cut(layer_tick_window(layers, keys, key, layers[2])), "d@60000000");
  // A gap is a cut even when the source continues exactly.
  layers[3].source_range.start = Time{6, 1};
  layers[3].sample_start = Time{6, 1};
  EXPECT_EQ(cut(layer_tick_window(layers, keys, key, layers[2])), "d@60000000");
  EXPECT_EQ(cut(layer_tick_window(layers, keys, key, layers[3])), "none");
}

struct Worker {
  LayerSourceKeys keys;
  std::map<SourceKey, VideoSourceView> sources;
  std::set<std::string, std::less<>> on_screen;
  std::set<std::int64_t> cached;
  std::vector<std::pair<std::string, std::int64_t>> claims;

  DecodePlanningView view() {
    return DecodePlanningView{
        keys, sources, on_screen, [this](std::int64_t index) { return cached.contains(index); },
        [this](const SourceKey&, const std::string& id, std::int64_t ticks) -> Sampled<void> {
          claims.emplace_back(id, ticks);
          if (id == "full") return std::unexpected(playback_contract::runtime_error("Video preroll capacity exceeded"));
          return {};
        }};
  }
};

PlaybackPlan plan_of(std::vector<VideoLayer> layers) {
  PlaybackPlan plan;
  plan.duration = Time{100, 1};
  plan.frame_duration = Time{1, 10};
  plan.visual_layers = std::move(layers);
  return plan;
}

TEST(DecodePlanning, PrerollsTheFirstLayerWithinTwoSeconds) {
  const SourceKey m0{"m", {}, 0}, m1{"m", {}, 1}, n0{"n", {}, 0}, g{"generated:t", {}, 0};
  std::vector<VideoLayer> layers = {
      clip("now", Time{10, 1}, Time{1, 1}, Time{0, 1}),   // starts at the time: not ahead
      clip("edge", Time{12, 1}, Time{1, 1}, Time{3, 1}),  // exactly 2 s ahead
      clip("early", Time{11, 1}, Time{1, 1}, Time{7, 1}),  clip("late", Time{13, 1}, Time{1, 1}, Time{0, 1}),
      clip("cached", Time{21, 2}, Time{1, 1}, Time{0, 1}), clip("second", Time{23, 2}, Time{1, 1}, Time{4, 1}),
      clip("busy", Time{11, 1}, Time{1, 1}, Time{0, 1}),
  };
  Worker worker;
  worker.keys = {{"now", m0}, {"edge", m0}, {"early", m1}, {"late", m1}, {"cached", n0}, {"second", n0}, {"busy", g}};
  worker.sources = {{m0, {}}, {m1, {}}, {n0, {}}, {g, {.decoder_absent = true, .slot_layers = {}}}};
  worker.cached = {105};  // the frame at 10.5 s
  ASSERT_TRUE(plan_decode_requests(plan_of(layers), Time{10, 1}, worker.view()));
  EXPECT_EQ(worker.claims, (std::vector<std::pair<std::string, std::int64_t>>{
                               {"edge", 30'000'000}, {"early", 70'000'000}, {"second", 40'000'000}}));

  // A source serving the frame on screen, or already holding the layer, gets nothing new; a refused
  // claim does not stop the others.
  worker.claims.clear();
  worker.on_screen = {"now"};
  worker.sources[m1].slot_layers[1] = "early";
  layers[5].id = "full";
  worker.keys.erase("second");
  worker.keys["full"] = n0;
  ASSERT_TRUE(plan_decode_requests(plan_of(layers), Time{10, 1}, worker.view()));
  EXPECT_EQ(worker.claims, (std::vector<std::pair<std::string, std::int64_t>>{{"full", 40'000'000}}));

  // Between two ticks the window ends 2 s after the time truncated to a tick: half a tick past
  // 10 s, a layer half a tick past 12 s is outside it, one at 12 s inside.
  worker.claims.clear();
  worker.on_screen.clear();
  worker.sources[m1].slot_layers[1].reset();
  const Time half_past{200'000'001, 20'000'000};
  std::vector<VideoLayer> halves = {clip("outside", Time{240'000'001, 20'000'000}, Time{1, 1}, Time{0, 1})};
  worker.keys["outside"] = m0;
  ASSERT_TRUE(plan_decode_requests(plan_of(halves), half_past, worker.view()));
  EXPECT_TRUE(worker.claims.empty());
  halves.push_back(layers[1]);
  ASSERT_TRUE(plan_decode_requests(plan_of(halves), half_past, worker.view()));
  EXPECT_EQ(worker.claims, (std::vector<std::pair<std::string, std::int64_t>>{{"edge", 30'000'000}}));

  const auto overflow = plan_decode_requests(
      plan_of(layers), Time{std::numeric_limits<std::int64_t>::max() / 10'000'000, 1}, worker.view());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "Video preroll horizon overflow");
}

}  // namespace
}  // namespace velmor::runtime::decode_planning_test
