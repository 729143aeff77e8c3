/*
 * Checks the rules that decide which decoder serves a video layer, when a layer is active, which
 * picture of an image sequence belongs to a time, and how audio automation is read from JSON.
 * Layers are built by small helpers and handed straight to the functions under test, so no media
 * is opened. Decoder assignment works on the whole list of layers and gives a map from layer id to
 * source key, while the other checks take one layer at a time. Times are exact fractions
 * throughout, which lets the tests sit precisely on range boundaries.
 */
#include <velmor_runtime/layer_sources.hpp>

#include <gtest/gtest.h>

#include <velmor_runtime/audio_automation.hpp>

namespace velmor::runtime::layer_sources_test {
namespace {

using playback_contract::SharedJson;
using Json = nlohmann::json;

WireSelection by_id(std::int32_t v) { return WireSelection{WireSelection::Id{v}}; }
WireSelection by_index(std::uint16_t v) { return WireSelection{WireSelection::Index{v}}; }

// The source range starts at 0 and is as long as the timeline range, so source time runs at
// timeline speed. A default selection names no particular track.
VideoLayer clip(std::string id, std::string media, Time start, Time duration, WireSelection selection = {}) {
  VideoLayer layer;
  layer.id = std::move(id);
  layer.media_id = std::move(media);
  layer.timeline_range = {start, duration};
  layer.source_range = {Time{0, 1}, duration};
  layer.track_selection = selection;
  return layer;
}

TEST(SourceKey, TotalOrder) {
  // The media id is compared first, then the selection and last the lane: index 2 on lane 9 still
  // comes before index 3 on lane 0. No selection sorts before an id, and an id before an index.
  const std::vector<SourceKey> ascending = {
      {"a", {}, 0},          {"a", {}, 1},       {"a", {}, 2},          {"a", by_id(-1), 0},
      {"a", by_id(1), 0},    {"a", by_id(5), 0}, {"a", by_index(1), 0}, {"a", by_index(2), 9},
      {"a", by_index(3), 0}, {"ab", {}, 0},      {"b\xFF", {}, 0},
  };
  // Comparing neighbours in both directions is enough for the whole list if the order is
  // transitive. Writing i + 1 < size avoids the unsigned wrap that size − 1 would have on an empty
  // list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_GT(ascending[i + 1], ascending[i]) << i;
  }
  EXPECT_EQ((SourceKey{"a", by_id(5), 3}), (SourceKey{"a", by_id(5), 3}));
}

TEST(DecoderBudget, LanesAndKeys) {
  std::vector<VideoLayer> layers = {
      clip("a", "m", Time{0, 1}, Time{2, 1}),
      clip("b", "m", Time{2, 1}, Time{1, 1}, by_index(0)),  // starts at a's end: a's lane
      clip("c", "m", Time{1, 1}, Time{5, 1}),               // overlaps a: a second lane
      clip("d", "m", Time{1, 1}, Time{5, 1}),               // c's ranges: c's lane
      clip("e", "m", Time{0, 1}, Time{9, 1}, by_id(2)),     // another selection
  };
  VideoLayer text = clip("t1", "", Time{0, 1}, Time{9, 1});
  text.text.emplace();
  VideoLayer canvas = clip("cv", "", Time{0, 1}, Time{9, 1});
  canvas.is_canvas = true;
  layers.push_back(text);
  layers.push_back(canvas);
  // Lanes are counted separately for each medium and selection, so e gets lane 0 although it
  // overlaps a and c. Text gets a key made from its own layer id, and the canvas layer gets none.
  const auto keys = limit_video_decoders(layers);
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->at("a"), (SourceKey{"m", {}, 0}));
  EXPECT_EQ(keys->at("b"), (SourceKey{"m", {}, 0}));
  EXPECT_EQ(keys->at("c"), (SourceKey{"m", {}, 1}));
  EXPECT_EQ(keys->at("d"), (SourceKey{"m", {}, 1}));
  EXPECT_EQ(keys->at("e"), (SourceKey{"m", by_id(2), 0}));
  EXPECT_EQ(keys->at("t1"), (SourceKey{"generated:t1", {}, 0}));
  EXPECT_FALSE(keys->contains("cv"));
}

