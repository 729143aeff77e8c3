// A patch's plan, merged sharing the layers it keeps and checked as a patch, against the plan the
// whole way makes (every record copied, the whole plan validated): over seeded random patches of a
// valid plan, both refuse with the same text or give equal plans, and a kept layer is the base's
// very record.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plan_fixture.hpp"
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_playback_contract/playback_patch.hpp>

namespace velmor::playback_contract {
namespace {

using testing::media_layer_json;
using testing::time_json;

// The optional is taken by value so that its content can be moved out, while the base is only
// copied.
template <class T>
T given_or_base(std::optional<T> given, const T& base) {
  return given ? std::move(*given) : base;
}

// The merge as the whole way makes it: copies of every record, then the whole-plan validation.
ContractResult<PlaybackPlan> whole_merge(const PlaybackPlan& base, PlaybackPatch patch) {
  // The patch arrives by value, as its lists are moved into the merge.
  PlaybackPlan merged;
  merged.tone_mapping = given_or_base(std::move(patch.tone_mapping), base.tone_mapping);
  merged.input_color_overrides = given_or_base(std::move(patch.input_color_overrides), base.input_color_overrides);
  merged.output_color_space = given_or_base(std::move(patch.output_color_space), base.output_color_space);
  merged.revision = patch.revision;
  merged.duration = given_or_base(std::move(patch.duration), base.duration);
  merged.render_size = given_or_base(std::move(patch.render_size), base.render_size);
  merged.frame_duration = given_or_base(std::move(patch.frame_duration), base.frame_duration);
  // Media, visual layers, audio layers and then validation run in this order, and the first
  // failure is returned. The test compares refusal texts, so for a patch with several faults the
  // order decides which text is expected.
  auto media = merge_playback_list(base.media, patch.removed_media_ids, std::move(patch.upserted_media));
  if (!media) return std::unexpected(std::move(media.error()));
  merged.media = std::move(*media);
  // Copying the layers into a plain vector gives this side its own records, so nothing in the
  // result depends on sharing.
  std::vector<VideoLayer> visual(base.visual_layers.begin(), base.visual_layers.end());
  auto visual_merged =
      merge_playback_list(visual, patch.removed_visual_layer_ids, std::move(patch.upserted_visual_layers));
  if (!visual_merged) return std::unexpected(std::move(visual_merged.error()));
  merged.visual_layers = std::move(*visual_merged);
  std::vector<AudioLayer> audio(base.audio_layers.begin(), base.audio_layers.end());
  auto audio_merged = merge_playback_list(audio, patch.removed_audio_layer_ids, std::move(patch.upserted_audio_layers));
  if (!audio_merged) return std::unexpected(std::move(audio_merged.error()));
  merged.audio_layers = std::move(*audio_merged);
  if (auto valid = validate_playback_plan(merged); !valid) return std::unexpected(std::move(valid.error()));
  return merged;
}

// Makes random layers and patches from one seeded engine. Each draw moves the engine on, so
// adding, removing or reordering a draw changes the rest of the walk and may change which refusals
// it reaches.
class PatchMaker {
 public:
  explicit PatchMaker(unsigned seed) : random_(seed) {}

  // Both ends are included, and lo must not exceed hi. The standard does not fix how the
  // distribution maps engine output, so another standard library may walk differently from the
  // same seed.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  // With 4 percent, the draws 1 to 4 out of 100 give true.
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // A layer on one of the media, sometimes broken in one of the ways validation refuses.
  VideoLayer visual(const std::string& id) {
    Json json = media_layer_json(id, pick(0, 30), pick(1, 8));
    // Out of 100 layers about 85 use m1, and the rest are split evenly between m2 and m9. patch()
    // may remove m2, and it never adds m9.
    json["mediaId"] = chance(85) ? "m1" : (chance(50) ? "m2" : "m9");
    json["lane"] = pick(0, 3);
    if (chance(4)) json["opacity"] = 1.5;
    if (chance(4)) json["trackSelection"] = Json{{"kind", "id"}, {"id", 3}};
    if (chance(4)) json["inputColorSpace"] = "sRGB";
    if (chance(3)) json["timelineRange"]["duration"] = time_json(0, 1);
    // Numerators run to 60 over 2, so 7 over 2 is already reduced while 8 over 2 equals 4 over 1.
    // Plans compare times as stored, so both ways must reduce alike.
    if (chance(6)) json["timelineRange"]["start"] = time_json(pick(0, 60), 2);  // unreduced sometimes
    if (chance(3)) json["id"] = "";
    // The result is dereferenced unchecked, so the JSON must decode. The faults above are
    // therefore wrong values of the right type, left for validation to find.
    return *deserialize_video_layer(std::move(json));
  }

