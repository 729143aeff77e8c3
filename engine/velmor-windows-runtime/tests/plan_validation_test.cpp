/*
 * Checks which plans validate_canvas_plan accepts and which message it gives for the others. Each
 * test starts from a small valid plan, changes what its rule is about and passes the result to
 * verdict, which turns success and failure alike into one string to compare. A table covers the
 * single rules, from time and size limits to groups, blend modes and automation; separate tests
 * cover limits on simultaneous layers, image sequences and the order of two checks. Since one
 * message comes back per plan, a case must not break an earlier rule by accident.
 */
#include <functional>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime::plan_validation_test {
namespace {

using playback_contract::ImageSequenceSource;
using playback_contract::MediaReference;
using playback_contract::SharedJson;
using playback_contract::WireSelection;

VideoLayer clip(std::string id, std::int32_t lane = 0, Json groups = Json::array()) {
  return testing::media_layer(std::move(id), lane, std::move(groups));
}

MediaReference media(std::string id, std::string uri, std::optional<ImageSequenceSource> sequence = std::nullopt) {
  MediaReference out;
  out.id = std::move(id);
  out.uri = std::move(uri);
  out.image_sequence = std::move(sequence);
  return out;
}

// The valid base: 10 s at 30 frames per second, 1920 × 1080, with the single media entry "m".
// Tests that need another source replace or extend the media list themselves.
PlaybackPlan plan_with_media(std::vector<VideoLayer> layers) {
  PlaybackPlan plan;
  plan.duration = Time{10, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = {1920, 1080};
  plan.media = {media("m", "file:///media/m.mov")};
  plan.visual_layers = std::move(layers);
  return plan;
}

Json group(std::string id, Json extra = Json::object()) {
  Json out{{"id", std::move(id)}};
  // Keys of extra win over those already there, so an "id" in extra would replace the argument.
  out.update(extra);
  return out;
}

// Success becomes the word "success", so a table needs one expected string per case and no
// separate flag.
std::string verdict(const PlaybackPlan& plan) {
  const auto result = validate_canvas_plan(plan);
  return result ? "success" : result.error().message;
}

// `count` layers with distinct groups, each in its own lane.
std::vector<VideoLayer> grouped_layers(int count) {
  // Distinct groups in distinct lanes keep clear of the contiguity and conflict rules, which
  // leaves the number of groups as the thing under test.
  std::vector<VideoLayer> layers;
  for (int i = 0; i < count; ++i)
    layers.push_back(clip("v" + std::to_string(i), i, Json::array({group("g" + std::to_string(i))})));
  return layers;
}

TEST(CanvasPlanValidation, OneFixturePerRule) {
  // edit receives a fresh valid plan and changes it in place; message is the full expected
  // verdict.
  struct Case {
    const char* name;
    std::function<void(PlaybackPlan&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"the plain plan", [](PlaybackPlan&) {}, "success"},
      {"duration denominator 0", [](PlaybackPlan& p) { p.duration = Time{1, 0}; }, "Zero time denominator"},
      {"duration beyond ticks", [](PlaybackPlan& p) { p.duration = Time{std::int64_t{1} << 62U, 1}; }, "Time overflow"},
      {"proxy media", [](PlaybackPlan& p) { p.media[0].proxy_selection = true; },
       "preview.proxySelection is not implemented on Windows"},
      {"8192 x 8192 passes the size but not the intermediate budget",
       [](PlaybackPlan& p) { p.render_size = {8192, 8192}; }, "Composition intermediate resource budget exceeded"},
      {"fractional width", [](PlaybackPlan& p) { p.render_size = {1920.5, 1080}; }, "Preview resource budget exceeded"},
      {"8193 wide", [](PlaybackPlan& p) { p.render_size = {8193, 100}; }, "Preview resource budget exceeded"},
      {"60 groups at 1080p", [](PlaybackPlan& p) { p.visual_layers = grouped_layers(60); }, "success"},
      {"61 groups at 1080p", [](PlaybackPlan& p) { p.visual_layers = grouped_layers(61); },
       "Composition intermediate resource budget exceeded"},
      {"12 groups at 2160p",
       [](PlaybackPlan& p) {
         // 3840 × 2160 has four times the pixels of 1080p, yet the limit falls from 60 groups to
         // 12 and not to 15, so the budget counts more than groups times pixels.
         p.render_size = {3840, 2160};
         p.visual_layers = grouped_layers(12);
       },
       "success"},
      {"13 groups at 2160p",
       [](PlaybackPlan& p) {
         // By pixels, 13 groups here equal 52 at 1080p, fewer than the 60 that pass there. The
         // refusal therefore shows the share that does not come from the groups.
         p.render_size = {3840, 2160};
         p.visual_layers = grouped_layers(13);
       },
       "Composition intermediate resource budget exceeded"},
      {"65 groups", [](PlaybackPlan& p) { p.render_size = {64, 64}, p.visual_layers = grouped_layers(65); },
       "Composition group budget exceeded"},
      {"A(g) B() C(g) not contiguous",
       [](PlaybackPlan& p) {
         // Lane 2 holds a layer outside g, which closes the group; the layer in lane 3 would have
         // to open it again.
         p.visual_layers = {clip("a", 1, Json::array({group("g")})), clip("b", 2),
                            clip("c", 3, Json::array({group("g")}))};
       },
       "Composition group children must be contiguous in lane order"},
      {"A(g,h) B(g) C(g) contiguous",
       [](PlaybackPlan& p) {
         // The first group of a path is the outermost. Leaving h after the first layer does not
         // leave g, so g still covers three neighbouring lanes.
         p.visual_layers = {clip("a", 1, Json::array({group("g"), group("h")})),
                            clip("b", 2, Json::array({group("g")})), clip("c", 3, Json::array({group("g")}))};
       },
       "success"},
      {"A(g,h) B(h): h was left",
       [](PlaybackPlan& p) {
         // The two layers are neighbours and both name h, but the second path does not pass
         // through g. That closes g together with the h inside it, and h may not be opened again
         // at the top level.
         p.visual_layers = {clip("a", 1, Json::array({group("g"), group("h")})),
                            clip("b", 2, Json::array({group("h")}))};
       },
       "Composition group children must be contiguous in lane order"},
      {"equal lanes keep plan order",
       [](PlaybackPlan& p) {
         // The lanes are all 1, so the order of the list decides. A sort that did not keep it
         // could bring a and c together and let the plan pass.
         p.visual_layers = {clip("a", 1, Json::array({group("g")})), clip("b", 1),
                            clip("c", 1, Json::array({group("g")}))};
       },
       "Composition group children must be contiguous in lane order"},
      {"cyclic path", [](PlaybackPlan& p) { p.visual_layers = {clip("a", 0, Json::array({group("g"), group("g")}))}; },
       "Cyclic composition group"},
      {"1 against 1.0",
       [](PlaybackPlan& p) {
         // nlohmann's own comparison treats the integer 1 and the float 1.0 as equal. The refusal
         // shows that group definitions are compared more strictly, with the kind of number
         // included; replacing that comparison with a plain == would accept this plan.
         p.visual_layers = {
             clip("a", 1,
                  Json::array({group(
                      "g", Json{{"automation", Json::array({Json{{"target", "opacity"}, {"defaultValue", 1}}})}})})),
             clip("b", 2,
                  Json::array({group(
                      "g", Json{{"automation", Json::array({Json{{"target", "opacity"}, {"defaultValue", 1.0}}})}})}))};
       },
       "Conflicting group definitions"},
      {"different additive flags",
       [](PlaybackPlan& p) {
         p.visual_layers = {clip("a", 1, Json::array({group("g", Json{{"additive", true}})})),
                            clip("b", 2, Json::array({group("g", Json{{"additive", false}})}))};
       },
       "Conflicting group definitions"},
      {"additive not a flag",
       [](PlaybackPlan& p) { p.visual_layers = {clip("a", 1, Json::array({group("g", Json{{"additive", 1}})}))}; },
       "Invalid additive group flag"},
      {"unknown group key",
       [](PlaybackPlan& p) { p.visual_layers = {clip("a", 1, Json::array({group("g", Json{{"blend", 1}})}))}; },
       "Unknown composition group field"},
      {"group without id", [](PlaybackPlan& p) { p.visual_layers = {clip("a", 1, Json::array({Json::object()}))}; },
       "Missing group identity"},
      {"nine levels",
       [](PlaybackPlan& p) {
         // Nine different ids, so neither the cycle rule nor the conflict rule applies, and nine
         // groups at 1080p are well below the 60 that the budget allows. Depth is the one limit
         // crossed.
         Json path = Json::array();
         for (int i = 0; i < 9; ++i) path.push_back(group("g" + std::to_string(i)));
         p.visual_layers = {clip("a", 1, path)};
       },
       "Composition nesting exceeds eight groups"},
      {"group automation not a list",
       [](PlaybackPlan& p) { p.visual_layers = {clip("a", 1, Json::array({group("g", Json{{"automation", 5}})}))}; },
       "invalid type: integer `5`, expected a sequence"},
      {"blend mode multiply",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).blend_mode = SharedJson(Json("multiply")); },
       "preview.blendMode is not implemented on Windows"},
      {"blend mode screen",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).blend_mode = SharedJson(Json{{"kind", "screen"}}); },
       "preview.blendMode is not implemented on Windows"},
      {"normal blend with extra keys",
       [](PlaybackPlan& p) {
         // An extra key beside the kind "normal" is accepted, unlike an unknown key in a
         // composition group.
         p.visual_layers.modify(0).blend_mode = SharedJson(Json{{"kind", "normal"}, {"extra", 1}});
       },
       "success"},
      {"empty legacy animation",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).geometry = SharedJson(Json{{"animation", Json::object()}}); },
       "success"},
      {"legacy animation list",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).geometry = SharedJson(Json{{"animation", Json::array()}}); },
       "preview.legacyGeometryAnimation is not implemented on Windows"},
      {"effects", [](PlaybackPlan& p) { p.visual_layers.modify(0).effects = SharedJson(Json::array({1})); },
       "preview.effects is not implemented on Windows"},
      {"corners",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).geometry = SharedJson(Json{{"corners", Json::object()}}); },
       "preview.geometry is not implemented on Windows"},
      {"bad crop",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).geometry = SharedJson(Json{{"crop", {{"left", 1}}}}); },
       "Invalid crop insets"},
      {"unknown visual target",
       [](PlaybackPlan& p) {
         // "volume" is not a target for the picture, so it is refused on a visual layer even
         // though the entry is well formed.
         p.visual_layers.modify(0).automation =
             SharedJson(Json::array({Json{{"target", "volume"}, {"defaultValue", 1}}}));
       },
       "preview.visualAutomation is not implemented on Windows"},
      {"source range beyond ticks",
       [](PlaybackPlan& p) { p.visual_layers.modify(0).source_range.duration = Time{std::int64_t{1} << 61U, 1}; },
       "Sampling time overflow"},
      {"bad audio pitch policy",
       [](PlaybackPlan& p) {
         // The base plan has no audio layer, so one is added first and then edited by its index.
         // The case shows that validating the canvas also looks at audio layers.
         p.audio_layers.emplace_back();
         p.audio_layers.modify(p.audio_layers.size() - 1).pitch_policy = "none";
       },
       "Invalid pitch policy"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no edit can leak into the next one.
    PlaybackPlan plan = plan_with_media({clip("v")});
    c.edit(plan);
    EXPECT_EQ(verdict(plan), c.message) << c.name;
  }
}