TEST(DecoderBudget, SixteenLanesAtMost) {
  std::vector<VideoLayer> layers;
  // The starts are 0.1 s apart and each clip lasts 10 s, so all sixteen overlap from 1.5 s on and
  // need a lane each.
  for (int i = 0; i < 16; ++i) layers.push_back(clip("v" + std::to_string(i), "m", Time{i, 10}, Time{10, 1}));
  // Generated layers need no decoder, so these forty must not count towards the budget.
  for (int i = 0; i < 40; ++i) {
    VideoLayer text = clip("t" + std::to_string(i), "", Time{0, 1}, Time{10, 1});
    text.shape.emplace();
    layers.push_back(text);
  }
  EXPECT_TRUE(limit_video_decoders(layers));
  // This clip ends at 1 s, when only ten of the others have started, yet it is refused. The budget
  // counts the lanes of the whole plan, here 16 + 1, and not the clips active at one moment.
  layers.push_back(clip("v16", "other", Time{0, 1}, Time{1, 1}));
  const auto refused = limit_video_decoders(layers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Simultaneous video decoder budget exceeded");
  EXPECT_EQ(refused.error().code, playback_contract::ErrorCode::invalidArgument);
}

TEST(LayerActivity, HalfOpenExactRanges) {
  const VideoLayer layer = clip("v", "m", Time{1, 1}, Time{2, 1});
  EXPECT_TRUE(layer_active_at(layer, Time{1, 1}));
  EXPECT_TRUE(layer_active_at(layer, Time{2999, 1000}));
  EXPECT_FALSE(layer_active_at(layer, Time{3, 1}));
  EXPECT_FALSE(layer_active_at(layer, Time{999, 1000}));
  EXPECT_FALSE(layer_active_at(clip("z", "m", Time{1, 1}, Time{0, 1}), Time{1, 1}));
  // 1001/30000 is 1/30,000 s after 1/30, a gap that rounding to coarse units would lose. One layer
  // has just begun at that time, and the other has just ended.
  EXPECT_TRUE(layer_active_at(clip("s", "m", Time{1, 30}, Time{1, 1}), Time{1001, 30000}));
  EXPECT_FALSE(layer_active_at(clip("e", "m", Time{0, 1}, Time{1, 30}), Time{1001, 30000}));
}

TEST(ImageSequence, PictureIndexAtATime) {
  const VideoLayer layer = clip("v", "m", Time{0, 1}, Time{1, 1});  // source time = timeline time
  const Time frame{1, 24};
  struct Case {
    Time at;
    const char* expected;  // index or message
  };
  // With ten pictures the valid indices are 0 to 9. 41/100 s is 9.84 frames and gives 9; exactly
  // 10 frames still gives the last picture, while 11 is refused. Half a frame before zero counts
  // as picture 0, a whole frame before is an error.
  const Case cases[] = {
      {Time{0, 1}, "0"},
      {Time{1, 24}, "1"},
      {Time{41, 100}, "9"},
      {Time{10, 24}, "9"},
      {Time{11, 24}, "Image sequence source time exceeds image count"},
      {Time{-1, 48}, "0"},
      {Time{-1, 24}, "Image sequence source time is negative"},
  };
  for (const Case& c : cases) {
    const auto index = image_sequence_index_at(layer, c.at, frame, 10);
    // Index and message are folded into one string so that a single column can hold either
    // outcome.
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message, c.expected) << c.at.numerator;
  }
  EXPECT_EQ(image_sequence_index_at(layer, Time{0, 1}, Time{0, 1}, 10).error().message, "Invalid sampling duration");
  EXPECT_EQ(image_sequence_index_at(layer, Time{0, 1}, Time{1, 0}, 10).error().message,
            "Invalid sampling time denominator");
  EXPECT_FALSE(image_sequence_index_at(layer, Time{0, 1}, frame, 0));  // no pictures: no last one
}

