// The canvas check of a patched plan, told what the patch kept, against the whole check of the same
// plan: over seeded random patches of a previewable plan (layers piled near the simultaneous budget,
// refused geometry, blend modes, effects, automation and crops, groups, new media, another render
// size, audio automation), the same verdict every time.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include <velmor_playback_contract/plan_installation.hpp>
#include <velmor_playback_contract/playback_patch.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime::patched_canvas_check_test {
namespace {

namespace pc = playback_contract;
using playback_contract::AudioLayer;

VideoLayer canvas_layer(const std::string& id, std::int32_t lane);

class CanvasPatches {
 public:
  explicit CanvasPatches(unsigned seed) : random_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // From `start`, a canvas layer (which needs no decoder) or a media one, sometimes refused by the
  // canvas in one way.
  VideoLayer layer(const std::string& id, std::int64_t start, bool canvas) {
    VideoLayer out = canvas ? canvas_layer(id, pick(0, 3)) : testing::media_layer(id, pick(0, 3));
    out.timeline_range = {Time{start, 1}, Time{canvas ? 1 : pick(1, 3), 1}};
    if (chance(2)) out.geometry = pc::SharedJson(Json{{"animation", Json::array()}});
    if (chance(2)) out.blend_mode = pc::SharedJson(Json("multiply"));
    if (chance(2)) out.effects = pc::SharedJson(Json::array({1}));
    if (chance(2)) out.automation = Json::array({testing::constant("wobble", 1)});
    if (chance(2)) out.automation = Json::array({testing::constant("crop.left", 1.5)});
    if (chance(2)) out.geometry = pc::SharedJson(Json{{"transform", {{"scale", {{"x", 1e39}}}}}});
    if (chance(2)) out.groups = pc::SharedJson(Json::array({Json{{"id", "g" + std::to_string(pick(0, 2))}}}));
    return out;
  }

  AudioLayer audio(const std::string& id) {
    AudioLayer out;
    out.id = id;
    out.media_id = "m";
    out.volume = 1.0;
    out.source_range = {Time{0, 1}, Time{5, 1}};
    out.timeline_range = {Time{pick(0, 20), 1}, Time{5, 1}};
    if (chance(5)) out.automation = pc::SharedJson(Json::array({testing::constant("brightness", 1)}));
    return out;
  }

  pc::PlaybackPatch patch(const PlaybackPlan& base) {
    pc::PlaybackPatch p;
    p.base_revision = base.revision;
    p.revision = base.revision + 1;
    if (chance(3)) p.render_size = pc::Size{chance(50) ? 3840.0 : 1280.0, chance(50) ? 2160.0 : 720.0};
    if (chance(3)) {
      pc::MediaReference media;
      media.id = "m2";
      media.uri = "file:///media/m2.mov";
      p.upserted_media.push_back(std::move(media));
    }
    for (int n = pick(0, 1); n > 0; --n) p.removed_visual_layer_ids.push_back("v" + std::to_string(pick(0, 179)));
    // Canvas layers mostly at the pile's instant, where one more layer than the budget holds is
    // refused; media layers after it.
    for (int n = pick(0, 5); n > 0; --n) {
      const bool canvas = chance(60);
      const std::int64_t start = canvas ? pick(3, 5) : pick(8, 27);
      p.upserted_visual_layers.push_back(layer("v" + std::to_string(pick(0, 179)), start, canvas));
    }
    if (chance(20)) p.upserted_audio_layers.push_back(audio("a" + std::to_string(pick(0, 5))));
    return p;
  }

 private:
  std::mt19937 random_;
};

VideoLayer canvas_layer(const std::string& id, std::int32_t lane) {
  VideoLayer out = testing::media_layer(id, lane);
  out.is_canvas = true;
  out.media_id.clear();
  return out;
}

// 126 canvas layers over [4 s, 5 s) and media layers after them: previewable, two layers short of
// the simultaneous budget.
PlaybackPlan piled_plan() {
  PlaybackPlan plan;
  plan.revision = 1;
  plan.duration = Time{30, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = {1920, 1080};
  pc::MediaReference media;
  media.id = "m";
  media.uri = "file:///media/m.mov";
  plan.media = {media};
  for (int i = 0; i < 140; ++i) {
    VideoLayer layer =
        i < 126 ? canvas_layer("v" + std::to_string(i), i % 4) : testing::media_layer("v" + std::to_string(i), i % 4);
    layer.timeline_range = {Time{i < 126 ? 4 : 10 + i % 14, 1}, Time{1, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  return plan;
}

TEST(PatchedCanvasCheck, TheKeptLayersShortcutGivesTheWholeVerdict) {
  CanvasPatches patches(4242);
  pc::InstalledPlan installed;
  ASSERT_TRUE(pc::install_playback_plan(installed, piled_plan()).has_value());
  ASSERT_TRUE(validate_canvas_plan(*installed).has_value());
  std::map<std::string, int> seen;
  for (int step = 0; step < 3000; ++step) {
    pc::PlaybackPatch patch = patches.patch(*installed);
    if (step % 100 == 0) {
      // As many layers more on the pile's instant as take it one over the budget.
      const auto piled = std::ranges::count_if(installed->visual_layers, [](const VideoLayer& l) {
        return l.timeline_range.start == Time{4, 1} && l.timeline_range.duration == Time{1, 1};
      });
      for (auto i = piled; i < 129; ++i) {
        VideoLayer extra = canvas_layer("pile" + std::to_string(step) + "-" + std::to_string(i), 0);
        extra.timeline_range = {Time{4, 1}, Time{1, 1}};
        patch.upserted_visual_layers.push_back(std::move(extra));
      }
    }
    auto patched = pc::patched_playback_plan(installed, std::move(patch));
    if (!patched) continue;  // refused by the contract before any canvas
    const auto whole = validate_canvas_plan(patched->plan);
    const auto quick = validate_canvas_plan(patched->plan, nullptr, &patched->change);
    ASSERT_EQ(quick.has_value(), whole.has_value())
        << "step " << step << ": " << (whole ? quick.error().message : whole.error().message);
    if (!whole) {
      ASSERT_TRUE(quick.error() == whole.error()) << "step " << step << ": " << quick.error().message;
      ++seen[whole.error().message];
      continue;
    }
    ++seen["success"];
    installed = std::move(patched->plan);
  }
  for (const char* verdict :
       {"success", "Simultaneous video layer budget exceeded", "preview.blendMode is not implemented on Windows",
        "preview.visualAutomation is not implemented on Windows", "Invalid crop insets", "Geometry overflow"}) {
    EXPECT_GT(seen[verdict], 0) << verdict;
  }
}

}  // namespace
}  // namespace velmor::runtime::patched_canvas_check_test