  AudioLayer audio(const std::string& id) {
    // The draws stay in this order: the seeded walk depends on it.
    Json json = Json::object();
    json["id"] = id;
    json["mediaId"] = chance(90) ? "m1" : "m9";
    json["sourceRange"] = testing::range_json(0, pick(1, 6));
    json["timelineRange"] = testing::range_json(pick(0, 30), pick(1, 6));
    json["volume"] = chance(4) ? -1.0 : 0.5;
    if (chance(3)) json["id"] = "";
    return *deserialize_audio_layer(std::move(json));
  }

  // Makes a patch to the revision after the base. whole_merge() does not look at revisions, so
  // they are kept consecutive here. The faults are drawn independently, and a single patch can
  // hold several.
  PlaybackPatch patch(const PlaybackPlan& base) {
    PlaybackPatch p;
    p.base_revision = base.revision;
    p.revision = base.revision + 1;
    // A shorter timeline can push out layers the patch does not mention. The smallest choice, 20
    // over 2, is 10, and the first plan's v9 runs from 9 to 11.
    if (chance(20)) p.duration = Time{pick(20, 45), static_cast<std::uint32_t>(pick(1, 2))};
    if (chance(3)) p.duration = Time{1, 0};
    if (chance(5)) p.frame_duration = Time{1, static_cast<std::uint32_t>(pick(24, 60))};
    if (chance(3)) p.render_size = Size{chance(50) ? 1280.0 : 0.0, 720.0};
    if (chance(4)) {
      p.tone_mapping = base.tone_mapping;
      // The override names one of v0 to v9, which this patch or an earlier one may have removed.
      p.input_color_overrides = chance(50) ? base.input_color_overrides
                                           : ColorOverrides{{"v" + std::to_string(pick(0, 9)), ColorSpace::sRGB}};
    }
    if (chance(2)) {
      p.tone_mapping = base.tone_mapping;
      p.output_color_space = ColorSpace::rec2020PQ;
    }
    // Removing a medium can break kept layers that still use it, so checking only the upserted
    // layers would not be enough.
    if (chance(6)) p.removed_media_ids.push_back(chance(50) ? "m2" : "m1");
    if (chance(6)) {
      MediaReference media;
      media.id = chance(50) ? "m2" : "m3";
      media.uri = chance(90) ? "file:///other.mov" : "";
      media.is_image = chance(30);
      p.upserted_media.push_back(std::move(media));
    }
    // The first plan holds v0 to v29, so ids from v30 to v40 start out unknown. Small ranges also
    // make it likely that an id is removed twice, or removed and upserted in the same patch.
    for (int n = pick(0, 3); n > 0; --n) p.removed_visual_layer_ids.push_back("v" + std::to_string(pick(0, 40)));
    for (int n = pick(0, 4); n > 0; --n) p.upserted_visual_layers.push_back(visual("v" + std::to_string(pick(0, 40))));
    // Repeats the last upserted layer, giving the list a duplicate id, or adds a lone v1 when
    // there is nothing to repeat.
    if (chance(5))
      p.upserted_visual_layers.push_back(p.upserted_visual_layers.empty() ? visual("v1")
                                                                          : p.upserted_visual_layers.back());
    for (int n = pick(0, 2); n > 0; --n) p.removed_audio_layer_ids.push_back("a" + std::to_string(pick(0, 12)));
    for (int n = pick(0, 2); n > 0; --n) p.upserted_audio_layers.push_back(audio("a" + std::to_string(pick(0, 12))));
    return p;
  }