// Fields in `extra` overwrite the defaults of the same name.
Json item(std::string target, Json keys = Json::array(), Json extra = Json::object()) {
  Json out{
      {"target", std::move(target)}, {"defaultValue", 1}, {"keys", std::move(keys)}, {"transforms", Json::array()}};
  out.update(extra);
  return out;
}

// The numerator is written as a string and the denominator as a number.
Json keyframe(std::int64_t time, double value, Json interpolation = "linear") {
  return Json{{"time", {{"numerator", std::to_string(time)}, {"denominator", 1}}},
              {"value", value},
              {"interpolation", interpolation}};
}

playback_contract::AudioLayer audio(Json automation) {
  playback_contract::AudioLayer layer;
  layer.automation = SharedJson(std::move(automation));
  return layer;
}

TEST(AudioAutomation, RecordsAndPositionGroups) {
  EXPECT_TRUE(parse_audio_automation(audio(Json::array()))->empty());
  Json cubic_a = keyframe(0, 0, "bezier");
  cubic_a["bezier"] = Json::array({0.1, 0.2, 0.3, 0.4});
  Json cubic_b = cubic_a;
  cubic_b["bezier"][3] = 0.5;
  Json hold_a = keyframe(0, 0, "hold");
  // These two differ in their controls and in value, but a hold segment uses neither to find its
  // position.
  hold_a["bezier"] = Json::array({0.1, 0, 0.2, 1});
  Json hold_b = keyframe(0, 7, "hold");
  hold_b["bezier"] = nullptr;
  const auto list = parse_audio_automation(audio(Json::array({
      item("audioGainDb", Json::array({keyframe(0, 0), keyframe(1, 5)})),
      item("audioPan", Json::array({keyframe(0, 3), keyframe(1, -1)})),    // same times: group 0
      item("audioVolume", Json::array({keyframe(0, 0), keyframe(2, 5)})),  // other time: own group
      item("audioGainDb", Json::array({cubic_a, keyframe(1, 1)})),
      item("audioGainDb", Json::array({cubic_b, keyframe(1, 1)})),  // y2 differs: own group
      item("audioPan", Json::array({hold_a, keyframe(1, 1)})),
      item("audioPan", Json::array({hold_b, keyframe(1, 1)})),  // hold reads no controls: group 5
      item("audioVolume", Json::array({Json{{"time", {{"numerator", "0"}, {"denominator", 1}}}}})),
  })));
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::size_t> groups;
  for (const auto& entry : *list) groups.push_back(entry.position_group);
  // A group's number is the index of the first entry with the same key times and interpolation, so
  // entry 1 joins 0 and entry 6 joins 5. Targets and values play no part.
  EXPECT_EQ(groups, (std::vector<std::size_t>{0, 0, 2, 3, 4, 5, 5, 7}));
  EXPECT_EQ((*list)[1].target, AudioAutomationTarget::pan);
  EXPECT_EQ((*list)[7].curve.keys.at(0).value, 1.0);  // a key without value takes the default
}

TEST(AudioAutomation, Refusals) {
  // Target names must match exactly: a trailing space or a different capital is refused just like
  // an unknown name.
  for (const char* target : {"audioGainDb ", "AudioPan", "brightness"}) {
    EXPECT_EQ(parse_audio_automation(audio(Json::array({item(target)}))).error(),
              playback_contract::not_implemented_error("audio.automationTarget"))
        << target;
  }
  EXPECT_EQ(
      parse_audio_automation(audio(Json::array({item("audioPan", Json::array({keyframe(1, 0), keyframe(0, 1)}))})))
          .error()
          .message,
      "Unordered curve");
  auto layer = audio(Json::array());
  layer.pitch_policy = "stretch";
  EXPECT_EQ(validate_audio_automation(layer).error().message, "Invalid pitch policy");
  // The layer still has its invalid pitch policy, so this also shows that legacy keyframes are
  // checked before the policy.
  layer.volume_keyframes = SharedJson(Json::array({1}));
  EXPECT_EQ(validate_audio_automation(layer).error(),
            playback_contract::not_implemented_error("audio.legacyVolumeKeyframes"));
}

}  // namespace
}  // namespace velmor::runtime::layer_sources_test