TEST(CanvasPlanValidation, SimultaneousLayers) {
  std::vector<VideoLayer> layers;
  // 128 layers at the same time are the most that pass.
  for (int i = 0; i < 128; ++i) layers.push_back(clip("v" + std::to_string(i)));
  PlaybackPlan plan = plan_with_media(layers);
  plan.media.push_back(media("still", "/media/still.png"));
  // Still images keep the decoder budget out of the way; with moving media, more than 16
  // overlapping layers would be refused for that reason first.
  for (auto& layer : plan.visual_layers.modify_all()) layer.media_id = "still";  // one decoder lane for all
  EXPECT_EQ(verdict(plan), "success");
  VideoLayer later = clip("late");
  later.media_id = "still";
  // A time range does not include its end, so this layer meets none of the others at 10 s. The
  // plan now has 129 layers, but still no more than 128 at once.
  later.timeline_range = {Time{10, 1}, Time{5, 1}};  // starts where the others end
  plan.visual_layers.push_back(later);
  EXPECT_EQ(verdict(plan), "success");
  VideoLayer overlapping = later;
  overlapping.id = "overlap";
  // From 5 s to 6 s this one runs beside the first 128, which makes 129 at once.
  overlapping.timeline_range = {Time{5, 1}, Time{1, 1}};
  plan.visual_layers.push_back(overlapping);
  EXPECT_EQ(verdict(plan), "Simultaneous video layer budget exceeded");
}