 private:
  std::mt19937 random_;
};

// Builds a valid starting plan on the fixture's media. The layers come from the maker, which may
// have broken them, so the fields it can spoil are overwritten afterwards. The draws are still
// spent and so shape the later walk.
PlaybackPlan base_plan(PatchMaker& maker) {
  PlaybackPlan plan = testing::fixture_plan();
  plan.visual_layers.clear();
  plan.audio_layers.clear();
  // The fixture's overrides go along with its layers, since an override must name a visual layer
  // in the plan.
  plan.input_color_overrides.clear();
  // 40 leaves room for every layer: the last visual one ends at 29 + 2 = 31, and an audio one at
  // 30 + 6 = 36 at the latest.
  plan.duration = Time{40, 1};
  for (int i = 0; i < 30; ++i) {
    VideoLayer layer = maker.visual("v" + std::to_string(i));
    layer.id = "v" + std::to_string(i);
    layer.opacity = 1.0;
    layer.media_id = "m1";
    layer.input_color_space.reset();
    layer.track_selection = WireSelection{};
    layer.timeline_range = TimeRange{Time{i, 1}, Time{2, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  for (int i = 0; i < 8; ++i) {
    AudioLayer layer = maker.audio("a" + std::to_string(i));
    layer.id = "a" + std::to_string(i);
    layer.media_id = "m1";
    layer.volume = 1.0;
    plan.audio_layers.push_back(std::move(layer));
  }
  return plan;
}

// Each step gives the same patch to both ways and compares the outcome. An accepted plan becomes
// the base of the next step, so the walk moves away from the first plan; a refused patch leaves
// the base as it was.
TEST(PatchedPlan, GivesTheVerdictAndPlanOfTheWholeWay) {
  PatchMaker maker(20260);
  InstalledPlan installed;
  ASSERT_TRUE(install_playback_plan(installed, base_plan(maker)).has_value());
  std::map<std::string, int> seen;
  for (int step = 0; step < 4000; ++step) {
    PlaybackPatch patch = maker.patch(*installed);
    auto whole = whole_merge(*installed, patch);
    auto patched = patched_playback_plan(installed, PlaybackPatch(patch));
    // The message takes its text from whichever side refused, and is built only if the verdicts
    // differ.
    ASSERT_EQ(patched.has_value(), whole.has_value())
        << "step " << step << ": " << (whole ? display_text(patched.error()) : display_text(whole.error()));
    if (!whole) {
      ASSERT_EQ(display_text(patched.error()), display_text(whole.error())) << "step " << step;
      ++seen[display_text(whole.error())];
      continue;
    }
    ASSERT_TRUE(patched->plan == *whole) << "step " << step;
    for (std::size_t i = 0; i < patched->plan.visual_layers.size(); ++i) {
      // The index refers to the patched plan. The layer is then found by id in the old plan and
      // the addresses are compared, as equal content would not prove sharing. This has to happen
      // before the old plan is replaced below.
      if (!patched->change.kept_visual(i)) continue;
      const auto& kept = patched->plan.visual_layers[i];
      const auto found = std::ranges::find(installed->visual_layers, kept.id, &VideoLayer::id);
      ASSERT_EQ(&*found, &kept) << "step " << step << ": a kept layer is the base's record";
    }
    ++seen["applied"];
    installed = std::move(patched->plan);
  }
  // The script reaches the refusals the shortcuts must reproduce.
  for (const char* refusal :
       {"applied", "invalid playback value: video layer is outside the timeline",
        "invalid playback value: audio layer is outside the timeline",
        "invalid playback value: stable identities must not be empty",
        "invalid playback value: generated content and images have no container track ID",
        "invalid playback value: color override references missing visual layer", "missing playback media: m2"}) {
    EXPECT_GT(seen[refusal], 0) << refusal;
  }
  // Seven outcomes are named above, and more than eight are required, so the walk must also reach
  // at least two others.
  EXPECT_GT(seen.size(), 8U);
}

}  // namespace
}  // namespace velmor::playback_contract
