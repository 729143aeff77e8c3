/*
 * Pins down how a JSON object becomes a VideoLayer: which keys must be present, what absent ones
 * default to, which values are refused and what the error then says. The cases start from one
 * small valid object and change or erase keys in it, so a refusal can be traced to the altered
 * key. Typed fields are checked while decoding, whereas raw ones such as geometry and blend mode
 * are stored as the JSON that came in. The last tests cover the decoder for whole lists, and how
 * copies share the raw JSON yet compare by value.
 */
#include <velmor_playback_contract/video_layer.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace video_layer_test {

// The six required keys.
Json minimal_layer() {
  // Numerators are strings and denominators are integers; FieldRules shows that a numeric
  // numerator is refused. The timeline start of 1/2 differs from the source start of 0/1, so
  // mixing up the two ranges would show in the first test.
  return Json::parse(R"({"id": "v1", "mediaId": "m1",
                         "sourceRange": {"start": {"numerator": "0", "denominator": 1},
                                         "duration": {"numerator": "5", "denominator": 1}},
                         "timelineRange": {"start": {"numerator": "1", "denominator": 2},
                                           "duration": {"numerator": "5", "denominator": 1}},
                         "lane": 3, "opacity": 1})");
}

// Replaces the key if minimal_layer has it and adds it otherwise, so one helper serves required,
// optional and unknown keys. Each call builds a new object, so cases can't affect each other.
Json with(std::string_view key, Json value) {
  Json layer = minimal_layer();
  layer[std::string(key)] = std::move(value);
  return layer;
}

TEST(DeserializeVideoLayer, RequiredKeysDecodeWithEveryDefault) {
  const auto decoded = deserialize_video_layer(minimal_layer());
  // An ASSERT rather than an EXPECT, because the next line dereferences the result and that is
  // undefined when it holds an error.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  const VideoLayer& layer = *decoded;
  EXPECT_EQ(layer.id, "v1");
  EXPECT_EQ(layer.media_id, "m1");
  EXPECT_EQ(layer.timeline_range, (TimeRange{{1, 2}, {5, 1}}));
  EXPECT_EQ(layer.lane, 3);
  EXPECT_EQ(layer.opacity, 1.0);
  EXPECT_FALSE(layer.is_canvas);
  EXPECT_FALSE(layer.text || layer.shape || layer.sample_start || layer.source_end || layer.input_color_space);
  // The three raw lists default to an empty array, not to null, while an absent geometry becomes
  // null and an absent blend mode becomes an object with a kind.
  EXPECT_EQ(*layer.automation, Json::array());
  EXPECT_EQ(*layer.groups, Json::array());
  EXPECT_EQ(*layer.effects, Json::array());
  EXPECT_TRUE(layer.track_selection.is_default());
  EXPECT_TRUE(layer.geometry->is_null());
  EXPECT_EQ(*layer.blend_mode, Json::parse(R"({"kind": "normal"})"));
}

TEST(DeserializeVideoLayer, RawFieldsAreKeptAsReceivedAndNullStaysNull) {
  // Null is not treated as absent here: leaving blendMode out gives {"kind": "normal"}, while
  // sending null keeps null.
  const auto null_blend = deserialize_video_layer(with("blendMode", nullptr));
  ASSERT_TRUE(null_blend.has_value());
  EXPECT_TRUE(null_blend->blend_mode->is_null());

  const auto numbers = deserialize_video_layer(with("geometry", 5));
  EXPECT_EQ(*numbers->geometry, Json(5));

  // The elements are deliberately of mixed types: the decoder looks only at whether automation is
  // an array, not at what it holds. FieldRules has the other half, where {} and null are refused.
  const Json automation = Json::parse(R"([1, "x", null, {"target": "opacity"}])");
  const auto kept = deserialize_video_layer(with("automation", automation));
  EXPECT_EQ(*kept->automation, automation);

  const auto blend = deserialize_video_layer(with("blendMode", "multiply"));
  EXPECT_EQ(*blend->blend_mode, Json("multiply"));
}

TEST(DeserializeVideoLayer, FieldRules) {
  // The value is JSON text, not a C++ value, so that the parser decides the number's type: 1.0
  // arrives as floating point and is refused for lane, though it equals an integer.
  struct Case {
    const char* key;
    const char* json;
    bool accepted;
  };
  // Null passes for text, shape, sampleStart and inputColorSpace, but not for isCanvas, automation
  // or trackSelection, which may be left out yet not sent as null. The lane rows sit at the 32-bit
  // edge: -2147483648 is the lowest value that fits and 2147483648 is one above the highest.
  // Colour space names are case-sensitive, and an empty id is accepted.
  const Case cases[] = {
      {"lane", "-2147483648", true},
      {"lane", "2147483648", false},
      {"lane", "1.0", false},
      {"lane", "null", false},
      {"opacity", "\"1\"", false},
      {"opacity", "0.25", true},
      {"isCanvas", "null", false},
      {"isCanvas", "true", true},
      {"automation", "{}", false},
      {"automation", "null", false},
      {"groups", "[{\"id\": \"g\"}]", true},
      {"effects", "\"blur\"", false},
      {"text", "null", true},
      {"shape", "null", true},
      {"sampleStart", "null", true},
      {"sampleStart", "{\"numerator\": \"-1\", \"denominator\": 3}", true},
      {"sourceEnd", "{\"numerator\": 1, \"denominator\": 3}", false},
      {"trackSelection", "{\"kind\": \"id\", \"id\": 7}", true},
      {"trackSelection", "null", false},
      {"inputColorSpace", "null", true},
      {"inputColorSpace", "\"rec2020PQ\"", true},
      {"inputColorSpace", "\"REC2020PQ\"", false},
      {"id", "\"\"", true},
      {"id", "null", false},
      {"mediaId", "7", false},
      {"volume", "1", false},
      {"timelineRange", "null", false},
  };
  for (const Case& c : cases) {
    const auto decoded = deserialize_video_layer(with(c.key, Json::parse(c.json)));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.key << " = " << c.json;
  }
  // The two refusals differ in kind: an integer out of range is an invalid value, while 1.0 is an
  // invalid type. Both carry the key as a prefix.
  const auto lane = deserialize_video_layer(with("lane", Json::parse("2147483648")));
  EXPECT_EQ(lane.error().text(), "lane: invalid value: integer `2147483648`, expected a 32-bit signed integer");
  const auto real = deserialize_video_layer(with("lane", Json::parse("1.0")));
  EXPECT_EQ(real.error().text(), "lane: invalid type: floating point `1.0`, expected a 32-bit signed integer");
}