TEST(CanvasPlanValidation, ImageSequences) {
  // Sets media and both ranges itself, overwriting what the caller's layer held there; other
  // fields, such as source_end and track_selection, are kept.
  const auto sequence_plan = [](std::vector<std::string> uris, VideoLayer layer) {
    PlaybackPlan plan = plan_with_media({});
    plan.media = {media("seq", "file:///media/seq", ImageSequenceSource{std::move(uris), Time{1, 24}})};
    layer.media_id = "seq";
    layer.timeline_range = {Time{0, 1}, Time{10, 24}};
    layer.source_range = {Time{0, 1}, Time{10, 24}};
    plan.visual_layers = {layer};
    return plan;
  };
  // One path ten times is enough, because the length of a sequence is the number of entries times
  // the frame duration: 10 × 1/24 s.
  std::vector<std::string> ten(10, "file:///media/seq/0.png");
  EXPECT_EQ(verdict(sequence_plan(ten, clip("s"))), "success");  // ends exactly at 10 × 1/24
  VideoLayer longer = clip("s");
  // One frame beyond the 10/24 s that the sequence lasts.
  longer.source_end = Time{11, 24};
  EXPECT_EQ(verdict(sequence_plan(ten, longer)), "Image sequence layer exceeds source duration");
  VideoLayer by_id = clip("s");
  // The ranges still fit here. Selecting a track by id is refused nonetheless, with the same
  // message as a range that is too long.
  by_id.track_selection = WireSelection{WireSelection::Id{1}};
  EXPECT_EQ(verdict(sequence_plan(ten, by_id)), "Image sequence layer exceeds source duration");

  for (const char* uri : {"relative/0.png", "file://server/0.png", "file://exa mple/0.png", "/media/0.png"}) {
    std::vector<std::string> uris = ten;
    // The bad path is the fourth of ten, so a check that looked at the first entry alone would
    // miss it.
    uris[3] = uri;
    const std::string expected =
        std::string_view(uri) == "/media/0.png"    ? "success"
        : std::string_view(uri).starts_with("rel") ? "Image sequence requires absolute local image paths"
        : std::string_view(uri).find(' ') != std::string_view::npos ? "invalid domain character"
                                                                    : "Invalid local file URI";
    EXPECT_EQ(verdict(sequence_plan(uris, clip("s"))), expected) << uri;
  }
}

TEST(CanvasPlanValidation, DecoderBudgetComesBeforeLayerRules) {
  std::vector<VideoLayer> layers;
  for (int i = 0; i < 17; ++i) {
    VideoLayer layer = clip("v" + std::to_string(i));
    layer.timeline_range.start = Time{i, 100};  // all overlap: one lane each
    layers.push_back(layer);
  }
  // The plan now breaks two rules at once, so the message tells which check runs first.
  layers[0].blend_mode = SharedJson(Json("multiply"));
  EXPECT_EQ(verdict(plan_with_media(layers)), "Simultaneous video decoder budget exceeded");
  // Dropping the last layer leaves 16, which the decoder budget allows. Layer 0 and its blend mode
  // remain, and their error can now come out.
  layers.pop_back();
  EXPECT_EQ(verdict(plan_with_media(layers)), "preview.blendMode is not implemented on Windows");
}

}  // namespace
}  // namespace velmor::runtime::plan_validation_test