TEST(DeserializeVideoLayer, NestedRecordsDecodeAndTheirFailuresNameTheirPath) {
  Json layer = with("text", Json::parse(R"({"text": "Hi", "canvas": {"width": 10, "height": 10}, "fontSize": 48,
      "color": "#FFFFFF", "positionY": 0, "strokeColor": "#000000", "strokeWidth": 0, "padding": 0,
      "bottomAligned": false})"));
  layer["shape"] = nullptr;
  layer["trackSelection"] = Json::parse(R"({"kind": "index", "index": 2})");
  const auto decoded = deserialize_video_layer(std::move(layer));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->text->font_size, 48.0);
  EXPECT_EQ(decoded->track_selection, WireSelection{WireSelection::Index{2}});

  // This text object also lacks keys such as canvas, yet the unknown field is what gets reported.
  // The path stops at the record, "text", and the reason names the field inside it.
  const auto bad = deserialize_video_layer(with("text", Json::parse(R"({"text": "Hi", "fontWeight": 7})")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, "text");
  EXPECT_TRUE(bad.error().reason.starts_with("unknown field \"fontWeight\"")) << bad.error().reason;
}

// Neither the order of erasing nor the alphabet decides which key is named: opacity is erased
// first and sorts before timelineRange, but timelineRange is reported.
TEST(DeserializeVideoLayer, ReportsTheFirstMissingKeyInCheckingOrder) {
  Json layer = minimal_layer();
  layer.erase("id");
  layer.erase("lane");
  EXPECT_EQ(deserialize_video_layer(std::move(layer)).error().text(), "missing field `id`");
  Json no_opacity = minimal_layer();
  no_opacity.erase("opacity");
  no_opacity.erase("timelineRange");
  EXPECT_EQ(deserialize_video_layer(std::move(no_opacity)).error().text(), "missing field `timelineRange`");
}

TEST(DeserializeVideoLayer, UnknownKeyFailsBeforeAnyLaterKeyIsRead) {
  // "blendMode" would pass, "lane" would fail; the unknown "fade" sorts between them.
  Json layer = with("fade", 1);
  layer["lane"] = 1.5;
  const auto decoded = deserialize_video_layer(std::move(layer));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().reason.starts_with("unknown field \"fade\"")) << decoded.error().text();
  // The top-level type is wrong, so there is no key to blame and the text has no path prefix.
  EXPECT_EQ(deserialize_video_layer(Json::array()).error().text(),
            "invalid type: sequence, expected struct VideoLayer");
}

// Decoding a list is all or nothing: the good first element is not returned when the second fails.
// Indexes in the path count from zero, so the middle of three is [1], followed by the key inside
// it.
TEST(DeserializeVisualLayers, ABadSecondElementYieldsNoLayers) {
  Json bad = minimal_layer();
  bad["lane"] = "3";
  const auto list = deserialize_visual_layers(Json::array({minimal_layer(), bad, minimal_layer()}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().path, "[1].lane");
  const auto good = deserialize_visual_layers(Json::array({minimal_layer(), with("id", "v2")}));
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 2U);
  EXPECT_EQ((*good)[1].id, "v2");
  EXPECT_FALSE(deserialize_visual_layers(Json::object()).has_value());
}

TEST(VideoLayer, CopiesShareRawFieldsAndCompareByValue) {
  const VideoLayer original = *deserialize_video_layer(with("geometry", Json::parse(R"({"x": 1, "y": [1, 2, 3]})")));
  const VideoLayer copy = original;
  // Equal addresses prove that copying a layer shares its raw JSON instead of duplicating it. The
  // layer decoded separately below must still be equal, so comparison can't rest on the address
  // alone.
  EXPECT_EQ(&copy.geometry.get(), &original.geometry.get());
  EXPECT_EQ(copy, original);
  const VideoLayer other = *deserialize_video_layer(with("geometry", Json::parse(R"({"x": 1, "y": [1, 2, 3]})")));
  EXPECT_EQ(other, original);
  const VideoLayer moved = *deserialize_video_layer(with("geometry", Json::parse(R"({"x": 2})")));
  EXPECT_NE(moved, original);
}

}  // namespace video_layer_test
}  // namespace velmor::playback_contract
